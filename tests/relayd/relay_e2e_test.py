"""End to end through the production relay: lumarorelay, the real server binary and a
tools/phone phone, all on 127.0.0.1.

The phone pairs for real (it registers a fresh code, the server joins it through its setup
page, each side checks the other's MAC), connects through the relay, reads a song byte for byte
and unpairs; the server must drop the pairing. A table of refusals checks the relay's status
and error code for each kind of bad request.

Usage: /usr/bin/python3 relay_e2e_test.py RELAY_BINARY SERVER_BINARY [unittest options]

RELAY_BINARY may also be tools/relay/relay.py, the development relay, which speaks the same
protocol; the cases that only the production relay refuses are then skipped.
"""

import asyncio
import base64
import hashlib
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
import uuid

import nacl.signing

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "peers"))

import e2e_support  # noqa: E402
from e2e_support import phone  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
from postgres_cluster import PostgresCluster  # noqa: E402

RELAY = None
SERVER = None
START_LIMIT = 30  # seconds a process may take to start listening


def run(coro):
    return asyncio.get_event_loop().run_until_complete(coro)


def is_dev_relay(binary):
    return binary.endswith(".py")


def end_process(proc):
    """Asks a child to stop, and ends it when it doesn't within 10 s."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def key_text(signer):
    return base64.b64encode(bytes(signer.verify_key)).decode()


def wait_until(pred, limit, step=0.1, sleep=time.sleep):
    """Waits until `pred()` is true; the limit only turns a hang into a failure."""
    until = time.monotonic() + limit
    while time.monotonic() < until:
        try:
            if pred():
                return True
        except (OSError, ValueError, KeyError):
            pass
        sleep(step)
    return False


# --- relays -------------------------------------------------------------------------------


def data_dir_store(tmp, index):
    """The embedded store, a data folder per process."""
    return ["-data", os.path.join(tmp, "relay-data-%d" % index)]


class RelayProcess:
    """One relay process; its first line on standard output names its base address."""

    def __init__(self, binary, tmp, index, store_args):
        self.out_path = os.path.join(tmp, "relay-%d.out" % index)
        self.err_path = os.path.join(tmp, "relay-%d.err" % index)
        if is_dev_relay(binary):
            command = ["/usr/bin/python3", binary, "--port", "0", "--hold", "10"]
        else:
            command = [binary, "-listen", "127.0.0.1:0", *store_args(tmp, index)]
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(command, stdout=out, stderr=err)
        self.base = None
        wait_until(self._read_address, START_LIMIT)
        if self.base is None:
            self.stop()
            raise RuntimeError("relay %s didn't name its address within %d s:\n%s"
                               % (command, START_LIMIT, self.output()))

    def _read_address(self):
        if self.proc.poll() is not None:
            raise RuntimeError("relay ended with %s:\n%s" % (self.proc.returncode,
                                                              self.output()))
        with open(self.out_path) as f:
            line = f.readline()
        if not line.endswith("\n"):
            return False
        words = line.split()
        if len(words) != 2 or words[0] != "listening":
            raise RuntimeError("unexpected first line from the relay: %r" % line)
        self.base = words[1]
        return True

    def output(self):
        text = ""
        for path in (self.out_path, self.err_path):
            with open(path, errors="replace") as f:
                text += f.read()
        return text

    def stop(self):
        end_process(self.proc)


def start_relays(binary, tmp, count, store_args):
    relays = []
    try:
        for index in range(count):
            relays.append(RelayProcess(binary, tmp, index, store_args))
    except BaseException:
        for r in relays:
            r.stop()
        raise
    return relays


# --- the server ------------------------------------------------------------------------------


class ServerProcess:
    """The server binary with a settings file of its own: no phone paired, no STUN servers,
    direct connections on the loopback address only."""

    def __init__(self, binary, tmp, music_dir, relay_url, name):
        self.seed = os.urandom(32)
        self.key = key_text(nacl.signing.SigningKey(self.seed))
        cfg_dir = os.path.join(tmp, "server")
        os.makedirs(cfg_dir, mode=0o700)
        self.config_path = os.path.join(cfg_dir, "config.json")
        with open(self.config_path, "w") as f:
            json.dump({"server_name": name, "music_dir": music_dir, "relay_url": relay_url,
                       "private_key": base64.b64encode(self.seed).decode(),
                       "stun_servers": []}, f)
        self.port = e2e_support.free_port()
        self.log_path = os.path.join(tmp, "server.out")
        self.log_file = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            [binary, "-config", self.config_path, "-port", str(self.port), "-no-browser"],
            stdout=self.log_file, stderr=subprocess.STDOUT,
            env={**os.environ, "LUMARO_PEERS_BIND_ADDRESS": "127.0.0.1"})

    def api(self, path, body=None):
        """The setup page's API, with the headers its guard asks for."""
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(
            "http://127.0.0.1:%d%s" % (self.port, path), data=data,
            method="GET" if body is None else "POST",
            headers={"Host": "127.0.0.1:%d" % self.port, "X-Lumaro": "1",
                     "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=40) as resp:
                return json.loads(resp.read())
        except urllib.error.HTTPError as refused:  # a refusal has its reason in the body
            return json.loads(refused.read())

    def state(self):
        return self.api("/api/state")

    def log_lines(self):
        with open(self.log_path, errors="replace") as f:
            return [line.rstrip("\n")[20:] for line in f]

    def stop(self):
        end_process(self.proc)
        self.log_file.close()


def make_song(music_dir):
    path = os.path.join(music_dir, "Nina", "First", "01 One.mp3")
    os.makedirs(os.path.dirname(path))
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                    "anullsrc=r=22050:cl=mono", "-t", "2", "-q:a", "9",
                    "-metadata", "artist=Nina", "-metadata", "title=One",
                    "-metadata", "album=First", path], check=True)
    with open(path, "rb") as f:
        return f.read()


