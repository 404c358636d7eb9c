#!/usr/bin/python3
"""A phone for development and tests: the Lumaro app's side of a relay and a direct connection.

It speaks to a relay as the phone app does (every request a signed envelope made with the
phone's Ed25519 key), registers pairing codes and checks the MAC of the server that joins, sends
a signed offer to a paired server, opens the "lm" data channel with python3-aiortc and makes
requests on it. It works with the development relay (tools/relay) and the production relay.
Run it with the system interpreter (/usr/bin/python3): it needs Debian's python3-aiortc and
python3-nacl. See README.md for the commands.
"""

import argparse
import asyncio
import base64
import gzip
import hashlib
import hmac
import json
import math
import os
import secrets
import struct
import sys
import time
import urllib.error
import urllib.request
import uuid

import aioice.ice
import aioice.stun
import aioice.turn
import nacl.signing
from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription

SIGNAL_LABEL = b"lumaro-v1/signal\n"
KIND_PART, KIND_LAST, KIND_ERROR = 0, 1, 3
CODE_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
MAX_POLL_WAIT = 15  # the longest a relay holds a phone's poll


def accept_turn_data_indications():
    """aioice receives what a TURN server relays only over a bound channel and drops Data
    indications, which is how a TURN server forwards packets from a peer before a channel is
    bound (the other side's first checks). Browsers take both; so does this phone."""
    mixin = aioice.turn.TurnClientMixin
    if getattr(mixin, "_takes_data_indications", False):
        return
    original = mixin.datagram_received

    def datagram_received(self, data, addr):
        # A STUN Data indication: method 0x007 and class indication (type 0x0017).
        if (len(data) >= 20 and data[0:2] == b"\x00\x17" and self.receiver
                and data[4:8] == aioice.stun.COOKIE.to_bytes(4, "big")):
            peer, payload, pos = None, None, 20
            end = min(len(data), 20 + struct.unpack("!H", data[2:4])[0])
            while pos + 4 <= end:
                kind, length = struct.unpack("!HH", data[pos:pos + 4])
                value = data[pos + 4:pos + 4 + length]
                if kind == 0x0012:  # XOR-PEER-ADDRESS
                    peer = aioice.stun.unpack_xor_address(value, data[8:20])
                elif kind == 0x0013:  # DATA
                    payload = value
                pos += 4 + length + (-length % 4)
            if peer is not None and payload is not None:
                self.receiver.datagram_received(payload, peer)
            return
        original(self, data, addr)

    mixin.datagram_received = datagram_received
    mixin._takes_data_indications = True


def send_on_highest_nominated_pair():
    """aioice nominates every pair it checks and sends on the pair whose check succeeded last,
    often a relayed one that answered late, while the other side, as ICE wants when several
    pairs are nominated, uses the nominated pair of the highest priority: each side would send
    on a pair of its own. Browsers and the server's stack keep to the highest; so does this
    phone."""
    connection = aioice.ice.Connection
    if getattr(connection, "_keeps_highest_nominated", False):
        return
    original = connection.check_complete

    def check_complete(self, pair):
        original(self, pair)
        # The check list is kept sorted, highest priority first.
        for candidate in self._check_list:
            if (candidate.component == pair.component and candidate.nominated
                    and candidate.state == aioice.ice.CandidatePair.State.SUCCEEDED):
                if pair.component in self._nominated:
                    self._nominated[pair.component] = candidate
                break

    connection.check_complete = check_complete
    connection._keeps_highest_nominated = True


def allow_loopback():
    """aioice never offers 127.0.0.1. When server and phone share a computer that address is
    the one sure to work, so offer it (and nothing else: no traffic leaves the machine)."""
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


class RequestFailed(Exception):
    """The server answered a request with an error frame; the text is the server's."""


class Closed(Exception):
    """The data channel closed before the answer ended."""


class WrongServerMac(Exception):
    """The server that joined the code could not prove that it knew the code: the phone has
    unpaired it again. `server` is the relay's record of it."""

    def __init__(self, server):
        super().__init__("the server %r joined with a MAC that doesn't match the code; "
                         "unpaired it" % server.get("server_name"))
        self.server = server


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


# --- values derived from a pairing code ------------------------------------------------------


def new_code():
    """A fresh pairing code in its canonical form (16 characters), as the app makes one."""
    return "".join(secrets.choice(CODE_ALPHABET) for _ in range(16))


def canonical_code(typed):
    """The form the hashes cover: upper case, no dashes or spaces, I and L as 1, O as 0."""
    code = "".join(typed.split()).replace("-", "").upper()
    return code.replace("I", "1").replace("L", "1").replace("O", "0")


