"""End-to-end: tools/phone against the real server binary through tools/relay.

Usage: /usr/bin/python3 e2e_test.py SERVER_BINARY [unittest options]
"""

import asyncio
import gzip
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

import nacl.signing

import e2e_support
from e2e_support import phone

SERVER = None
SONGS = 1000


def make_music(root):
    """1000 songs: a tagged one with a cover and an artist picture, three large untagged ones
    (6 MiB, and two of 40 MiB that outrun any phone's receiving), and 996 copies of a short
    song for the paging tests."""
    album = os.path.join(root, "Nina", "First")
    os.makedirs(album)
    tagged = os.path.join(album, "01 One.mp3")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                    "anullsrc=r=22050:cl=mono", "-t", "1", "-q:a", "9",
                    "-metadata", "artist=Nina", "-metadata", "title=One",
                    "-metadata", "album=First", tagged], check=True)
    with open(os.path.join(album, "cover.jpg"), "wb") as f:
        f.write(b"\xff\xd8\xff cover of First")
    with open(os.path.join(root, "Nina", "artist.jpg"), "wb") as f:
        f.write(b"\xff\xd8\xff picture of Nina")
    big = os.path.join(root, "Big")
    os.makedirs(big)
    contents = {"big.mp3": os.urandom(6 << 20), "huge.mp3": os.urandom(40 << 20)}
    contents["shrinks.mp3"] = contents["huge.mp3"] + b"!"
    for name, content in contents.items():
        with open(os.path.join(big, name), "wb") as f:
            f.write(content)
    many = os.path.join(root, "Many")
    os.makedirs(many)
    for i in range(SONGS - 4):
        shutil.copyfile(tagged, os.path.join(many, f"{i:04d}.mp3"))
    return contents


def run(coro):
    return asyncio.get_event_loop().run_until_complete(coro)


