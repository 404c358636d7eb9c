"""Headless Chromium as the phone: a browser's WebRTC stack connects through the relay to the
real server binary and plays a song from the library.

Usage: /usr/bin/python3 chromium_test.py SERVER_BINARY [unittest options]
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import e2e_support

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = None


def ensure_tooling():
    """playwright-core from npm (never a browser download); installed once per checkout."""
    if not os.path.exists(os.path.join(HERE, "node_modules", "playwright-core", "package.json")):
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=HERE,
                       check=True, env={**os.environ, "PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD": "1"})


def run_browser_phone(system, name, steps):
    job = {"relay": system.relay_url, "server_key": system.server_key,
           "seed": e2e_support.seed_of(name).hex(), "name": name, "steps": steps}
    done = subprocess.run(["node", os.path.join(HERE, "chromium_phone.js"), json.dumps(job)],
                          capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise AssertionError("browser phone failed:\n" + done.stderr)
    return json.loads(done.stdout)["results"]


class ChromiumPhone(unittest.TestCase):
    def setUp(self):
        ensure_tooling()
        self.music = tempfile.mkdtemp(prefix="lumaro-music-")
        self.addCleanup(shutil.rmtree, self.music, True)
        album = os.path.join(self.music, "Nina", "First")
        os.makedirs(album)
        self.song = os.urandom(3 << 20)
        with open(os.path.join(album, "01 One.mp3"), "wb") as f:
            f.write(self.song)
        self.cover = b"\xff\xd8\xff cover"
        with open(os.path.join(album, "cover.jpg"), "wb") as f:
            f.write(self.cover)
        self.system = e2e_support.System(SERVER, self.music, ["Browser"])
        self.addCleanup(self.system.stop)  # also after a failed set-up
        self.assertTrue(self.system.wait_library(1))

    def test_browser_connects_and_plays_a_song(self):
        first = run_browser_phone(self.system, "Browser", [{"op": "library", "offset": 0,
                                                            "limit": 0}])
        track = first[0]["tracks"][0]["id"]
        hello, page, whole, part, cover, unknown = run_browser_phone(
            self.system, "Browser", [
                {"op": "hello"},
                {"op": "library", "offset": 0, "limit": 0},
                {"op": "read", "track": track},
                {"op": "read", "track": track, "start": 100, "length": 20000},
                {"op": "art", "track": track},
                {"op": "hello!"},
            ])
        self.assertEqual(hello["songs"], 1)
        self.assertEqual(hello["server_name"], "Test Server")
        self.assertEqual((page["offset"], page["total"], len(page["tracks"])), (0, 1, 1))
        self.assertEqual(whole["size"], len(self.song))
        self.assertEqual(whole["sha256"], hashlib.sha256(self.song).hexdigest())
        self.assertEqual(whole["frames"], (len(self.song) + 16383) // 16384)
        self.assertEqual(part["sha256"], hashlib.sha256(self.song[100:20100]).hexdigest())
        self.assertEqual(cover["sha256"], hashlib.sha256(self.cover).hexdigest())
        self.assertEqual(unknown, {"error": 'unknown request "hello!"'})
        self.assertTrue(self.system.logged('"Browser" connected directly'))


if __name__ == "__main__":
    SERVER = sys.argv.pop(1)
    unittest.main()
