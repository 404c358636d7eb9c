#!/usr/bin/python3
"""A development relay for Lumaro Server.

It runs on the loopback interface and answers the four endpoints that the server calls
("pair/join", "unpair", "signal/poll", "signal/send") for real: every request envelope is
checked against the server's key, stale times and repeated nonces are refused, and pairings and
message queues are kept in memory. The phone side ("phone/register", "phone/poll",
"phone/send", "phone/unpair") takes the same signed envelopes, made with the phone's key, as the
production relay does; for tests it also takes plain unsigned requests that name the phone by
"app_key".

This program deliberately computes every hashed, MACed and signed byte string itself, with
Python's hashlib/hmac and PyNaCl, so that it checks the server's bytes with code that shares
nothing with the server.

Run it with Debian's interpreter, which has python3-nacl:

    /usr/bin/python3 tools/relay/relay.py --port 8787

The first line on standard output is "listening <base address>"; see README.md beside this file.
"""

import argparse
import base64
import binascii
import hashlib
import hmac
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import nacl.exceptions
import nacl.signing

LABEL = "lumaro-v1"
SERVER_ENDPOINTS = ("pair/join", "unpair", "signal/poll", "signal/send")
PHONE_ENDPOINTS = ("register", "send", "poll", "unpair")
MAX_BODY = 64 << 10
MAX_PAYLOAD = 48 << 10
MAX_SESSION = 128
MAX_NAME = 256
MAX_PHONE_WAIT = 15  # seconds a signed phone poll may be held; a longer wait counts as this
MAX_TEST_WAIT = 60  # the same for the unsigned shortcut of the tests
CODE_TTL = 600  # seconds a pairing code registered by a signed request stays valid
MAILBOX_MESSAGES = 64
MAILBOX_BYTES = 256 << 10
MESSAGE_TTL = 60  # seconds a message waits for its recipient


# --- values derived from a pairing code (what a phone computes) ---------------------------


def pair_lookup(code):
    return hashlib.sha256(("lumaro-v1/pair-lookup/" + code).encode()).hexdigest()


def pair_mac_key(code):
    return hashlib.sha256(("lumaro-v1/pair-mac/" + code).encode()).digest()


def hmac_b64(key, message):
    return base64.b64encode(hmac.new(key, message.encode(), hashlib.sha256).digest()).decode()


def app_mac(code, app_key, app_name):
    return hmac_b64(pair_mac_key(code), "app\n" + app_key + "\n" + app_name)


def server_mac(code, server_key, server_name):
    return hmac_b64(pair_mac_key(code), "server\n" + server_key + "\n" + server_name)


def turn_password(secret, username):
    """The TURN REST password that coturn's use-auth-secret checks."""
    return base64.b64encode(
        hmac.new(secret.encode(), username.encode(), hashlib.sha1).digest()).decode()


def ice_servers(stun, turn, secret, ttl, key, now=None):
    """The "ice_servers" answer member for the requester `key`, or None when there is none."""
    servers = []
    if stun:
        servers.append({"urls": list(stun)})
    if turn:
        username = "%d:%s" % (int(now if now is not None else time.time()) + ttl, key)
        servers.append({"urls": list(turn), "username": username,
                        "credential": turn_password(secret, username)})
    return servers or None


def server_id(server_key):
    return hashlib.sha256(base64.b64decode(server_key)).hexdigest()[:32]


def request_string(path, unix_time, nonce, body):
    digest = hashlib.sha256(body.encode()).hexdigest()
    return "%s\n%s\n%d\n%s\n%s" % (LABEL, path, unix_time, nonce, digest)


class RelayFailure(Exception):
    """An error answer: HTTP status, relay error code and message, and for 429 the seconds
    after which the request may be tried again."""

    def __init__(self, status, code, message, retry_after=None):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message
        self.retry_after = retry_after


def b64decode_strict(text):
    try:
        return base64.b64decode(text.encode("ascii"), validate=True)
    except (binascii.Error, UnicodeEncodeError, ValueError):
        return None