def dashed(code):
    return "-".join(code[i:i + 4] for i in range(0, len(code), 4))


def pair_lookup(code):
    return hashlib.sha256(("lumaro-v1/pair-lookup/" + code).encode()).hexdigest()


def pair_mac_key(code):
    return hashlib.sha256(("lumaro-v1/pair-mac/" + code).encode()).digest()


def mac_b64(code, text):
    return base64.b64encode(hmac.new(pair_mac_key(code), text.encode(), hashlib.sha256).digest()
                            ).decode()


def app_mac(code, app_key, app_name):
    return mac_b64(code, "app\n" + app_key + "\n" + app_name)


def server_mac(code, server_key, server_name):
    return mac_b64(code, "server\n" + server_key + "\n" + server_name)


def request_string(path, unix_time, nonce, body_text):
    digest = hashlib.sha256(body_text.encode()).hexdigest()
    return "lumaro-v1\n%s\n%d\n%s\n%s" % (path, unix_time, nonce, digest)


def new_nonce():
    return secrets.token_urlsafe(24)  # 32 characters


# --- the relay ----------------------------------------------------------------------------


class Answer(dict):
    """A relay's JSON answer, with the HTTP status and headers it came with."""

    def __init__(self, obj, status, headers):
        super().__init__(obj if isinstance(obj, dict) else {"ok": False, "answer": obj})
        self.status = status
        self.headers = headers


