"""A hostile paired phone against the real server binary, through tools/relay, on 127.0.0.1.

While one phone streams a song, another floods its channel with requests, asks for a huge cover
many times at once, replays a signed offer and is unpaired while it opens a connection; or it
opens many channels on one connection and asks on each for the covers of an album's songs, which
share one huge folder picture. The server must stay up, its threads and memory must stay within
bounds, every request must end in one answer, the setup page must load, and the streaming
phone's bytes must be exact.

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
# An album whose songs share one folder picture of COVER_BYTES.
SHARED_SONGS = 20
# Channels the hostile phone opens on one connection, beside its first; the server keeps 4 open.
EXTRA_CHANNELS = 12
# What the server may use at the worst moment of this test: its threads (I/O, handlers, the
# WebRTC stack, at most 16 requests on each of at most 4 channels, scans) and its peak resident
# memory.
THREAD_BOUND = 96
MEMORY_BOUND_MIB = 320


def sanitizer_memory_env():
    """Under AddressSanitizer the server keeps freed memory in a quarantine (256 MiB by default)
    before reusing it, which would count as the server's own in the memory bound: a small
    quarantine keeps the bound about what the server holds."""
    options = os.environ.get("ASAN_OPTIONS")
    if options is None:
        return None
    return {"ASAN_OPTIONS": options + ":quarantine_size_mb=8:thread_local_quarantine_size_kb=64"}


class ExtraChannel(phone.Connection):
    """Another "lm" channel on an open connection, with its own answers by request id."""

    def __init__(self, conn):  # pylint: disable=super-init-not-called
        self.pc = conn.pc
        self.opened = asyncio.Event()
        self.closed = asyncio.Event()
        self.answers = {}
        self.next_id = 1
        self.channel = self.pc.createDataChannel("lm")
        self.channel.on("open", self.opened.set)
        self.channel.on("close", self._on_close)
        self.channel.on("message", self._on_message)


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
        shared = os.path.join(cls.music, "Shared")
        os.makedirs(shared)
        for i in range(SHARED_SONGS):
            with open(os.path.join(shared, f"song{i:02}.mp3"), "wb") as f:
                f.write(os.urandom(100_000))
        cls.shared_cover = b"\xff\xd8\xff" + os.urandom(COVER_BYTES - 3)
        with open(os.path.join(shared, "folder.jpg"), "wb") as f:
            f.write(cls.shared_cover)
        cls.sys = e2e_support.System(SERVER, cls.music, ["Good", "Bad", "Many"],
                                     extra_env=sanitizer_memory_env(),
                                     sleep=lambda seconds: run(asyncio.sleep(seconds)))
        if not cls.sys.wait_library(1 + SHARED_SONGS):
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
        track = next(t["id"] for t in run(good.library())["tracks"] if t["sz"] == SONG_BYTES)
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
        self.assertEqual(run(good.hello())["songs"], 1 + SHARED_SONGS)
        self.assertIsNone(self.sys.server.poll(), "the server ended")

        sys.stderr.write(f"hostile phone: server peak {worst[1]} MiB, at most {worst[0]} threads, "
                         f"{refused} of 400 flooding requests refused\n")
        self.assertLess(worst[0], THREAD_BOUND)
        self.assertLess(worst[1], MEMORY_BOUND_MIB)
        run(good.close())
        run(bad.close())


    def page_load(self):
        """Seconds to load the setup page, or None when it didn't load within 30 s."""
        started = time.monotonic()
        try:
            req = urllib.request.Request(f"http://127.0.0.1:{self.sys.port}/",
                                         headers={"Host": f"127.0.0.1:{self.sys.port}"})
            with urllib.request.urlopen(req, timeout=30) as resp:
                resp.read()
        except OSError:
            return None
        return time.monotonic() - started

    def test_many_channels_asking_for_one_shared_folder_picture(self):
        bad_phone = self.sys.phones["Many"]
        bad = run(bad_phone.connect())
        tracks = [t["id"] for t in run(bad.library())["tracks"] if t["f"] == "Shared"]
        self.assertEqual(len(tracks), SHARED_SONGS)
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
            extra = [ExtraChannel(bad) for _ in range(EXTRA_CHANNELS)]
            for ch in extra:
                await asyncio.wait_for(ch.opened.wait(), 30)
            # The server closes the channels beyond its bound at once.
            await asyncio.sleep(1)
            kept = [ch for ch in extra if not ch.closed.is_set()]
            # On every channel still open, a cover for each song of the album, the way a player
            # fills a screen of covers; the first channel asks for forty.
            asked = []
            for ch in [bad] + kept:
                count = 40 if ch is bad else 16
                for i in range(count):
                    asked.append((ch, ch.send("art", track=tracks[i % SHARED_SONGS])))
            page = await asyncio.get_running_loop().run_in_executor(None, self.page_load)
            covers = refused = 0
            for ch, rid in asked:
                frames = await ch.frames(rid, timeout=180)
                if frames[-1][0] == phone.KIND_ERROR:
                    self.assertIn(frames[-1][1].decode(),
                                  ("too many requests at once", "the server is busy; try again"))
                    refused += 1
                else:
                    self.assertEqual(b"".join(p for _, p in frames), self.shared_cover)
                    covers += 1
            stop.set()
            await watcher
            return len(kept), covers, refused, page

        kept, covers, refused, page = run(scenario())
        sys.stderr.write(
            f"many channels: {kept + 1} of {EXTRA_CHANNELS + 1} channels kept open, server peak "
            f"{worst[1]} MiB, at most {worst[0]} threads, {covers} covers sent, {refused} refused, "
            f"setup page loaded in {page if page is None else round(page, 3)} s\n")
        self.assertLessEqual(kept + 1, 4)
        self.assertGreater(covers, 0)
        self.assertIsNotNone(page, "the setup page didn't load")
        self.assertTrue(self.sys.wait_until(lambda: self.sys.logged(
            '"Many": closed a data channel beyond the 4 one connection may have open')))
        self.assertEqual(run(bad.hello())["songs"], 1 + SHARED_SONGS)
        self.assertIsNone(self.sys.server.poll(), "the server ended")
        self.assertLess(worst[0], THREAD_BOUND)
        self.assertLess(worst[1], MEMORY_BOUND_MIB)
        run(bad.close())


if __name__ == "__main__":
    SERVER = sys.argv.pop(1)
    unittest.main()
