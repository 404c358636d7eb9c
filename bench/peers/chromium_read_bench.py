"""'read' of a 64 MiB song by headless Chromium as the phone, through the relay, from the real
server binary on loopback. Prints MB/s (10^6 bytes per second) of each read, timed in the page
from the request to the last frame.

Usage: /usr/bin/python3 bench/peers/chromium_read_bench.py build/lumaroserver [reads]
"""

import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "peers"))

import chromium_test  # noqa: E402
import e2e_support  # noqa: E402


def main():
    server = sys.argv[1]
    reads = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    chromium_test.ensure_tooling()
    music = tempfile.mkdtemp(prefix="lumaro-bench-music-")
    with open(os.path.join(music, "song.mp3"), "wb") as f:
        f.write(os.urandom(64 << 20))
    system = e2e_support.System(server, music, ["Bench"])
    try:
        assert system.wait_library(1)
        track = chromium_test.run_browser_phone(
            system, "Bench", [{"op": "library", "offset": 0, "limit": 0}])[0]["tracks"][0]["id"]
        results = chromium_test.run_browser_phone(
            system, "Bench", [{"op": "read", "track": track}] * reads)
        rates = sorted(r["size"] / (r["ms"] / 1000) / 1e6 for r in results)
        for i, r in enumerate(results, 1):
            print(f"read {i}: {r['size'] / (r['ms'] / 1000) / 1e6:.1f} MB/s ({r['ms']:.0f} ms)")
        print(f"median: {rates[len(rates) // 2]:.1f} MB/s")
    finally:
        system.stop()
        shutil.rmtree(music, ignore_errors=True)


if __name__ == "__main__":
    main()