# --- the scenario ----------------------------------------------------------------------------


class PairingScenario:
    """Pairing, a connection and an unpairing for real. The phone talks to the first relay
    process and the server to the last: with several processes on one shared store, everything
    crosses from one process to the other. A variant sets `relay_count` and `store_args`."""

    relay_count = 1
    store_args = staticmethod(data_dir_store)
    server_name = "Relay Test Server"

    @classmethod
    def setUpClass(cls):
        if cls.relay_count > 1 and is_dev_relay(RELAY):
            raise unittest.SkipTest("development relays share no state")
        asyncio.set_event_loop(asyncio.new_event_loop())
        cls.tmp = tempfile.mkdtemp(prefix="lumaro-relayd-e2e-")
        cls.relays, cls.server = [], None
        try:
            music = os.path.join(cls.tmp, "music")
            cls.song = make_song(music)
            cls.relays = start_relays(RELAY, cls.tmp, cls.relay_count, cls.store_args)
            cls.server = ServerProcess(SERVER, cls.tmp, music, cls.relays[-1].base,
                                       cls.server_name)
            assert wait_until(lambda: cls.server.state()["library"]["files"] == 1, 60), \
                "the server never listed the song"
        except BaseException:
            cls.stop_all()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stop_all()

    @classmethod
    def stop_all(cls):
        if cls.server is not None:
            sys.stderr.write("--- server log ---\n")
            with open(cls.server.log_path, errors="replace") as f:
                sys.stderr.write(f.read())
            cls.server.stop()
        for r in cls.relays:
            sys.stderr.write("--- relay %s ---\n%s" % (r.base, r.output()))
            r.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def wait(self, pred, limit=60):
        # Keeps the phone's event loop running: its connections must answer ICE checks.
        return wait_until(pred, limit, sleep=lambda s: run(asyncio.sleep(s)))

    def paired_keys(self):
        return [p["key"] for p in self.server.state()["paired"] or []]

    def wait_message(self, receiver, session, limit=30):
        """The message for `session` that the phone's polls bring within `limit` seconds."""
        until = time.monotonic() + limit
        while time.monotonic() < until:
            for m in receiver.inbox:
                if m["session"] == session:
                    receiver.inbox.remove(m)
                    return m
            self.assertTrue(receiver.poll(1)["ok"])
        self.fail("no message for session %s" % session)

    def test_pair_connect_read_and_unpair(self):
        pixel = phone.Phone(self.relays[0].base, "Anna’s Pixel 📱")

        # The phone shows a fresh code; the person types it on the setup page.
        code = phone.new_code()
        registered = pixel.register(code)
        self.assertEqual((registered.status, dict(registered)),
                         (200, {"ok": True, "expires_in": 600}))
        paired = self.server.api("/api/pair", {"code": phone.dashed(code).lower()})
        self.assertEqual(paired, {"app_name": pixel.name, "ok": True})
        server = pixel.wait_paired(30)  # checks the server's MAC
        self.assertEqual((server["server_key"], server["server_name"]),
                         (self.server.key, self.server_name))
        self.assertEqual(server["server_id"], self.server.state()["server_id"])
        self.assertEqual(server["server_id"], hashlib.sha256(
            base64.b64decode(self.server.key)).hexdigest()[:32])
        self.assertLessEqual(abs(server["paired_at"] - time.time()), 60)
        self.assertEqual(self.paired_keys(), [pixel.app_key])

        # The code is spent: typing it again finds no phone.
        again = self.server.api("/api/pair", {"code": code})
        self.assertFalse(again["ok"])
        self.assertEqual(self.paired_keys(), [pixel.app_key])

        # A phone whose MAC covers another name than it sends: the server refuses and undoes
        # the pairing on the relay.
        mallory = phone.Phone(self.relays[0].base, "Mallory")
        other_code = phone.new_code()
        self.assertEqual(mallory.register(other_code, mac_name="Anna’s Pixel 📱").status, 200)
        refused = self.server.api("/api/pair", {"code": other_code})
        self.assertEqual(refused["ok"], False)
        self.assertIn("identity didn't match this code", refused["error"])
        self.assertTrue(self.wait(lambda: mallory.poll(0)["ok"] and mallory.servers == [], 30))
        self.assertEqual(self.paired_keys(), [pixel.app_key])

        # A ping through the relay, answered with a plain pong.
        session = uuid.uuid4().hex
        self.assertEqual(dict(run(pixel.send(self.server.key, session,
                                             pixel.envelope("ping", {})))), {"ok": True})
        pong = self.wait_message(pixel, session)
        self.assertEqual(pong["from"], self.server.key)
        self.assertEqual(json.loads(pong["payload"])["type"], "pong")
        self.assertEqual(json.loads(pong["payload"])["server_name"], self.server_name)

        # A direct connection, offered and answered through the relay.
        conn = run(pixel.connect(self.server.key))
        try:
            hello = run(conn.hello())
            self.assertEqual((hello["server_name"], hello["songs"]), (self.server_name, 1))
            [track] = run(conn.library())["tracks"]
            self.assertEqual((track["ar"], track["t"], track["sz"]), ("Nina", "One",
                                                                      len(self.song)))
            got = run(conn.read(track["id"]))
            self.assertTrue(got == self.song, "the song's bytes differ")
        except BaseException:
            run(conn.close())
            raise

        # The phone unpairs: the server drops the pairing and closes the phone's connection.
        self.assertEqual(dict(pixel.unpair(self.server.key)), {"ok": True})
        self.assertTrue(self.wait(lambda: self.paired_keys() == [], 60),
                        "the server kept the pairing")
        self.assertIn('"Anna’s Pixel 📱" unpaired from the phone', self.server.log_lines())
        self.assertTrue(self.wait(lambda: conn.closed.is_set(), 30),
                        "the unpaired phone's connection stayed open")
        run(conn.close())
        self.assertEqual(pixel.poll(0)["servers"], [])
        sent = run(pixel.send(self.server.key, uuid.uuid4().hex, pixel.envelope("ping", {})))
        self.assertEqual((sent.status, sent["error"]), (403, "not_paired"))
        self.assertIsNone(self.server.proc.poll(), "the server ended")


