#!/usr/bin/python3
"""Checks of the development relay's own rules: signatures, stale times, repeated nonces, the
signed phone side with its codes, mailboxes and limits, and the relay side of tools/phone.
Run with /usr/bin/python3 tools/relay/test_relay.py."""

import base64
import json
import os
import secrets
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request

import nacl.signing

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "phone"))
import phone  # noqa: E402
import relay  # noqa: E402

CODE = "5R8W3KDCHN6V2J9E"


class RelayFixture(unittest.TestCase):
    """A relay in this process on a free port, and a server's key."""

    def setUp(self):
        self.httpd = relay.QuietServer(("127.0.0.1", 0), relay.Handler)
        self.httpd.state = relay.RelayState(window=300, hold=0)
        self.httpd.verbose = False
        self.base = "http://127.0.0.1:%d/lumaro/api" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.server = nacl.signing.SigningKey.generate()
        self.server_key = base64.b64encode(bytes(self.server.verify_key)).decode()

    def tearDown(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def post(self, path, obj, raw=None):
        data = raw if raw is not None else json.dumps(obj).encode()
        request = urllib.request.Request(self.base + "/" + path, data=data, method="POST")
        try:
            with urllib.request.urlopen(request) as answer:
                return answer.status, json.loads(answer.read())
        except urllib.error.HTTPError as failure:
            self.last_headers = failure.headers
            return failure.code, json.loads(failure.read())

    def envelope(self, path, body, when=None, nonce=None, signer=None, key=None,
                 signed_path=None):
        body_text = body if isinstance(body, str) else json.dumps(body)
        when = int(time.time()) if when is None else when
        nonce = nonce or secrets.token_urlsafe(24)
        signer = signer or self.server
        text = relay.request_string(signed_path or path, when, nonce, body_text).encode()
        sig = base64.b64encode(signer.sign(text).signature).decode()
        key = key or base64.b64encode(bytes(signer.verify_key)).decode()
        return {"body": body_text, "key": key, "nonce": nonce, "sig": sig, "time": when}

    def call(self, path, body, **options):
        """A server request, signed by the server unless `signer` says otherwise."""
        return self.post(path + ".php", self.envelope(path, body, **options))

    def phone_call(self, signer, endpoint, body, **options):
        """A signed phone request to phone/<endpoint>."""
        path = "phone/" + endpoint
        return self.post(path, self.envelope(path, body, signer=signer, **options))



class DevRelayTest(RelayFixture):
    def test_requests_must_be_signed_fresh_and_new(self):
        self.assertEqual(self.call("signal/poll", {})[0], 200)
        other = nacl.signing.SigningKey.generate()
        cases = [
            ("another key's signature", dict(signer=other, key=self.server_key), 401,
             "bad_signature"),
            ("a stale time", dict(when=int(time.time()) - 301), 401, "stale"),
            ("a time in the future", dict(when=int(time.time()) + 301), 401, "stale"),
            ("a short key", dict(key=base64.b64encode(b"x" * 31).decode()), 401, "bad_key"),
        ]
        for what, options, status, code in cases:
            with self.subTest(what):
                got_status, answer = self.call("signal/poll", {}, **options)
                self.assertEqual((got_status, answer["ok"], answer["error"]),
                                 (status, False, code))
        nonce = "n" * 32
        self.assertEqual(self.call("signal/poll", {}, nonce=nonce)[0], 200)
        status, answer = self.call("signal/poll", {}, nonce=nonce)
        self.assertEqual((status, answer["error"]), (401, "replay"))

    def test_pairing_and_messages_both_ways(self):
        app_key = base64.b64encode(b"a" * 32).decode()
        status, _ = self.post("phone/register",
                              {"app_key": app_key, "app_name": "Anna", "code": CODE})
        self.assertEqual(status, 200)
        mac = relay.server_mac(CODE, self.server_key, "Den")
        status, joined = self.call("pair/join", {"lookup": relay.pair_lookup(CODE),
                                                 "server_mac": mac, "server_name": "Den"})
        self.assertEqual(status, 200)
        self.assertEqual(joined["app_mac"], relay.app_mac(CODE, app_key, "Anna"))
        self.assertEqual(joined["server_id"], relay.server_id(self.server_key))

        self.post("phone/send", {"app_key": app_key, "session": "s", "payload": "hi"})
        _, polled = self.call("signal/poll", {})
        self.assertEqual([m["payload"] for m in polled["messages"]], ["hi"])
        self.assertEqual(polled["paired_apps"], [app_key])
        self.assertEqual(self.call("signal/send", {"payload": "yo", "session": "s",
                                                   "to_app": app_key})[0], 200)
        _, read = self.post("phone/poll", {"app_key": app_key})
        self.assertEqual([m["payload"] for m in read["messages"]], ["yo"])
        self.assertIs(read["servers"][0]["server_mac_ok"], True)

        self.assertEqual(self.call("unpair", {"app_key": app_key})[0], 200)
        _, polled = self.call("signal/poll", {})
        self.assertEqual(polled["paired_apps"], [])
        status, answer = self.post("phone/send",
                                   {"app_key": app_key, "session": "s", "payload": "hi",
                                    "server_key": self.server_key})
        self.assertEqual((status, answer["error"]), (403, "not_paired"))

    def test_unknown_code(self):
        status, answer = self.call("pair/join", {"lookup": "0" * 64, "server_mac": "",
                                                 "server_name": "Den"})
        self.assertEqual((status, answer["error"]), (404, "unknown_code"))


def key_text(signer):
    return base64.b64encode(bytes(signer.verify_key)).decode()


class SignedPhoneSideTest(RelayFixture):
    """The phone side as the production relay has it: signed envelopes with the phone's key."""

    def setUp(self):
        super().setUp()
        self.phone = nacl.signing.SigningKey.generate()
        self.app_key = key_text(self.phone)

    def register(self, signer=None, code=CODE, name="Anna"):
        signer = signer or self.phone
        return self.phone_call(signer, "register", {
            "lookup": relay.pair_lookup(code), "app_name": name,
            "app_mac": relay.app_mac(code, key_text(signer), name)})

    def join(self, server=None, code=CODE, name="Den"):
        server = server or self.server
        return self.call("pair/join", {
            "lookup": relay.pair_lookup(code), "server_name": name,
            "server_mac": relay.server_mac(code, key_text(server), name)}, signer=server)

    def test_signed_requests_are_checked_like_the_servers(self):
        self.assertEqual(self.phone_call(self.phone, "poll", {})[0], 200)
        other = nacl.signing.SigningKey.generate()
        now = int(time.time())
        unsigned = self.envelope("phone/poll", {}, signer=self.phone)
        del unsigned["sig"]
        tampered = self.envelope("phone/poll", {"wait": 0}, signer=self.phone)
        tampered["body"] = json.dumps({"wait": 1})
        cases = [  # what, envelope -> status, error
            ("another key's signature", self.envelope("phone/poll", {}, signer=other,
                                                      key=self.app_key), 401, "bad_signature"),
            ("signed for another path", self.envelope("phone/poll", {}, signer=self.phone,
                                                      signed_path="phone/send"),
             401, "bad_signature"),
            ("a body changed after signing", tampered, 401, "bad_signature"),
            ("a stale time", self.envelope("phone/poll", {}, signer=self.phone, when=now - 301),
             401, "stale"),
            ("a time in the future",
             self.envelope("phone/poll", {}, signer=self.phone, when=now + 301), 401, "stale"),
            ("a key that is no key", self.envelope("phone/poll", {}, signer=self.phone,
                                                   key=base64.b64encode(b"k" * 31).decode()),
             401, "bad_key"),
            ("a claimed key without signature", unsigned, 400, "bad_request"),
            ("a body that is not an object", self.envelope("phone/poll", "[]", signer=self.phone),
             400, "bad_request"),
        ]
        for what, envelope, status, code in cases:
            with self.subTest(what):
                got_status, answer = self.post("phone/poll", envelope)
                self.assertEqual((got_status, answer["ok"], answer["error"]),
                                 (status, False, code))
                self.assertTrue(answer["message"])
        replayed = self.envelope("phone/poll", {}, signer=self.phone)
        self.assertEqual(self.post("phone/poll.php", replayed)[0], 200)
        status, answer = self.post("phone/poll", replayed)
        self.assertEqual((status, answer["error"]), (401, "replay"))

    def test_a_code_pairs_once_and_both_sides_talk(self):
        status, answer = self.register()
        self.assertEqual((status, answer), (200, {"ok": True, "expires_in": 600}))
        intruder = nacl.signing.SigningKey.generate()
        status, answer = self.register(signer=intruder, name="Mallory")
        self.assertEqual((status, answer["error"]), (409, "code_taken"))
        self.assertEqual(self.register(name="Anna")[0], 200)  # the holder may register it again

        status, joined = self.join()
        self.assertEqual(status, 200)
        self.assertEqual((joined["app_key"], joined["app_name"], joined["app_mac"]),
                         (self.app_key, "Anna", relay.app_mac(CODE, self.app_key, "Anna")))
        other_server = nacl.signing.SigningKey.generate()
        status, answer = self.join(server=other_server)
        self.assertEqual((status, answer["error"]), (404, "unknown_code"))

        _, polled = self.phone_call(self.phone, "poll", {"wait": 0})
        self.assertEqual(polled["messages"], [])
        [server] = polled["servers"]
        self.assertEqual(sorted(server), ["paired_at", "server_id", "server_key", "server_mac",
                                          "server_name"])
        self.assertEqual((server["server_key"], server["server_name"], server["server_mac"]),
                         (self.server_key, "Den", relay.server_mac(CODE, self.server_key, "Den")))
        self.assertEqual(server["server_id"], relay.server_id(self.server_key))
        self.assertLessEqual(abs(server["paired_at"] - time.time()), 5)

        send = {"server_key": self.server_key, "session": "s1", "payload": "offer"}
        self.assertEqual(self.phone_call(self.phone, "send", send), (200, {"ok": True}))
        status, answer = self.phone_call(self.phone, "send", dict(send, server_key=key_text(
            other_server)))
        self.assertEqual((status, answer["error"]), (403, "not_paired"))
        _, polled = self.call("signal/poll", {})
        self.assertEqual([(m["from"], m["session"], m["payload"]) for m in polled["messages"]],
                         [(self.app_key, "s1", "offer")])
        self.assertEqual(self.call("signal/send", {"payload": "answer", "session": "s1",
                                                   "to_app": self.app_key})[0], 200)
        _, polled = self.phone_call(self.phone, "poll", {"wait": 0})
        self.assertEqual([(m["from"], m["payload"]) for m in polled["messages"]],
                         [(self.server_key, "answer")])
        _, polled = self.phone_call(self.phone, "poll", {"wait": 0})
        self.assertEqual(polled["messages"], [], "a message is handed out once")

        self.assertEqual(self.phone_call(self.phone, "unpair", {"server_key": self.server_key}),
                         (200, {"ok": True}))
        self.assertEqual(self.call("signal/poll", {})[1]["paired_apps"], [])
        self.assertEqual(self.phone_call(self.phone, "send", send)[0], 403)

    def test_an_expired_code_is_refused_and_free_for_another_phone(self):
        self.assertEqual(self.register()[0], 200)
        with self.httpd.state.lock:
            self.httpd.state.registrations[relay.pair_lookup(CODE)]["expires"] = time.time() - 1
        other = nacl.signing.SigningKey.generate()
        self.assertEqual(self.register(signer=other)[0], 200)
        with self.httpd.state.lock:
            self.httpd.state.registrations[relay.pair_lookup(CODE)]["expires"] = time.time() - 1
        status, answer = self.join()
        self.assertEqual((status, answer["error"]), (410, "expired_code"))
        self.assertEqual(self.join()[1]["error"], "unknown_code")

    def test_a_held_poll_answers_when_a_pairing_is_made_or_ended(self):
        self.assertEqual(self.register()[0], 200)
        for change in (self.join, lambda: self.call("unpair", {"app_key": self.app_key})):
            result = {}

            def hold():
                started = time.monotonic()
                result["answer"] = self.phone_call(self.phone, "poll", {"wait": 10})[1]
                result["took"] = time.monotonic() - started

            poller = threading.Thread(target=hold)
            poller.start()
            time.sleep(0.3)
            self.assertEqual(change()[0], 200)
            poller.join(15)
            self.assertLess(result["took"], 5)
            self.assertEqual(len(result["answer"]["servers"]), 1 if change == self.join else 0)

    def test_limits(self):
        self.assertEqual(self.register()[0], 200)
        self.assertEqual(self.join()[0], 200)
        send = {"server_key": self.server_key, "session": "s", "payload": "p"}
        huge = self.envelope("phone/send", dict(send, payload="x" * (64 << 10)),
                             signer=self.phone)
        cases = [  # what, endpoint, body -> status, error
            ("a payload over 48 KiB", "send", dict(send, payload="x" * ((48 << 10) + 1)),
             400, "bad_request"),
            ("a session over 128 bytes", "send", dict(send, session="é" * 65),
             400, "bad_request"),
            ("a name over 256 bytes", "register",
             {"lookup": "0" * 64, "app_name": "n" * 257, "app_mac": ""}, 400, "bad_request"),
            ("a lookup that is not hex", "register",
             {"lookup": "Z" * 64, "app_name": "n", "app_mac": ""}, 400, "bad_request"),
            ("a negative wait", "poll", {"wait": -1}, 400, "bad_request"),
            ("a wait that is no number", "poll", {"wait": "5"}, 400, "bad_request"),
        ]
        for what, endpoint, body, status, code in cases:
            with self.subTest(what):
                got_status, answer = self.phone_call(self.phone, endpoint, body)
                self.assertEqual((got_status, answer["error"]), (status, code))
        status, answer = self.post("phone/send", huge)
        self.assertEqual((status, answer["error"]), (413, "too_big"))
        # A wait over the longest hold is held for the longest hold (here made 1 second).
        longest, relay.MAX_PHONE_WAIT = relay.MAX_PHONE_WAIT, 1
        try:
            started = time.monotonic()
            self.assertEqual(self.phone_call(self.phone, "poll", {"wait": 4})[0], 200)
            self.assertLess(time.monotonic() - started, 3)
        finally:
            relay.MAX_PHONE_WAIT = longest

        # A mailbox holds 64 messages; the next waits until the recipient took some.
        for i in range(64):
            self.assertEqual(self.phone_call(self.phone, "send", dict(send, session=str(i)))[0],
                             200)
        status, answer = self.phone_call(self.phone, "send", send)
        self.assertEqual((status, answer["error"]), (429, "mailbox_full"))
        self.assertTrue(1 <= int(self.last_headers["Retry-After"]) <= 61)
        self.assertEqual(len(self.call("signal/poll", {})[1]["messages"]), 64)
        self.assertEqual(self.phone_call(self.phone, "send", send)[0], 200)
        # ...and so does one that would pass 256 KiB.
        self.call("signal/poll", {})
        for i in range(5):
            self.phone_call(self.phone, "send", dict(send, payload="y" * (48 << 10)))
        status, answer = self.phone_call(self.phone, "send", dict(send, payload="y" * (20 << 10)))
        self.assertEqual((status, answer["error"]), (429, "mailbox_full"))

    def test_health_and_other_methods(self):
        root = self.base.rsplit("/", 1)[0]
        with urllib.request.urlopen(root + "/health") as answer:
            self.assertEqual(json.loads(answer.read()), {"ok": True})
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(self.base + "/phone/poll")
        self.assertEqual(refused.exception.code, 405)


class PhoneSimulatorTest(RelayFixture):
    """tools/phone's relay side: what it registers, and how it checks the server that joins."""

    def join_as_server(self, code, mac_name="Den"):
        """The server joins `code` with a MAC over `mac_name` and the name "Den"."""
        return self.call("pair/join", {
            "lookup": relay.pair_lookup(code), "server_name": "Den",
            "server_mac": relay.server_mac(code, self.server_key, mac_name)})

    def test_pairing_checks_the_mac_on_both_sides(self):
        cases = [  # what, register options, server's MAC name -> app MAC made over, MAC ok
            ("both right", {}, "Den", "Anna", True),
            ("a wrong server MAC", {}, "Someone", "Anna", False),
            ("an app MAC over another name", {"mac_name": "Eve"}, "Den", "Eve", True),
        ]
        for what, options, mac_name, app_mac_name, server_ok in cases:
            with self.subTest(what):
                code = phone.new_code()
                p = phone.Phone(self.base, "Anna")
                registered = p.register(phone.dashed(code).lower(), **options)
                self.assertEqual((registered.status, dict(registered)),
                                 (200, {"ok": True, "expires_in": 600}))
                status, joined = self.join_as_server(code, mac_name)
                self.assertEqual(status, 200)
                self.assertEqual(joined["app_key"], p.app_key)
                self.assertEqual(joined["app_mac"], relay.app_mac(code, p.app_key, app_mac_name))
                if server_ok:
                    server = p.wait_paired(10)
                    self.assertEqual((server["server_key"], server["server_name"]),
                                     (self.server_key, "Den"))
                else:
                    with self.assertRaises(phone.WrongServerMac):
                        p.wait_paired(10)
                paired = self.call("signal/poll", {})[1]["paired_apps"]
                self.assertEqual(p.app_key in paired, server_ok)

    def test_a_deliberately_wrong_mac_is_sent_as_given(self):
        p = phone.Phone(self.base, "Anna")
        self.assertEqual(p.register(CODE, mac="AAAA").status, 200)
        self.assertEqual(self.join_as_server(CODE)[1]["app_mac"], "AAAA")

    def test_waiting_for_a_join_that_never_comes_ends(self):
        p = phone.Phone(self.base, "Anna")
        p.register(CODE)
        started = time.monotonic()
        with self.assertRaises(TimeoutError):
            p.wait_paired(1.5)
        self.assertLess(time.monotonic() - started, 5)


if __name__ == "__main__":
    unittest.main()
