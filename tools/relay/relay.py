#!/usr/bin/python3
"""A development relay for Lumaro Server.

It runs on the loopback interface and answers the four endpoints that the server calls
("pair/join", "unpair", "signal/poll", "signal/send") for real: every request envelope is
checked against the server's key, stale times and repeated nonces are refused, and pairings and
message queues are kept in memory. A small phone side lets a phone simulator (or a test)
register a pairing code, send messages to a server and read the server's replies.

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
MAX_BODY = 1 << 20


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


def server_id(server_key):
    return hashlib.sha256(base64.b64decode(server_key)).hexdigest()[:32]


def request_string(path, unix_time, nonce, body):
    digest = hashlib.sha256(body.encode()).hexdigest()
    return "%s\n%s\n%d\n%s\n%s" % (LABEL, path, unix_time, nonce, digest)


class RelayFailure(Exception):
    """An error answer: HTTP status, relay error code and message."""

    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


def b64decode_strict(text):
    try:
        return base64.b64decode(text.encode("ascii"), validate=True)
    except (binascii.Error, UnicodeEncodeError, ValueError):
        return None


def text_member(obj, name, required=True):
    value = obj.get(name)
    if value is None and not required:
        return None
    if not isinstance(value, str):
        raise RelayFailure(400, "bad_request", "missing or invalid %r" % name)
    return value


# --- the relay's memory -----------------------------------------------------------------------


class RelayState:
    """Everything the relay remembers; one lock guards it all."""

    def __init__(self, window, hold):
        self.window = window  # seconds a request time may differ from now
        self.hold = hold  # seconds a server poll waits for a message
        self.lock = threading.Condition()
        self.nonces = {}  # (server key, nonce) -> time seen; guarded by lock
        self.registrations = {}  # lookup -> registration dict; guarded by lock
        self.pairings = {}  # (server key, app key) -> pairing dict; guarded by lock
        self.server_queues = {}  # server key -> list of messages; guarded by lock
        self.app_queues = {}  # app key -> list of messages; guarded by lock
        self.calls = []  # every server call as received; guarded by lock

    # Server side.

    def authenticate(self, path, raw):
        """Checks a server's request envelope; returns (server key, body object)."""
        try:
            env = json.loads(raw)
        except ValueError:
            raise RelayFailure(400, "bad_request", "the request is not JSON")
        if not isinstance(env, dict):
            raise RelayFailure(400, "bad_request", "the request is not a JSON object")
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
            raise RelayFailure(401, "bad_key", "the server key is not an Ed25519 key")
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
        with self.lock:
            self.calls.append({"path": path, "key": key, "body": body})
            self.lock.notify_all()
        return key, body_obj

    def server_call(self, path, server_key, body):
        if path == "pair/join":
            return self.join(server_key, body)
        if path == "unpair":
            app_key = text_member(body, "app_key")
            with self.lock:
                self.pairings.pop((server_key, app_key), None)
            return {"ok": True}
        if path == "signal/poll":
            return self.server_poll(server_key)
        if path == "signal/send":
            to_app = text_member(body, "to_app")
            session = text_member(body, "session")
            payload = text_member(body, "payload")
            with self.lock:
                if (server_key, to_app) not in self.pairings:
                    raise RelayFailure(403, "not_paired", "that app isn't paired with this server")
                self.app_queues.setdefault(to_app, []).append(
                    {"from": server_key, "session": session, "payload": payload,
                     "at": time.time()})
                self.lock.notify_all()
            return {"ok": True}
        raise RelayFailure(404, "not_found", "unknown endpoint")

    def join(self, server_key, body):
        lookup = text_member(body, "lookup")
        name = text_member(body, "server_name")
        mac = text_member(body, "server_mac")
        with self.lock:
            reg = self.registrations.get(lookup)
            if reg is None:
                raise RelayFailure(404, "unknown_code",
                                   "no phone shows this code; check it or make a new one")
            mac_ok = None
            if reg.get("code") is not None:
                mac_ok = hmac.compare_digest(mac, server_mac(reg["code"], server_key, name))
            self.pairings[(server_key, reg["app_key"])] = {
                "server_key": server_key, "server_name": name, "server_mac": mac,
                "server_mac_ok": mac_ok, "app_key": reg["app_key"], "app_name": reg["app_name"],
            }
            return {"ok": True, "server_id": server_id(server_key), "app_key": reg["app_key"],
                    "app_name": reg["app_name"], "app_mac": reg["app_mac"]}

    def take_messages(self, queues, key, hold):
        """Waits up to `hold` seconds for messages queued for `key`, then takes them all.
        The caller holds the lock."""
        deadline = time.time() + hold
        while not queues.get(key):
            left = deadline - time.time()
            if left <= 0:
                break
            self.lock.wait(left)
        queued = queues.pop(key, [])
        now = time.time()
        return [{"from": m["from"], "session": m["session"], "payload": m["payload"],
                 "age": int(now - m["at"])} for m in queued]

    def server_poll(self, server_key):
        with self.lock:
            messages = self.take_messages(self.server_queues, server_key, self.hold)
            apps = [a for (s, a) in self.pairings if s == server_key]
        return {"ok": True, "messages": messages, "paired_apps": apps}

    # Phone side.

    def phone_call(self, name, body):
        app_key = text_member(body, "app_key")
        if name == "register":
            return self.register(app_key, body)
        if name == "send":
            session = text_member(body, "session")
            payload = text_member(body, "payload")
            server_key = text_member(body, "server_key", required=False)
            with self.lock:
                paired = [s for (s, a) in self.pairings if a == app_key]
                if server_key is None and len(paired) == 1:
                    server_key = paired[0]
                if server_key is None:
                    raise RelayFailure(400, "bad_request", "name the server with 'server_key'")
                if server_key not in paired:
                    raise RelayFailure(403, "not_paired", "this app isn't paired with that server")
                self.server_queues.setdefault(server_key, []).append(
                    {"from": app_key, "session": session, "payload": payload, "at": time.time()})
                self.lock.notify_all()
            return {"ok": True, "server_key": server_key}
        if name == "poll":
            wait = body.get("wait", 0)
            if not isinstance(wait, (int, float)) or isinstance(wait, bool):
                raise RelayFailure(400, "bad_request", "invalid 'wait'")
            with self.lock:
                messages = self.take_messages(self.app_queues, app_key, min(float(wait), 60.0))
                servers = [dict(p, server_id=server_id(p["server_key"]))
                           for (s, a), p in self.pairings.items() if a == app_key]
            return {"ok": True, "messages": messages, "servers": servers}
        if name == "unpair":
            server_key = text_member(body, "server_key")
            with self.lock:
                self.pairings.pop((server_key, app_key), None)
            return {"ok": True}
        raise RelayFailure(404, "not_found", "unknown endpoint")

    def register(self, app_key, body):
        app_name = text_member(body, "app_name")
        code = text_member(body, "code", required=False)
        lookup = text_member(body, "lookup", required=False)
        mac = text_member(body, "app_mac", required=False)
        if code is not None:
            # A development shortcut: the relay derives the phone's values from the code and
            # can then tell whether the server's MAC was right. A real phone sends only the
            # lookup value and its MAC.
            lookup = lookup if lookup is not None else pair_lookup(code)
            if mac is None:
                mac_name = text_member(body, "mac_name", required=False)
                mac = app_mac(code, app_key, app_name if mac_name is None else mac_name)
        if lookup is None or mac is None:
            raise RelayFailure(400, "bad_request", "give 'lookup' and 'app_mac', or 'code'")
        with self.lock:
            self.registrations[lookup] = {"app_key": app_key, "app_name": app_name,
                                          "app_mac": mac, "code": code}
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
                self.pairings[(server_key, app_key)] = {
                    "server_key": server_key, "server_name": "", "server_mac": "",
                    "server_mac_ok": None, "app_key": app_key,
                    "app_name": body.get("app_name", "")}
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

    def answer(self, status, obj):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.answer(405, {"ok": False, "error": "method", "message": "use POST"})

    def do_POST(self):
        state = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            self.answer(413, {"ok": False, "error": "too_big", "message": "request too large"})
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
                if side == "phone":
                    result = state.phone_call(name, body)
                else:
                    result = state.debug_call(name, body)
            else:
                raise RelayFailure(404, "not_found", "unknown endpoint")
            self.answer(200, result)
        except RelayFailure as failure:
            self.answer(failure.status,
                        {"ok": False, "error": failure.code, "message": failure.message})


def main():
    parser = argparse.ArgumentParser(description="Lumaro development relay (loopback only)")
    parser.add_argument("--port", type=int, default=8787, help="port; 0 picks a free one")
    parser.add_argument("--hold", type=float, default=0.0,
                        help="seconds a server poll waits for a message (keep below 20)")
    parser.add_argument("--window", type=int, default=300,
                        help="seconds a request time may differ from the relay's clock")
    parser.add_argument("--verbose", action="store_true", help="log every request")
    args = parser.parse_args()

    httpd = QuietServer(("127.0.0.1", args.port), Handler)
    httpd.daemon_threads = True
    httpd.state = RelayState(args.window, args.hold)
    httpd.verbose = args.verbose
    port = httpd.server_address[1]
    print("listening http://127.0.0.1:%d/lumaro/api" % port, flush=True)
    try:
        httpd.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