class OneRelayWithDataFolder(PairingScenario, unittest.TestCase):
    pass


# --- refusals --------------------------------------------------------------------------------


class Refusals(unittest.TestCase):
    """Each kind of bad request against a running relay, with its status and error code."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="lumaro-relayd-refusals-")
        try:
            [cls.relay] = start_relays(RELAY, cls.tmp, 1, data_dir_store)
        except BaseException:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise
        cls.http = phone.Relay(cls.relay.base)

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        sys.stderr.write("--- relay ---\n" + cls.relay.output())
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.phone = phone.Phone(self.relay.base, "Pixel")
        self.server = nacl.signing.SigningKey.generate()

    def server_call(self, path, body, signer=None):
        return self.http.signed(path, body, signer or self.server, url_path=path + ".php")

    def join(self, code, signer=None, name="Den"):
        signer = signer or self.server
        return self.server_call("pair/join", {
            "lookup": phone.pair_lookup(code), "server_name": name,
            "server_mac": phone.server_mac(code, key_text(signer), name)}, signer)

    def paired(self):
        """Pairs self.phone with self.server through a fresh code."""
        code = phone.new_code()
        self.assertEqual(self.phone.register(code).status, 200)
        self.assertEqual(self.join(code).status, 200)
        return code

    # The cases; each returns the relay's answer to the request under test.

    def bad_signature(self):
        stranger = nacl.signing.SigningKey.generate()
        return self.http.signed("phone/poll", {"wait": 0}, stranger, key=self.phone.app_key)

    def stale_time(self):
        return self.phone.request("poll", {"wait": 0}, when=int(time.time()) - 301)

    def future_time(self):
        return self.phone.request("poll", {"wait": 0}, when=int(time.time()) + 301)

    def replayed_nonce(self):
        nonce = phone.new_nonce()
        first = self.phone.request("poll", {"wait": 0}, nonce=nonce)
        self.assertEqual(first.status, 200)
        return self.phone.request("poll", {"wait": 0}, nonce=nonce)

    def unsigned_phone_request(self):
        return self.http.call("phone/poll", {"app_key": self.phone.app_key, "wait": 0})

    def unknown_code(self):
        return self.join(phone.new_code())

    def spent_code(self):
        code = phone.new_code()
        self.assertEqual(self.phone.register(code).status, 200)
        self.assertEqual(self.join(code).status, 200)
        return self.join(code, signer=nacl.signing.SigningKey.generate())

    def body_over_64_kib(self):
        self.paired()
        return self.phone.request("send", {"server_key": key_text(self.server),
                                           "session": "s", "payload": "x" * (70 << 10)})

    def payload_over_48_kib(self):
        self.paired()
        return self.phone.request("send", {"server_key": key_text(self.server),
                                           "session": "s", "payload": "x" * ((48 << 10) + 1)})

    def code_of_another_phone(self):
        code = phone.new_code()
        self.assertEqual(self.phone.register(code).status, 200)
        return phone.Phone(self.relay.base, "Mallory").register(code)

    def send_to_an_unpaired_server(self):
        return self.phone.request("send", {"server_key": key_text(self.server),
                                           "session": "s", "payload": "{}"})

    def full_mailbox(self):
        # Filled by its 256 KiB rather than its 64 messages: as many requests from one key
        # would meet the rate limit first.
        self.paired()
        send = {"server_key": key_text(self.server), "session": "s", "payload": "x" * (48 << 10)}
        for i in range(5):
            sent = self.phone.request("send", dict(send, session=str(i)))
            self.assertEqual(sent.status, 200, dict(sent))
        return self.phone.request("send", dict(send, payload="x" * (20 << 10)))

    def test_refusals(self):
        cases = [  # what -> status, error code
            (self.bad_signature, 401, "bad_signature"),
            (self.stale_time, 401, "stale"),
            (self.future_time, 401, "stale"),
            (self.replayed_nonce, 401, "replay"),
            (self.unsigned_phone_request, 400, "bad_request"),
            (self.unknown_code, 404, "unknown_code"),
            (self.spent_code, 404, "unknown_code"),
            (self.body_over_64_kib, 413, "too_big"),
            (self.payload_over_48_kib, 400, "bad_request"),
            (self.code_of_another_phone, 409, "code_taken"),
            (self.send_to_an_unpaired_server, 403, "not_paired"),
            (self.full_mailbox, 429, "mailbox_full"),
        ]
        for case, status, code in cases:
            what = case.__name__.replace("_", " ")
            if case == self.unsigned_phone_request and is_dev_relay(RELAY):
                continue  # the development relay takes these from its tests
            with self.subTest(what):
                self.setUp()  # new keys: one case's nonces, codes and mailboxes stay its own
                answer = case()
                self.assertEqual((answer.status, answer.get("ok"), answer.get("error")),
                                 (status, False, code), dict(answer))
                self.assertIsInstance(answer.get("message"), str)
                self.assertTrue(answer["message"])
                if status == 429:
                    self.assertGreaterEqual(int(answer.headers.get("Retry-After", "0")), 1)

    def test_health(self):
        root = self.relay.base.rstrip("/").rsplit("/", 1)[0]
        with urllib.request.urlopen(root + "/health", timeout=10) as resp:
            self.assertEqual((resp.status, json.loads(resp.read())), (200, {"ok": True}))


class PostgresPairing(PairingScenario, unittest.TestCase):
    """The same scenario through two relay processes on one PostgreSQL database: the phone on
    one, the server on the other, so that every message and every pairing crosses between
    them through the database."""

    relay_count = 2

    @classmethod
    def setUpClass(cls):
        if is_dev_relay(RELAY):
            raise unittest.SkipTest("the development relay has no database")
        cls.cluster = PostgresCluster()
        cls.store_args = staticmethod(lambda tmp, index: ["-postgres", cls.cluster.conninfo()])
        try:
            super().setUpClass()
        except BaseException:
            cls.cluster.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.cluster.stop()


class Durability(unittest.TestCase):
    """Messages survive what a relay's host goes through: a relay process killed while it
    holds a poll, then started again, and the database restarted. Nothing acknowledged is
    lost and nothing is handed out twice. A server is simulated here with its signed requests,
    so that each poll is seen."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="lumaro-relayd-durability-")
        self.relays = []
        self.cluster = None

    def tearDown(self):
        for r in self.relays:
            r.stop()
            sys.stderr.write("--- relay %s ---\n%s" % (r.base, r.output()))
        if self.cluster is not None:
            self.cluster.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def server_call(self, relay, path, body, timeout=30):
        return phone.Relay(relay.base).signed(path, body, self.server, url_path=path + ".php",
                                              timeout=timeout)

    def pair(self, phone_relay, server_relay):
        self.server = nacl.signing.SigningKey.generate()
        self.phone = phone.Phone(phone_relay.base, "Pixel")
        code = phone.new_code()
        self.assertEqual(self.phone.register(code).status, 200)
        joined = self.server_call(server_relay, "pair/join", {
            "lookup": phone.pair_lookup(code), "server_name": "Den",
            "server_mac": phone.server_mac(code, key_text(self.server), "Den")})
        self.assertEqual(joined.status, 200, dict(joined))

    def send(self, payload, limit=60):
        """Sends until the relay acknowledges; only refusals of a store that is away (503,
        nothing written) are tried again."""
        until = time.monotonic() + limit
        while True:
            sent = self.phone.request("send", {"server_key": key_text(self.server),
                                               "session": "s", "payload": payload})
            if sent.status == 200 or sent.status != 503 or time.monotonic() > until:
                self.assertEqual(sent.status, 200, dict(sent))
                return
            time.sleep(0.2)

    def received(self, relay, count, limit=60):
        """Polls `relay` as the server until `count` messages came, then once more to see that
        nothing is handed out again; returns the payloads in order."""
        got = []
        until = time.monotonic() + limit
        while len(got) < count and time.monotonic() < until:
            try:
                answer = self.server_call(relay, "signal/poll", {}, timeout=20)
            except OSError:
                time.sleep(0.2)
                continue
            if answer.status == 200:
                got += [m["payload"] for m in answer["messages"]]
            else:
                time.sleep(0.2)
        self.assertEqual(len(got), count, got)
        return got

    def kill_mid_poll(self, index, store_args):
        """Kills relay `index` (SIGKILL) while it holds the server's poll, and starts it again
        on the same store."""
        relay = self.relays[index]
        outcome = {}

        def held_poll():
            try:
                outcome["answer"] = self.server_call(relay, "signal/poll", {}, timeout=30)
            except OSError as e:
                outcome["error"] = e

        # A poll may end early (a pairing made just before wakes it); the kill must find one
        # held.
        for _ in range(5):
            outcome.clear()
            waiter = threading.Thread(target=held_poll)
            waiter.start()
            time.sleep(1)
            if waiter.is_alive():
                break
        relay.proc.kill()
        relay.proc.wait()
        waiter.join(30)
        self.assertIn("error", outcome, "the held poll ended with an answer, not with the relay")
        self.relays[index] = RelayProcess(RELAY, self.tmp, 10 + index, store_args)
        return self.relays[index]

    def test_embedded_store_through_a_killed_relay(self):
        if is_dev_relay(RELAY):
            self.skipTest("the development relay keeps nothing")
        store = lambda tmp, index: ["-data", os.path.join(tmp, "data")]  # noqa: E731
        self.relays = start_relays(RELAY, self.tmp, 1, store)
        self.pair(self.relays[0], self.relays[0])
        seed = bytes(self.phone.signing)

        # Queued, then the relay dies before anyone polled: the message is still there.
        self.send("queued")
        self.relays[0].proc.kill()
        self.relays[0].proc.wait()
        relay = self.relays[0] = RelayProcess(RELAY, self.tmp, 1, store)
        self.phone = phone.Phone(relay.base, "Pixel", seed=seed)
        self.assertEqual(self.received(relay, 1), ["queued"])

        # The relay dies while holding the server's poll; the messages after its restart come
        # through once each, in order.
        relay = self.kill_mid_poll(0, store)
        self.phone = phone.Phone(relay.base, "Pixel", seed=seed)
        for n in range(3):
            self.send("after %d" % n)
        self.assertEqual(self.received(relay, 3), ["after 0", "after 1", "after 2"])
        self.assertEqual(self.server_call(relay, "signal/poll", {})["messages"], [])

    def test_postgres_through_a_killed_relay_and_a_database_restart(self):
        if is_dev_relay(RELAY):
            self.skipTest("the development relay has no database")
        self.cluster = PostgresCluster()
        store = lambda tmp, index: ["-postgres", self.cluster.conninfo()]  # noqa: E731
        self.relays = start_relays(RELAY, self.tmp, 2, store)
        server_side, phone_side = self.relays
        self.pair(phone_side, server_side)

        # The server's relay dies while holding its poll; the phone's relay queues meanwhile.
        server_side = self.kill_mid_poll(0, store)
        for n in range(3):
            self.send("while away %d" % n)
        self.assertEqual(self.received(server_side, 3),
                         ["while away 0", "while away 1", "while away 2"])

        # The database restarts between messages; both relays reconnect by themselves.
        self.send("before restart")
        self.cluster.restart()
        self.send("after restart")
        self.assertEqual(self.received(server_side, 2), ["before restart", "after restart"])
        self.assertEqual(self.server_call(server_side, "signal/poll", {})["messages"], [])


if __name__ == "__main__":
    RELAY = os.path.abspath(sys.argv.pop(1))
    SERVER = os.path.abspath(sys.argv.pop(1))
    phone.allow_loopback()
    unittest.main()
