"""How long the server takes to answer an offer when a STUN server doesn't answer, on loopback.

Usage: /usr/bin/python3 gathering_bench.py LUMAROSERVER [ROUNDS]

The server is given, in turn, no STUN server, one STUN server that never answers (a UDP port on
127.0.0.1 that reads and drops), and that dead one before a live one; a phone offers ROUNDS
(default 10) connections to each, and the time from sending the offer to receiving the answer
is printed (median and largest). The relay holds the server's polls, so the time is the
server's work on the offer (candidate gathering most of it) plus two hops on loopback.
"""

import asyncio
import os
import shutil
import socket
import statistics
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "peers"))
import e2e_support  # noqa: E402
from e2e_support import phone  # noqa: E402
from e2e_test import StunServer  # noqa: E402


async def answer_time(p):
    conn = phone.Connection()
    await conn.offer("lm")
    session = uuid.uuid4().hex
    inner = {"session": session, "sdp": conn.pc.localDescription.sdp, "ts": int(time.time())}
    server_key = await asyncio.get_running_loop().run_in_executor(None, p.paired_server)
    # After a poll that brought messages the server waits a second before the next: let that
    # pass, so that the offer meets a poll the relay holds and only the answer is timed.
    await asyncio.sleep(1.5)
    started = time.monotonic()
    await p.send_offer(session, inner, server_key)
    await p.wait_reply(session, server_key, 30)
    took = time.monotonic() - started
    await conn.close()
    return took


def main():
    server = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    dead, live = StunServer(), StunServer(mapped=("127.0.0.2", 40404))
    music = tempfile.mkdtemp(prefix="lumaro-music-")
    with open(os.path.join(music, "song.mp3"), "wb") as f:
        f.write(os.urandom(4096))
    cases = [("no STUN server", []),
             ("a dead STUN server", [f"stun:127.0.0.1:{dead.port}"]),
             ("a dead and a live one", [f"stun:127.0.0.1:{dead.port}",
                                        f"stun:127.0.0.1:{live.port}"])]
    try:
        for name, stun in cases:
            system = e2e_support.System(server, music, ["Bench"], stun_servers=stun,
                                        sleep=lambda s: loop.run_until_complete(asyncio.sleep(s)))
            try:
                system.wait_library(1)
                p = system.phones["Bench"]
                # The first offer also waits for the server's first poll; it is not counted.
                times = [loop.run_until_complete(answer_time(p)) for _ in range(rounds + 1)][1:]
                print(f"{name:<24} answer after median {statistics.median(times):.3f} s, "
                      f"at most {max(times):.3f} s ({rounds} offers)")
            finally:
                with open(os.devnull, "w") as quiet:
                    sys.stderr, saved = quiet, sys.stderr
                    system.stop()
                    sys.stderr = saved
    finally:
        dead.stop()
        live.stop()
        shutil.rmtree(music, ignore_errors=True)


if __name__ == "__main__":
    main()
