#!/usr/bin/python3
"""Checks of the development relay's own rules: signatures, stale times, repeated nonces, and
the phone side. Run with /usr/bin/python3 tools/relay/test_relay.py."""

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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relay  # noqa: E402

CODE = "5R8W3KDCHN6V2J9E"


class DevRelayTest(unittest.TestCase):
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

    def post(self, path, obj):
        request = urllib.request.Request(self.base + "/" + path, data=json.dumps(obj).encode(),
                                         method="POST")
        try:
            with urllib.request.urlopen(request) as answer:
                return answer.status, json.loads(answer.read())
        except urllib.error.HTTPError as failure:
            return failure.code, json.loads(failure.read())

    def call(self, path, body, when=None, nonce=None, signer=None, key=None):
        body_text = json.dumps(body)
        when = int(time.time()) if when is None else when
        nonce = nonce or secrets.token_urlsafe(24)
        signer = signer or self.server
        text = relay.request_string(path, when, nonce, body_text).encode()
        sig = base64.b64encode(signer.sign(text).signature).decode()
        envelope = {"body": body_text, "key": key or self.server_key, "nonce": nonce,
                    "sig": sig, "time": when}
        return self.post(path + ".php", envelope)

    def test_requests_must_be_signed_fresh_and_new(self):
        self.assertEqual(self.call("signal/poll", {})[0], 200)
        other = nacl.signing.SigningKey.generate()
        cases = [
            ("another key's signature", dict(signer=other), 401, "bad_signature"),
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


if __name__ == "__main__":
    unittest.main()