class DirectConnections(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        asyncio.set_event_loop(asyncio.new_event_loop())
        cls.music = tempfile.mkdtemp(prefix="lumaro-music-")
        cls.contents = make_music(cls.music)
        cls.sys = e2e_support.System(SERVER, cls.music,
                                     ["Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot"],
                                     sleep=lambda seconds: run(asyncio.sleep(seconds)))
        try:
            assert cls.sys.wait_library(SONGS), "the library never reached 1000 songs"
            # An offer of a phone that goes away before the answer comes: registered, never
            # connected, and failed by the ICE timers while the other tests run (test_13 looks
            # at the end).
            unanswered = phone.Connection()
            run(unanswered.offer("lm"))
            session = uuid.uuid4().hex
            run(cls.sys.phones["Foxtrot"].send_offer(session, {
                "session": session, "sdp": unanswered.pc.localDescription.sdp,
                "ts": int(time.time())}))
            run(unanswered.close())
            cls.alpha = cls.sys.phones["Alpha"]
            cls.conn = run(cls.alpha.connect())
            page = run(cls.conn.library())
        except BaseException:
            cls.sys.stop()  # tearDownClass doesn't run after a failed set-up
            shutil.rmtree(cls.music, ignore_errors=True)
            raise
        cls.tracks = page["tracks"]
        by_size = {t["sz"]: t["id"] for t in cls.tracks if t["f"] == "Big"}
        cls.ids = {name: by_size[len(c)] for name, c in cls.contents.items()}

    @classmethod
    def tearDownClass(cls):
        run(cls.conn.close())
        cls.sys.stop()
        shutil.rmtree(cls.music, ignore_errors=True)

    def test_01_hello_greets(self):
        hello = run(self.conn.hello())
        self.assertEqual(hello["server_name"], "Test Server")
        self.assertEqual(hello["songs"], SONGS)
        self.assertEqual(hello["version"], "0.3.1")
        self.assertRegex(hello["library_version"], r"^[0-9a-f]{16}$")
        self.assertEqual(list(hello), ["library_version", "server_name", "songs", "version"])
        self.assertTrue(self.sys.logged('"Alpha" connected directly'))
        alpha = [p for p in self.sys.state()["paired"] if p["name"] == "Alpha"]
        self.assertEqual(alpha[0]["connection"], "directly")
        self.assertTrue(self.sys.logged('"Alpha": data channel open'))
        self.assertTrue(self.sys.logged('"Alpha" asked for: hello'))
        # Alpha's connection and Foxtrot's, which never connects, are both registered.
        self.assertTrue(self.sys.wait_until(lambda: self.sys.state()["direct_connections"] == 2))

    def test_02_library_pages(self):
        whole = run(self.conn.library())
        self.assertEqual((whole["offset"], whole["total"], len(whole["tracks"])), (0, SONGS, SONGS))
        cases = [  # offset, limit -> offset used, number of songs
            (-5, 10, SONGS, 0), (SONGS + 1, 10, SONGS, 0), (0, 0, 0, SONGS),
            (990, 50, 990, 10), (990, 2**63 - 1, 990, 10), (2**63 - 1, 1, SONGS, 0),
            (10, 5, 10, 5),
        ]
        for offset, limit, want_offset, want_count in cases:
            page = run(self.conn.library(offset, limit))
            self.assertEqual(page["offset"], want_offset, (offset, limit))
            self.assertEqual(page["total"], SONGS)
            self.assertEqual(len(page["tracks"]), want_count, (offset, limit))
            self.assertEqual(page["tracks"], whole["tracks"][want_offset:want_offset + want_count])
            self.assertEqual(page["version"], whole["version"])
        self.assertTrue(self.sys.wait_until(lambda: any(
            re.fullmatch(r'"Alpha": sent song list 990-1000 of 1000 \(\d+ KB\) in [0-9.]+m?s', l)
            for l in self.sys.log_lines())))

    def test_03_read_ranges(self):
        song, big = self.ids["big.mp3"], self.contents["big.mp3"]
        size = len(big)
        self.assertEqual(run(self.conn.read(song)), big)
        self.assertEqual(run(self.conn.read(song, 1000, 70000)), big[1000:71000])
        self.assertEqual(run(self.conn.read(song, size - 10, 100)), big[-10:])
        rid = self.conn.send("read", track=song, start=size)
        self.assertEqual(run(self.conn.frames(rid)), [(phone.KIND_LAST, b"")])
        for start in (size + 1, -1):
            with self.assertRaisesRegex(phone.RequestFailed, "^position past the end of the song$"):
                run(self.conn.read(song, start))
        with self.assertRaises(phone.RequestFailed):
            run(self.conn.read("0" * 24))

    def test_04_read_of_a_file_that_shrinks(self):
        path = os.path.join(self.music, "Big", "shrinks.mp3")
        rid = self.conn.send("read", track=self.ids["shrinks.mp3"])

        async def first_frame_then_truncate():
            q = self.conn.answers[rid]
            first = await asyncio.wait_for(q.get(), 30)
            os.truncate(path, 1 << 20)
            frames = [first]
            while frames[-1][0] not in (phone.KIND_LAST, phone.KIND_ERROR):
                frames.append(await asyncio.wait_for(q.get(), 30))
            return frames

        frames = run(first_frame_then_truncate())
        self.assertEqual(frames[-1], (phone.KIND_ERROR, b"the song file is shorter than expected"))
        self.assertTrue(all(kind == phone.KIND_PART for kind, _ in frames[:-1]))
        data = b"".join(p for _, p in frames[:-1])
        self.assertGreaterEqual(len(data), 1 << 20)
        self.assertEqual(data, self.contents["shrinks.mp3"][:len(data)])

    def test_05_art_and_artist_pictures(self):
        one = [t for t in self.tracks if t["f"] == "Nina/First"][0]
        self.assertEqual(run(self.conn.art(one["id"])), b"\xff\xd8\xff cover of First")
        self.assertEqual(run(self.conn.artistart("Nina")), b"\xff\xd8\xff picture of Nina")
        with self.assertRaises(phone.RequestFailed):
            run(self.conn.artistart("Nobody"))
        with self.assertRaisesRegex(phone.RequestFailed, "^no cover$"):
            run(self.conn.art(self.ids["big.mp3"]))
        self.assertTrue(self.sys.logged('"Alpha" asked for: artistart'))

    def test_06_unknown_op(self):
        with self.assertRaisesRegex(phone.RequestFailed, '^unknown request "Hello"$'):
            run(self.conn.request("Hello"))
        self.assertTrue(self.sys.wait_until(lambda: self.sys.logged('"Alpha" asked for: "Hello"')))

    def test_07_cancel_of_a_waiting_read(self):
        rid = self.conn.send("read", track=self.ids["huge.mp3"])

        async def cancel_after_first_frame():
            q = self.conn.answers[rid]
            await asyncio.wait_for(q.get(), 30)
            self.conn.cancel(rid)
            # The channel is ordered: once the answer to a later request is in, every frame the
            # cancelled read will ever send is in too.
            hello = await self.conn.hello()
            kinds = []
            while not q.empty():
                kinds.append(q.get_nowait()[0])
            return hello, kinds

        hello, kinds = run(cancel_after_first_frame())
        self.assertEqual(hello["songs"], SONGS)
        self.assertNotIn(phone.KIND_LAST, kinds)
        self.assertNotIn(phone.KIND_ERROR, kinds)

    def test_08_fourth_connection_closes_the_oldest(self):
        charlie = self.sys.phones["Charlie"]
        conns = []
        for _ in range(4):
            conns.append(run(charlie.connect()))
        run(asyncio.wait_for(conns[0].closed.wait(), 60))
        for c in conns[1:]:
            self.assertEqual(run(c.hello())["songs"], SONGS)
        self.assertEqual(run(self.conn.hello())["songs"], SONGS)
        for c in conns:
            run(c.close())

    def test_09_bad_signature_and_expired_offer_get_no_reply(self):
        delta = self.sys.phones["Delta"]
        stranger = nacl.signing.SigningKey(os.urandom(32))
        cases = [
            ({"signer": stranger}, 'Rejected an offer with a bad signature (claimed to be "Delta")'),
            ({"ts": int(time.time()) - 301},
             'Rejected an invalid or expired offer from "Delta"'),
        ]
        for kwargs, line in cases:
            session = uuid.uuid4().hex
            inner = {"session": session, "sdp": "v=0\r\n",
                     "ts": kwargs.get("ts", int(time.time()))}
            sent = run(delta.send_offer(session, inner, signer=kwargs.get("signer")))
            self.assertTrue(sent["ok"])
            self.assertTrue(self.sys.wait_until(lambda: self.sys.logged(line)), line)
            self.assertTrue(run(delta.no_reply_within(0)), line)

    def test_10_bad_offer_gets_an_error_reply(self):
        echo = self.sys.phones["Echo"]
        session = uuid.uuid4().hex
        run(echo.send_offer(session, {"session": session, "sdp": "not sdp", "ts": int(time.time())}))
        reply = run(echo.wait_reply(session, self.sys.server_key, 60))
        self.assertEqual(reply["type"], "error")
        body = phone.json.loads(reply["p"])
        self.assertEqual(list(body), ["message", "session", "ts"])
        self.assertTrue(body["message"].startswith("bad offer: "), body)
        self.assertEqual(body["session"], session)
        self.assertTrue(any(l.startswith('Couldn\'t connect to "Echo": bad offer: ')
                            for l in self.sys.log_lines()))

    def test_11_other_channel_labels_are_closed(self):
        conn = run(self.sys.phones["Echo"].connect(label="LM"))
        run(asyncio.wait_for(conn.closed.wait(), 30))
        # The channel is gone; the connection stays.
        self.assertEqual(conn.pc.connectionState, "connected")
        self.assertFalse(self.sys.logged('"Echo": data channel open'))
        run(conn.close())

    def test_12_reused_session_keeps_the_newer_connection(self):
        bravo = self.sys.phones["Bravo"]
        session = uuid.uuid4().hex
        older = run(bravo.connect(session=session))
        newer = run(bravo.connect(session=session))
        # The newer connection takes the session's place; the older one is closed, and its
        # closing must not take the newer one with it.
        run(asyncio.wait_for(older.closed.wait(), 60))
        self.assertEqual(run(newer.hello())["songs"], SONGS)
        self.assertFalse(newer.closed.is_set())
        run(older.close())
        run(newer.close())

    def test_13_channel_closed_mid_stream(self):
        bravo = self.sys.phones["Bravo"]
        conn = run(bravo.connect())
        rid = conn.send("read", track=self.ids["huge.mp3"])
        run(asyncio.wait_for(conn.answers[rid].get(), 30))
        run(conn.close())
        self.assertTrue(self.sys.wait_until(lambda: self.sys.logged('"Bravo": data channel closed')))
        # Every other test closed its connections, and the one that never connected has failed:
        # only Alpha's stays registered.
        self.assertTrue(self.sys.wait_until(lambda: self.sys.logged(
            'Direct connection to "Foxtrot" failed (both networks may block it)'), limit=120))
        self.assertTrue(self.sys.wait_until(lambda: self.sys.state()["direct_connections"] == 1,
                                            limit=90))
        self.assertEqual(run(self.conn.hello())["songs"], SONGS)
        self.assertIsNone(self.sys.server.poll())


class StunServer:
    """A UDP socket on 127.0.0.1 that records the STUN binding requests it gets and, unless it
    plays a dead server, answers each with `mapped` as the asker's public address."""

    def __init__(self, mapped=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.mapped = mapped
        self.requests = 0
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                data, addr = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(data) < 20 or data[0:2] != b"\x00\x01" or data[4:8] != b"\x21\x12\xa4\x42":
                continue
            self.requests += 1
            if self.mapped is None:
                continue
            host, port = self.mapped
            xport = port ^ 0x2112
            xaddr = bytes(a ^ b for a, b in zip(socket.inet_aton(host), data[4:8]))
            attribute = struct.pack("!HHBBH", 0x0020, 8, 0, 1, xport) + xaddr
            header = struct.pack("!HH", 0x0101, len(attribute)) + data[4:20]
            self.sock.sendto(header + attribute, addr)

    def stop(self):
        self.running = False
        self.thread.join()
        self.sock.close()


class StunServers(unittest.TestCase):
    """The server asks every STUN server it is given, and one that never answers keeps no
    candidate of the others out of the answer."""

    def test_every_stun_server_is_asked_and_a_dead_one_costs_no_candidate(self):
        asyncio.set_event_loop(asyncio.new_event_loop())
        music = tempfile.mkdtemp(prefix="lumaro-music-")
        with open(os.path.join(music, "song.mp3"), "wb") as f:
            f.write(os.urandom(4096))
        dead = StunServer()
        live = StunServer(mapped=("127.0.0.2", 40404))
        system = e2e_support.System(
            SERVER, music, ["Golf"], sleep=lambda seconds: run(asyncio.sleep(seconds)),
            stun_servers=[f"stun:127.0.0.1:{dead.port}", f"stun:127.0.0.1:{live.port}"])
        try:
            self.assertTrue(system.wait_library(1))
            conn = run(system.phones["Golf"].connect())
            answer = conn.pc.remoteDescription.sdp
            self.assertEqual(run(conn.hello())["songs"], 1)
            run(conn.close())
            self.assertGreater(dead.requests, 0)
            self.assertGreater(live.requests, 0)
            self.assertRegex(answer, r"a=candidate:\S+ 1 UDP \d+ 127\.0\.0\.2 40404 typ srflx")
        finally:
            system.stop()
            dead.stop()
            live.stop()
            shutil.rmtree(music, ignore_errors=True)


if __name__ == "__main__":
    SERVER = sys.argv.pop(1)
    unittest.main()