def text_member(obj, name, required=True, limit=None):
    value = obj.get(name)
    if value is None and not required:
        return None
    if not isinstance(value, str):
        raise RelayFailure(400, "bad_request", "missing or invalid %r" % name)
    if limit is not None and len(value.encode()) > limit:
        raise RelayFailure(400, "bad_request", "%r is longer than %d bytes" % (name, limit))
    return value


def is_lookup(text):
    return len(text) == 64 and all(c in "0123456789abcdef" for c in text)


ENVELOPE_MEMBERS = ("body", "key", "nonce", "sig", "time")


def is_envelope_attempt(obj):
    """A phone request that carries any member of the signed envelope claims a key and must be
    a whole, valid envelope; only a request with none of them is the unsigned shortcut."""
    return any(name in obj for name in ENVELOPE_MEMBERS)


# --- the relay's memory -----------------------------------------------------------------------


class RelayState:
    """Everything the relay remembers; one lock guards it all."""

    def __init__(self, window, hold, code_ttl=CODE_TTL, stun=(), turn=(), turn_secret="",
                 turn_ttl=86400):
        self.stun = list(stun)  # STUN URLs handed out
        self.turn = list(turn)  # TURN URLs handed out with credentials made from turn_secret
        self.turn_secret = turn_secret
        self.turn_ttl = turn_ttl  # seconds a TURN user name stays valid
        self.window = window  # seconds a request time may differ from now
        self.hold = hold  # seconds a server poll waits for a message
        self.code_ttl = code_ttl  # seconds a signed registration stays valid
        self.lock = threading.Condition()
        self.nonces = {}  # (key, nonce) -> time seen; guarded by lock
        self.registrations = {}  # lookup -> registration dict; guarded by lock
        self.pairings = {}  # (server key, app key) -> pairing dict; guarded by lock
        self.pairing_changes = {}  # app key -> count of pairings made or ended; guarded by lock
        self.server_queues = {}  # server key -> list of messages; guarded by lock
        self.app_queues = {}  # app key -> list of messages; guarded by lock
        self.calls = []  # every server call as received; guarded by lock

    def authenticate(self, path, raw):
        """Checks a signed request envelope, a server's or a phone's; returns (key, body
        object)."""
        try:
            env = json.loads(raw)
        except ValueError:
            raise RelayFailure(400, "bad_request", "the request is not JSON")
        if not isinstance(env, dict):
            raise RelayFailure(400, "bad_request", "the request is not a JSON object")
        return self.check_envelope(path, env)

    def check_envelope(self, path, env):
        body = text_member(env, "body")
        key = text_member(env, "key")
        nonce = text_member(env, "nonce")
        sig = text_member(env, "sig")
        when = env.get("time")
        if not isinstance(when, int) or isinstance(when, bool):
            raise RelayFailure(400, "bad_request", "missing or invalid 'time'")
        key_bytes = b64decode_strict(key)
        sig_bytes = b64decode_strict(sig)
        if key_bytes is None or len(key_bytes) != 32:
            raise RelayFailure(401, "bad_key", "the key is not an Ed25519 key")
        if sig_bytes is None or len(sig_bytes) != 64:
            raise RelayFailure(401, "bad_signature", "the request signature is malformed")
        try:
            nacl.signing.VerifyKey(key_bytes).verify(
                request_string(path, when, nonce, body).encode(), sig_bytes)
        except nacl.exceptions.BadSignatureError:
            raise RelayFailure(401, "bad_signature", "the request signature doesn't match")
        now = time.time()
        if abs(now - when) > self.window:
            raise RelayFailure(401, "stale", "the request time is too far from the relay's clock")
        with self.lock:
            for seen_key, seen in list(self.nonces.items()):
                if now - seen > 2 * self.window:
                    del self.nonces[seen_key]
            if (key, nonce) in self.nonces:
                raise RelayFailure(401, "replay", "this request was already received")
            self.nonces[(key, nonce)] = now
        try:
            body_obj = json.loads(body)
        except ValueError:
            raise RelayFailure(400, "bad_request", "the request body is not JSON")
        if not isinstance(body_obj, dict):
            raise RelayFailure(400, "bad_request", "the request body is not a JSON object")
        if path.startswith("phone/"):
            return key, body_obj
        with self.lock:
            self.calls.append({"path": path, "key": key, "body": body})
            self.lock.notify_all()
        return key, body_obj

    # Pairings and mailboxes; the callers hold the lock.

    def pair(self, pairing):
        self.pairings[(pairing["server_key"], pairing["app_key"])] = pairing
        self.pairing_changed(pairing["app_key"])

    def unpair(self, server_key, app_key):
        if self.pairings.pop((server_key, app_key), None) is not None:
            self.pairing_changed(app_key)

    def pairing_changed(self, app_key):
        self.pairing_changes[app_key] = self.pairing_changes.get(app_key, 0) + 1
        self.lock.notify_all()

    def deliver(self, queues, to, message):
        """Queues a message unless the recipient's mailbox is full. Expired messages are gone
        first, so they never count."""
        now = time.time()
        queue = [m for m in queues.get(to, []) if now - m["at"] <= MESSAGE_TTL]
        size = sum(len(m["payload"].encode()) + len(m["session"].encode()) for m in queue)
        incoming = len(message["payload"].encode()) + len(message["session"].encode())
        if len(queue) >= MAILBOX_MESSAGES or size + incoming > MAILBOX_BYTES:
            retry = max(1, int(MESSAGE_TTL - (now - queue[0]["at"])) + 1) if queue else 1
            queues[to] = queue
            raise RelayFailure(429, "mailbox_full",
                               "the recipient has too many messages waiting", retry_after=retry)
        queue.append(dict(message, at=now))
        queues[to] = queue
        self.lock.notify_all()

    def take_messages(self, queues, key, hold, woken=lambda: False):
        """Waits up to `hold` seconds for messages queued for `key` (or until `woken()`), then
        takes them all, leaving out those older than a minute."""
        deadline = time.time() + hold
        while not queues.get(key) and not woken():
            left = deadline - time.time()
            if left <= 0:
                break
            self.lock.wait(left)
        queued = queues.pop(key, [])
        now = time.time()
        return [{"from": m["from"], "session": m["session"], "payload": m["payload"],
                 "age": int(now - m["at"])} for m in queued if now - m["at"] <= MESSAGE_TTL]

    # Server side.

    def server_call(self, path, server_key, body):
        if path == "pair/join":
            return self.join(server_key, body)
        if path == "unpair":
            app_key = text_member(body, "app_key")
            with self.lock:
                self.unpair(server_key, app_key)
            return {"ok": True}
        if path == "signal/poll":
            return self.server_poll(server_key)
        if path == "signal/send":
            to_app = text_member(body, "to_app")
            session = text_member(body, "session", limit=MAX_SESSION)
            payload = text_member(body, "payload", limit=MAX_PAYLOAD)
            with self.lock:
                if (server_key, to_app) not in self.pairings:
                    raise RelayFailure(403, "not_paired", "that app isn't paired with this server")
                self.deliver(self.app_queues, to_app,
                             {"from": server_key, "session": session, "payload": payload})
            return {"ok": True}
        raise RelayFailure(404, "not_found", "unknown endpoint")

    def join(self, server_key, body):
        lookup = text_member(body, "lookup")
        name = text_member(body, "server_name", limit=MAX_NAME)
        mac = text_member(body, "server_mac")
        with self.lock:
            reg = self.registrations.get(lookup)
            if reg is None:
                raise RelayFailure(404, "unknown_code",
                                   "no phone shows this code; check it or make a new one")
            if reg["expires"] is not None:
                # A code a phone registered with a signed request: valid for a while, and
                # spent by the first join.
                del self.registrations[lookup]
                if time.time() > reg["expires"]:
                    raise RelayFailure(410, "expired_code",
                                       "this code has expired; make a new one on the phone")
            mac_ok = None
            if reg.get("code") is not None:
                mac_ok = hmac.compare_digest(mac, server_mac(reg["code"], server_key, name))
            self.pair({
                "server_key": server_key, "server_name": name, "server_mac": mac,
                "server_mac_ok": mac_ok, "app_key": reg["app_key"], "app_name": reg["app_name"],
                "paired_at": int(time.time()),
            })
            return {"ok": True, "server_id": server_id(server_key), "app_key": reg["app_key"],
                    "app_name": reg["app_name"], "app_mac": reg["app_mac"]}

    def with_ice(self, answer, key):
        """Adds the "ice_servers" member for `key` to an answer, when there are any."""
        servers = ice_servers(self.stun, self.turn, self.turn_secret, self.turn_ttl, key)
        if servers is not None:
            answer["ice_servers"] = servers
        return answer

    def server_poll(self, server_key):
        with self.lock:
            messages = self.take_messages(self.server_queues, server_key, self.hold)
            apps = [a for (s, a) in self.pairings if s == server_key]
        return self.with_ice({"ok": True, "messages": messages, "paired_apps": apps}, server_key)

    # Phone side, signed: the envelope's key is the app key.

    def signed_phone_call(self, name, app_key, body):
        if name == "register":
            lookup = text_member(body, "lookup")
            app_name = text_member(body, "app_name", limit=MAX_NAME)
            mac = text_member(body, "app_mac")
            if not is_lookup(lookup):
                raise RelayFailure(400, "bad_request", "'lookup' is not 64 lowercase hex digits")
            now = time.time()
            with self.lock:
                held = self.registrations.get(lookup)
                if (held is not None and held["app_key"] != app_key and
                        (held["expires"] is None or now <= held["expires"])):
                    raise RelayFailure(409, "code_taken", "another phone shows this code")
                self.registrations[lookup] = {"app_key": app_key, "app_name": app_name,
                                              "app_mac": mac, "code": None,
                                              "expires": now + self.code_ttl}
            return self.with_ice({"ok": True, "expires_in": self.code_ttl}, app_key)
        if name == "poll":
            wait = body.get("wait", 0)
            if (not isinstance(wait, (int, float)) or isinstance(wait, bool) or wait < 0):
                raise RelayFailure(400, "bad_request", "'wait' must be a number of seconds")
            with self.lock:
                changes = self.pairing_changes.get(app_key, 0)
                messages = self.take_messages(
                    self.app_queues, app_key, min(float(wait), MAX_PHONE_WAIT),
                    lambda: self.pairing_changes.get(app_key, 0) != changes)
                servers = [{"server_key": p["server_key"], "server_id": server_id(s),
                            "server_name": p["server_name"], "server_mac": p["server_mac"],
                            "paired_at": p["paired_at"]}
                           for (s, a), p in self.pairings.items() if a == app_key]
            return self.with_ice({"ok": True, "messages": messages, "servers": servers}, app_key)
        if name == "send":
            server_key = text_member(body, "server_key")
            session = text_member(body, "session", limit=MAX_SESSION)
            payload = text_member(body, "payload", limit=MAX_PAYLOAD)
            self.phone_send(app_key, server_key, session, payload)
            return {"ok": True}
        if name == "unpair":
            server_key = text_member(body, "server_key")
            with self.lock:
                self.unpair(server_key, app_key)
            return {"ok": True}
        raise RelayFailure(404, "not_found", "unknown endpoint")

    def phone_send(self, app_key, server_key, session, payload):
        with self.lock:
            if (server_key, app_key) not in self.pairings:
                raise RelayFailure(403, "not_paired", "this app isn't paired with that server")
            self.deliver(self.server_queues, server_key,
                         {"from": app_key, "session": session, "payload": payload})

    # Phone side, the unsigned shortcut of the tests: the body names the phone by "app_key".

    def phone_call(self, name, body):
        app_key = text_member(body, "app_key")
        if name == "register":
            return self.register(app_key, body)
        if name == "send":
            session = text_member(body, "session", limit=MAX_SESSION)
            payload = text_member(body, "payload", limit=MAX_PAYLOAD)
            server_key = text_member(body, "server_key", required=False)
            if server_key is None:
                with self.lock:
                    paired = [s for (s, a) in self.pairings if a == app_key]
                if len(paired) != 1:
                    raise RelayFailure(400, "bad_request", "name the server with 'server_key'")
                server_key = paired[0]
            self.phone_send(app_key, server_key, session, payload)
            return {"ok": True, "server_key": server_key}
        if name == "poll":
            wait = body.get("wait", 0)
            if not isinstance(wait, (int, float)) or isinstance(wait, bool):
                raise RelayFailure(400, "bad_request", "invalid 'wait'")
            with self.lock:
                messages = self.take_messages(self.app_queues, app_key,
                                              min(float(wait), MAX_TEST_WAIT))
                servers = [dict(p, server_id=server_id(p["server_key"]))
                           for (s, a), p in self.pairings.items() if a == app_key]
            return self.with_ice({"ok": True, "messages": messages, "servers": servers}, app_key)
        if name == "unpair":
            server_key = text_member(body, "server_key")
            with self.lock:
                self.unpair(server_key, app_key)
            return {"ok": True}
        raise RelayFailure(404, "not_found", "unknown endpoint")

    def register(self, app_key, body):
        app_name = text_member(body, "app_name", limit=MAX_NAME)
        code = text_member(body, "code", required=False)
        lookup = text_member(body, "lookup", required=False)
        mac = text_member(body, "app_mac", required=False)
        if code is not None:
            # The relay derives the phone's values from the code and can then tell whether the
            # server's MAC was right. A real phone sends only the lookup value and its MAC.
            lookup = lookup if lookup is not None else pair_lookup(code)
            if mac is None:
                mac_name = text_member(body, "mac_name", required=False)
                mac = app_mac(code, app_key, app_name if mac_name is None else mac_name)
        if lookup is None or mac is None:
            raise RelayFailure(400, "bad_request", "give 'lookup' and 'app_mac', or 'code'")
        with self.lock:
            # Never expires and is not spent by a join, so tests may join one code again.
            self.registrations[lookup] = {"app_key": app_key, "app_name": app_name,
                                          "app_mac": mac, "code": code, "expires": None}
        return {"ok": True, "lookup": lookup}

    # Inspection for tests.

    def debug_call(self, name, body):
        with self.lock:
            if name == "calls":
                wait_for = body.get("min_count", 0)
                deadline = time.time() + min(float(body.get("wait", 0)), 30.0)
                while len(self.calls) < wait_for and time.time() < deadline:
                    self.lock.wait(max(0.0, deadline - time.time()))
                return {"ok": True, "calls": list(self.calls)}
            if name == "pair":
                server_key = text_member(body, "server_key")
                app_key = text_member(body, "app_key")
                self.pair({
                    "server_key": server_key, "server_name": "", "server_mac": "",
                    "server_mac_ok": None, "app_key": app_key,
                    "app_name": body.get("app_name", ""), "paired_at": int(time.time())})
                return {"ok": True}
            if name == "pairings":
                return {"ok": True, "pairings": list(self.pairings.values())}
        raise RelayFailure(404, "not_found", "unknown endpoint")


