"""A hostile paired phone against the real server binary, through tools/relay, on 127.0.0.1.

While one phone streams a song, another floods its channel with requests, asks for a huge cover
many times at once, replays a signed offer and is unpaired while it opens a connection. The
server must stay up, its threads and memory must stay within bounds, and the streaming phone's
bytes must be exact.

Usage: /usr/bin/python3 hostile_phone_test.py SERVER_BINARY [unittest options]
"""

import asyncio
import json
import os
import shutil
import sys
import tempfile
import time
import unittest
import urllib.request
import uuid

import e2e_support
from e2e_support import phone

SERVER = None
SONG_BYTES = 8 << 20
COVER_BYTES = 9_900_000
# What the server may use at the worst moment of this test: its threads (I/O, handlers, the
# WebRTC stack, at most 16 requests per channel, scans) and its peak resident memory.
THREAD_BOUND = 96
MEMORY_BOUND_MIB = 320


def run(coro):
    return asyncio.get_event_loop().run_until_complete(coro)


def process_status(pid):
    """Threads, and resident and peak resident memory in MiB, from /proc."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return (int(fields["Threads"]), int(fields["VmRSS"].split()[0]) // 1024,
            int(fields["VmHWM"].split()[0]) // 1024)


class HostilePhone(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        asyncio.set_event_loop(asyncio.new_event_loop())
        cls.music = tempfile.mkdtemp(prefix="lumaro-music-")
        album = os.path.join(cls.music, "Album")
        os.makedirs(album)
        cls.song = os.urandom(SONG_BYTES)
        with open(os.path.join(album, "song.mp3"), "wb") as f:
            f.write(cls.song)
        with open(os.path.join(album, "cover.jpg"), "wb") as f:
            f.write(b"\xff\xd8\xff" + os.urandom(COVER_BYTES - 3))
        cls.sys = e2e_support.System(SERVER, cls.music, ["Good", "Bad"],
                                     sleep=lambda seconds: run(asyncio.sleep(seconds)))
        if not cls.sys.wait_library(1):
            cls.sys.stop()
            raise AssertionError("the library never listed the song")

    @classmethod
    def tearDownClass(cls):
        cls.sys.stop()
        shutil.rmtree(cls.music, ignore_errors=True)

    def post(self, path, body):
        req = urllib.request.Request(
            f"http://127.0.0.1:{self.sys.port}{path}", data=json.dumps(body).encode(),
            headers={"Host": f"127.0.0.1:{self.sys.port}", "X-Lumaro": "1",
                     "Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(req, timeout=30) as resp:
            return json.loads(resp.read())

    def test_a_hostile_phone_leaves_the_server_up_and_a_stream_exact(self):
        good_phone, bad_phone = self.sys.phones["Good"], self.sys.phones["Bad"]
        good = run(good_phone.connect())
        bad = run(bad_phone.connect())
        track = run(good.library())["tracks"][0]["id"]
        pid = self.sys.server.pid
        worst = [0, 0]

        async def watch(stop):
            while not stop.is_set():
                threads, _, peak = process_status(pid)
                worst[0], worst[1] = max(worst[0], threads), max(worst[1], peak)
                await asyncio.sleep(0.05)

        async def scenario():
            stop = asyncio.Event()
            watcher = asyncio.ensure_future(watch(stop))
            stream = asyncio.ensure_future(good.read(track))
            # A flood on one channel: many more requests than may run at once.
            flood = [bad.send("read", track=track, start=i * 4096, length=65536)
                     for i in range(400)]
            # A huge cover asked for many times at once, then given up.
            covers = [bad.send("art", track=track) for _ in range(40)]
            refused = 0
            for rid in flood:
                frames = await bad.frames(rid, timeout=180)
                if frames[-1][0] == phone.KIND_ERROR:
                    self.assertIn(frames[-1][1].decode(),
                                  ("too many requests at once", "the server is busy; try again"))
                    refused += 1
            for rid in covers:
                bad.cancel(rid)
            # A signed offer sent twice, byte for byte, as someone who saw it on the relay would.
            replay = phone.Connection()
            await replay.offer("lm")
            session = uuid.uuid4().hex
            payload = bad_phone.envelope("offer", {"session": session,
                                                   "sdp": replay.pc.localDescription.sdp,
                                                   "ts": int(time.time())})
            for _ in range(2):
                await bad_phone.relay.acall("phone/send", {"app_key": bad_phone.app_key,
                                                           "session": session,
                                                           "payload": payload})
            got = await stream
            stop.set()
            await watcher
            await replay.close()
            return got, refused

        got, refused = run(scenario())
        self.assertEqual(len(got), SONG_BYTES)
        self.assertTrue(got == self.song, "the streamed song's bytes differ")
        self.assertGreater(refused, 0, "no request of the flood was refused")
        self.assertTrue(self.sys.wait_until(
            lambda: self.sys.logged('Ignored a replayed offer from "Bad"')))

        # Unpaired while it opens another connection: none of Bad's connections may stay.
        async def unpair_during_connect():
            opening = asyncio.ensure_future(bad_phone.connect(timeout=20))
            await asyncio.sleep(0.05)
            self.assertEqual(self.post("/api/unpair", {"key": bad_phone.app_key}), {"ok": True})
            try:
                conn = await opening
                await conn.close()
            except (phone.RequestFailed, TimeoutError, RuntimeError):
                pass
        run(unpair_during_connect())
        # Only Good's connection is left.
        self.assertTrue(self.sys.wait_until(
            lambda: self.sys.state()["direct_connections"] == 1, limit=60))
        self.assertEqual(run(good.hello())["songs"], 1)
        self.assertIsNone(self.sys.server.poll(), "the server ended")

        sys.stderr.write(f"hostile phone: server peak {worst[1]} MiB, at most {worst[0]} threads, "
                         f"{refused} of 400 flooding requests refused\n")
        self.assertLess(worst[0], THREAD_BOUND)
        self.assertLess(worst[1], MEMORY_BOUND_MIB)
        run(good.close())
        run(bad.close())


if __name__ == "__main__":
    SERVER = sys.argv.pop(1)
    unittest.main()