class Relay:
    """HTTP to a relay: POSTs of JSON, answers as Answer (also for error statuses)."""

    def __init__(self, base):
        self.base = base.rstrip("/")

    def post_raw(self, path, data, timeout=70):
        req = urllib.request.Request(self.base + "/" + path, data=data, method="POST",
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return Answer(json.loads(resp.read()), resp.status, dict(resp.headers))
        except urllib.error.HTTPError as e:
            text = e.read()
            try:
                obj = json.loads(text)
            except ValueError:
                obj = {"ok": False, "error": None, "message": text.decode(errors="replace")}
            return Answer(obj, e.code, dict(e.headers))

    def call(self, path, body, timeout=70):
        """An unsigned request: the development relay's inspection calls and its shortcut for
        tests, which names the phone by "app_key"."""
        return self.post_raw(path, json.dumps(body).encode(), timeout)

    def signed(self, path, body, signer, when=None, nonce=None, key=None, timeout=70,
               url_path=None):
        """A request in the signed envelope, to `url_path` (default: `path`). `when`, `nonce`
        and `key` exist to send requests that the relay must refuse; `body` may be a JSON
        text, sent as it is."""
        body_text = body if isinstance(body, str) else compact(body)
        when = int(time.time()) if when is None else when
        nonce = new_nonce() if nonce is None else nonce
        sig = signer.sign(request_string(path, when, nonce, body_text).encode()).signature
        envelope = {"body": body_text,
                    "key": key or base64.b64encode(bytes(signer.verify_key)).decode(),
                    "nonce": nonce, "sig": base64.b64encode(sig).decode(), "time": when}
        return self.post_raw(url_path or path, json.dumps(envelope).encode(), timeout)

    async def acall(self, path, body):
        return await asyncio.get_running_loop().run_in_executor(None, self.call, path, body)


class Phone:
    """One phone app: an Ed25519 identity and a name, and what it heard from the relay."""

    def __init__(self, relay_base, name="Test Phone", seed=None):
        self.relay = Relay(relay_base)
        self.name = name
        self.signing = nacl.signing.SigningKey(seed or os.urandom(32))
        self.app_key = base64.b64encode(bytes(self.signing.verify_key)).decode()
        self.inbox = []  # messages a poll brought that nobody has taken yet
        self.servers = []  # the servers paired with this phone, as the last poll listed them
        self.code = None  # the code last registered
        self.known_before_code = set()  # the pairings seen when that code was registered
        # The STUN and TURN servers the relay handed out with its last answer, in the form of
        # RTCIceServer; none when it hands out none.
        self.ice_servers = []

    # Signed requests.

    def request(self, endpoint, body, **options):
        """A signed request to phone/<endpoint>; `options` as Relay.signed."""
        return self.relay.signed("phone/" + endpoint, body, self.signing, **options)

    async def arequest(self, endpoint, body, **options):
        return await asyncio.get_running_loop().run_in_executor(
            None, lambda: self.request(endpoint, body, **options))

    def poll(self, wait=0):
        """One phone/poll; its messages go to the inbox, its server list to `servers`."""
        got = self.request("poll", {"wait": wait}, timeout=wait + 30)
        if got.get("ok"):
            self.inbox.extend(got.get("messages") or [])
            self.servers = got.get("servers") or []
            self.keep_ice_servers(got)
        return got

    def keep_ice_servers(self, answer):
        """Takes the relay's "ice_servers" from an answer; a relay that sends none has none."""
        servers = []
        for entry in answer.get("ice_servers") or []:
            urls = entry.get("urls")
            if isinstance(urls, str):
                urls = [urls]
            if urls:
                servers.append(RTCIceServer(urls=list(urls), username=entry.get("username"),
                                            credential=entry.get("credential")))
        self.ice_servers = servers

    async def apoll(self, wait=0):
        return await asyncio.get_running_loop().run_in_executor(None, self.poll, wait)

    def register(self, code, mac=None, mac_name=None):
        """Shows a pairing code: the relay learns its lookup value and the phone's MAC, the
        server pairs when the user types the code there. `mac` sends that MAC instead of the
        right one and `mac_name` makes the MAC cover another name, so that the server has to
        refuse the pairing."""
        code = canonical_code(code)
        self.poll(0)
        self.known_before_code = {pairing_id(s) for s in self.servers}
        self.code = code
        if mac is None:
            mac = app_mac(code, self.app_key, self.name if mac_name is None else mac_name)
        got = self.request("register", {"lookup": pair_lookup(code), "app_name": self.name,
                                        "app_mac": mac})
        if got.get("ok"):
            self.keep_ice_servers(got)
        return got

    def wait_paired(self, timeout=60):
        """Waits until a server joins the code registered last and returns the relay's record
        of it once its MAC holds. A server whose MAC doesn't match is unpaired at once and
        raises WrongServerMac; no join within `timeout` seconds raises TimeoutError."""
        deadline = time.monotonic() + timeout
        # The first look doesn't wait: a join made before this call would not end a held poll.
        got = self.poll(0)
        while True:
            if not got.get("ok"):
                raise RuntimeError(f"the relay refused the poll: {dict(got)}")
            for server in self.servers:
                if pairing_id(server) in self.known_before_code:
                    continue
                expected = server_mac(self.code, server["server_key"], server["server_name"])
                if not hmac.compare_digest(expected.encode(),
                                           str(server.get("server_mac")).encode()):
                    self.unpair(server["server_key"])
                    raise WrongServerMac(server)
                return server
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no server joined the code")
            got = self.poll(poll_wait(left))

    def unpair(self, server_key):
        return self.request("unpair", {"server_key": server_key})

    def paired_server(self):
        """The key of the one server this phone is paired with."""
        self.poll(0)
        if len(self.servers) != 1:
            raise RuntimeError("paired with %d servers; name one with server_key"
                               % len(self.servers))
        return self.servers[0]["server_key"]

    # Messages to the server.

    def envelope(self, type_, inner, signer=None):
        p = compact(inner)
        sig = (signer or self.signing).sign(SIGNAL_LABEL + p.encode()).signature
        return compact({"type": type_, "p": p, "sig": base64.b64encode(sig).decode()})

    async def connect(self, server_key=None, session=None, ts=None, signer=None,
                      label="lm", timeout=30):
        """Offers a connection through the relay and waits for its answer and the open
        channel. `ts` and `signer` exist to send offers that must be refused."""
        if server_key is None:
            server_key = await asyncio.get_running_loop().run_in_executor(
                None, self.paired_server)
        conn = Connection(self.ice_servers)
        conn.session = session or uuid.uuid4().hex
        await conn.offer(label)
        inner = {"session": conn.session, "sdp": conn.pc.localDescription.sdp,
                 "ts": int(time.time()) if ts is None else ts}
        sent = await self.send_offer(conn.session, inner, server_key, signer)
        if not sent.get("ok"):
            await conn.close()
            raise RuntimeError(f"relay refused the offer: {dict(sent)}")
        reply = await self.wait_reply(conn.session, server_key, timeout)
        if reply["type"] == "error":
            await conn.close()
            raise RequestFailed(json.loads(reply["p"])["message"])
        answer = json.loads(reply["p"])
        await conn.pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type="answer"))
        # The channel opens, or the server closes it at once (a label it doesn't serve).
        waits = [asyncio.ensure_future(conn.opened.wait()), asyncio.ensure_future(conn.closed.wait())]
        done, pending = await asyncio.wait(waits, timeout=timeout,
                                           return_when=asyncio.FIRST_COMPLETED)
        for w in pending:
            w.cancel()
        if not done:
            await conn.close()
            raise TimeoutError("the data channel didn't open")
        return conn

    async def send_offer(self, session, inner, server_key=None, signer=None):
        """Queues a signed offer envelope with the inner message `inner` for the server."""
        if server_key is None:
            server_key = await asyncio.get_running_loop().run_in_executor(
                None, self.paired_server)
        return await self.send(server_key, session, self.envelope("offer", inner, signer))

    async def send(self, server_key, session, payload):
        return await self.arequest("send", {"server_key": server_key, "session": session,
                                            "payload": payload})

    async def wait_reply(self, session, server_key, timeout):
        """The server's signed reply for `session`; its signature must hold."""
        verify = nacl.signing.VerifyKey(base64.b64decode(server_key))
        deadline = time.monotonic() + timeout
        while True:
            for m in self.inbox:
                if m["session"] == session and m["from"] == server_key:
                    self.inbox.remove(m)
                    env = json.loads(m["payload"])
                    verify.verify(SIGNAL_LABEL + env["p"].encode(), base64.b64decode(env["sig"]))
                    return env
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no reply from the server")
            got = await self.apoll(poll_wait(left))
            if not got.get("ok"):
                raise RuntimeError(f"the relay refused the poll: {dict(got)}")

    async def no_reply_within(self, seconds):
        """True when no message at all is waiting for this phone, or arrives within
        `seconds`."""
        if not self.inbox:
            await self.apoll(seconds)
        return not self.inbox