# --- HTTP ---------------------------------------------------------------------------------------


def route(url_path):
    """Splits a request path into (side, endpoint) by its ending; any prefix is accepted."""
    path = url_path.split("?", 1)[0].rstrip("/")
    for endpoint in SERVER_ENDPOINTS:
        if path.endswith("/" + endpoint + ".php"):
            return "server", endpoint
    for side in ("phone", "debug"):
        marker = "/" + side + "/"
        at = path.rfind(marker)
        if at >= 0:
            name = path[at + len(marker):]
            if name.endswith(".php"):
                name = name[:-4]
            return side, name
    return None, None


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that give up early (a cancelled or cut-off request) reset the connection;
        # that is routine here, not worth a traceback.
        pass


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "LumaroDevRelay/1"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("relay: " + (fmt % args) + "\n")

    def answer(self, status, obj, headers=()):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path.split("?", 1)[0].rstrip("/").endswith("/health"):
            self.answer(200, {"ok": True})
            return
        self.answer(405, {"ok": False, "error": "method", "message": "use POST"})

    def do_POST(self):
        state = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            # Read what a client sends in one go before answering: closing on unread bytes
            # resets the connection, and the client may then never see the answer.
            if length <= 16 * MAX_BODY:
                self.rfile.read(length)
            self.answer(413, {"ok": False, "error": "too_big",
                              "message": "the request is larger than %d bytes" % MAX_BODY})
            self.close_connection = True
            return
        raw = self.rfile.read(length).decode("utf-8", errors="replace")
        side, name = route(self.path)
        try:
            if side == "server":
                server_key, body = state.authenticate(name, raw)
                result = state.server_call(name, server_key, body)
            elif side in ("phone", "debug"):
                try:
                    body = json.loads(raw) if raw.strip() else {}
                except ValueError:
                    raise RelayFailure(400, "bad_request", "the request is not JSON")
                if not isinstance(body, dict):
                    raise RelayFailure(400, "bad_request", "the request is not a JSON object")
                if side == "phone" and name not in PHONE_ENDPOINTS:
                    raise RelayFailure(404, "not_found", "unknown endpoint")
                if side == "phone" and is_envelope_attempt(body):
                    app_key, signed_body = state.check_envelope("phone/" + name, body)
                    result = state.signed_phone_call(name, app_key, signed_body)
                elif side == "phone":
                    result = state.phone_call(name, body)
                else:
                    result = state.debug_call(name, body)
            else:
                raise RelayFailure(404, "not_found", "unknown endpoint")
            self.answer(200, result)
        except RelayFailure as failure:
            headers = ()
            if failure.retry_after is not None:
                headers = (("Retry-After", str(failure.retry_after)),)
            self.answer(failure.status,
                        {"ok": False, "error": failure.code, "message": failure.message}, headers)


def main():
    parser = argparse.ArgumentParser(description="Lumaro development relay (loopback only)")
    parser.add_argument("--port", type=int, default=8787, help="port; 0 picks a free one")
    parser.add_argument("--hold", type=float, default=0.0,
                        help="seconds a server poll waits for a message (keep below 20)")
    parser.add_argument("--window", type=int, default=300,
                        help="seconds a request time may differ from the relay's clock")
    parser.add_argument("--code-ttl", type=int, default=CODE_TTL,
                        help="seconds a code registered by a signed phone request stays valid")
    parser.add_argument("--verbose", action="store_true", help="log every request")
    parser.add_argument("--stun", action="append", default=[],
                        help="a STUN URL handed to servers and phones (may be repeated)")
    parser.add_argument("--turn", action="append", default=[],
                        help="a TURN URL handed out with credentials (may be repeated)")
    parser.add_argument("--turn-secret-file",
                        help="file with the secret shared with the TURN server")
    parser.add_argument("--turn-ttl", type=int, default=86400,
                        help="seconds a TURN user name stays valid")
    args = parser.parse_args()
    secret = ""
    if args.turn:
        if not args.turn_secret_file:
            parser.error("--turn needs --turn-secret-file")
        with open(args.turn_secret_file, encoding="utf-8") as f:
            secret = f.read().rstrip("\r\n \t")

    httpd = QuietServer(("127.0.0.1", args.port), Handler)
    httpd.daemon_threads = True
    httpd.state = RelayState(args.window, args.hold, args.code_ttl, args.stun, args.turn, secret,
                             args.turn_ttl)
    httpd.verbose = args.verbose
    port = httpd.server_address[1]
    print("listening http://127.0.0.1:%d/lumaro/api" % port, flush=True)
    try:
        httpd.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