def pairing_id(server):
    """What tells one pairing from the next: the same server joining again with another code
    sends another MAC."""
    return server["server_key"], server.get("server_mac"), server.get("paired_at")


def poll_wait(left):
    """Whole seconds to ask a relay to hold a poll, at least one, at most the relay's limit."""
    return max(1, min(MAX_POLL_WAIT, math.ceil(left)))


class Connection:
    """One peer connection with its "lm" channel; answers are collected by request id."""

    def __init__(self, ice_servers=()):
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=list(ice_servers)))
        self.channel = None
        self.opened = asyncio.Event()
        self.closed = asyncio.Event()
        self.answers = {}  # id -> asyncio.Queue of (kind, payload)
        self.next_id = 1

    async def offer(self, label):
        self.channel = self.pc.createDataChannel(label)
        self.channel.on("open", self.opened.set)
        self.channel.on("close", self._on_close)
        self.channel.on("message", self._on_message)
        await self.pc.setLocalDescription(await self.pc.createOffer())

    def _on_close(self):
        self.closed.set()
        for q in self.answers.values():
            q.put_nowait(None)

    def _on_message(self, message):
        if isinstance(message, str) or len(message) < 5:
            return
        rid, kind = struct.unpack(">IB", message[:5])
        self.answers.setdefault(rid, asyncio.Queue()).put_nowait((kind, message[5:]))

    def send(self, op, **fields):
        """Sends a request and returns its id."""
        rid = fields.pop("id", None)
        if rid is None:
            rid = self.next_id
            self.next_id += 1
        self.answers.setdefault(rid, asyncio.Queue())
        self.channel.send(compact({"id": rid, "op": op, **fields}))
        return rid

    async def frames(self, rid, timeout=60):
        """Every frame of one answer, up to its kind 1 or kind 3 frame."""
        q = self.answers.setdefault(rid, asyncio.Queue())
        out = []
        while True:
            item = await asyncio.wait_for(q.get(), timeout)
            if item is None:
                raise Closed(f"channel closed during request {rid}")
            out.append(item)
            if item[0] in (KIND_LAST, KIND_ERROR):
                return out

    async def answer(self, rid, timeout=60):
        """The joined answer bytes, or RequestFailed with the server's text."""
        frames = await self.frames(rid, timeout)
        if frames[-1][0] == KIND_ERROR:
            raise RequestFailed(frames[-1][1].decode())
        return b"".join(payload for _, payload in frames)

    async def request(self, op, **fields):
        return await self.answer(self.send(op, **fields))

    async def hello(self):
        return json.loads(await self.request("hello"))

    async def library(self, offset=0, limit=0):
        return json.loads(gzip.decompress(await self.request("library", offset=offset, limit=limit)))

    async def read(self, track, start=0, length=0):
        return await self.request("read", track=track, start=start, length=length)

    async def art(self, track):
        return await self.request("art", track=track)

    async def artistart(self, artist):
        return await self.request("artistart", artist=artist)

    def pair_kinds(self):
        """The candidate types of the pair ICE chose, ("host", "srflx") say: local, remote."""
        ice = self.pc.sctp.transport.transport
        pair = ice._connection._nominated.get(1)
        if pair is None:
            return None
        return (pair.local_candidate.type, pair.remote_candidate.type)

    def cancel(self, rid):
        self.channel.send(compact({"op": "cancel", "cancel": rid}))

    async def close(self):
        await self.pc.close()


# --- command line ---

def load_identity(path, name):
    """The phone's seed lives in a small file, so that it stays paired across runs."""
    if os.path.exists(path):
        with open(path) as f:
            saved = json.load(f)
        return base64.b64decode(saved["seed"]), saved.get("name", name)
    seed = os.urandom(32)
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        json.dump({"seed": base64.b64encode(seed).decode(), "name": name}, f)
    return seed, name


def relay_refused(answer):
    print(f'relay: {answer.status} {answer.get("error")}: {answer.get("message")}',
          file=sys.stderr)
    return 1


def pair_command(phone, args):
    """Registers a code (a fresh one unless given) and, with --wait, waits for the server."""
    code = canonical_code(args.code) if args.code else new_code()
    registered = phone.register(code)
    if not registered.get("ok"):
        return relay_refused(registered)
    print(f"type {dashed(code)} on the server's setup page "
          f"(valid for {registered.get('expires_in', '?')} s)", flush=True)
    if not args.wait:
        return 0
    try:
        server = phone.wait_paired(args.wait)
    except WrongServerMac as e:
        print(f"refused: {e}", file=sys.stderr)
        return 1
    except TimeoutError as e:
        print(f"{e} within {args.wait} s", file=sys.stderr)
        return 1
    print(f'paired with {server["server_name"]!r} ({server["server_key"]}); its MAC matches')
    return 0


async def run(args):
    seed, name = load_identity(args.identity, args.name)
    phone = Phone(args.relay, name, seed)
    if args.command == "register":
        return pair_command(phone, args)
    if args.command == "servers":
        got = phone.poll(0)
        if not got.get("ok"):
            return relay_refused(got)
        for s in phone.servers:
            print(f'{s["server_key"]}  {s["server_name"]}  (paired at {s["paired_at"]})')
        return 0
    if args.command == "unpair":
        key = args.server_key or phone.paired_server()
        got = phone.unpair(key)
        return 0 if got.get("ok") else relay_refused(got)
    conn = await phone.connect(args.server_key)
    try:
        if args.command == "hello":
            print(json.dumps(await conn.hello()))
        elif args.command == "library":
            page = await conn.library(args.offset, args.limit)
            for t in page["tracks"] or []:
                print(f'{t["id"]}  {t.get("ar", "")} - {t.get("t", "")}')
            print(f'{page["offset"]}-{page["offset"] + len(page["tracks"] or [])} '
                  f'of {page["total"]}, version {page["version"]}', file=sys.stderr)
        elif args.command in ("read", "art", "artistart"):
            if args.command == "read":
                data = await conn.read(args.target, args.start, args.length)
            elif args.command == "art":
                data = await conn.art(args.target)
            else:
                data = await conn.artistart(args.target)
            with open(args.out, "wb") as f:
                f.write(data)
            print(f"{len(data)} bytes written to {args.out}", file=sys.stderr)
    except RequestFailed as e:
        print(f"server: {e}", file=sys.stderr)
        return 1
    finally:
        await conn.close()
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--relay", required=True, help="relay base address, as given to the server")
    ap.add_argument("--identity", default="phone-identity.json",
                    help="file holding the phone's key (made on first use)")
    ap.add_argument("--name", default="Test Phone", help="the phone app's name")
    ap.add_argument("--server-key", help="the server to talk to when paired with several")
    sub = ap.add_subparsers(dest="command", required=True)
    reg = sub.add_parser("register", help="show a pairing code to the relay")
    reg.add_argument("code", nargs="?",
                     help="16 characters from 0-9 and A-Z without I, L, O, U (default: a new one)")
    reg.add_argument("--wait", type=int, default=0, metavar="SECONDS",
                     help="wait that long for the server to join and check its MAC")
    sub.add_parser("servers", help="list the servers paired with this phone")
    sub.add_parser("unpair", help="end the pairing with the server (see --server-key)")
    sub.add_parser("hello")
    lib = sub.add_parser("library")
    lib.add_argument("--offset", type=int, default=0)
    lib.add_argument("--limit", type=int, default=0)
    for cmd in ("read", "art", "artistart"):
        p = sub.add_parser(cmd)
        p.add_argument("target", help="song id" if cmd != "artistart" else "artist name")
        p.add_argument("--out", required=True)
        if cmd == "read":
            p.add_argument("--start", type=int, default=0)
            p.add_argument("--length", type=int, default=0)
    args = ap.parse_args()
    allow_loopback()
    accept_turn_data_indications()
    return asyncio.run(run(args))


if __name__ == "__main__":
    sys.exit(main())
