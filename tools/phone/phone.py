#!/usr/bin/python3
"""A phone for development and tests: the Lumaro app's side of a direct connection.

It speaks to the development relay (tools/relay) as a phone does, sends a signed offer to a
paired server, opens the "lm" data channel with python3-aiortc and makes requests on it.
Run it with the system interpreter (/usr/bin/python3): it needs Debian's python3-aiortc and
python3-nacl. See README.md for the commands.
"""

import argparse
import asyncio
import base64
import gzip
import json
import os
import struct
import sys
import time
import urllib.request
import uuid

import aioice.ice
import nacl.signing
from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription

SIGNAL_LABEL = b"lumaro-v1/signal\n"
KIND_PART, KIND_LAST, KIND_ERROR = 0, 1, 3


def allow_loopback():
    """aioice never offers 127.0.0.1. When server and phone share a computer that address is
    the one sure to work, so offer it (and nothing else: no traffic leaves the machine)."""
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


class RequestFailed(Exception):
    """The server answered a request with an error frame; the text is the server's."""


class Closed(Exception):
    """The data channel closed before the answer ended."""


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


class Relay:
    """The phone's side of the development relay (plain JSON POSTs)."""

    def __init__(self, base):
        self.base = base.rstrip("/")

    def call(self, path, body, timeout=70):
        req = urllib.request.Request(
            self.base + "/" + path, data=json.dumps(body).encode(), method="POST",
            headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read())
        except urllib.error.HTTPError as e:
            return json.loads(e.read())

    async def acall(self, path, body):
        return await asyncio.get_running_loop().run_in_executor(None, self.call, path, body)


class Phone:
    """One phone app: an Ed25519 identity and a name."""

    def __init__(self, relay_base, name="Test Phone", seed=None):
        self.relay = Relay(relay_base)
        self.name = name
        self.signing = nacl.signing.SigningKey(seed or os.urandom(32))
        self.app_key = base64.b64encode(bytes(self.signing.verify_key)).decode()

    def register(self, code):
        """Shows a pairing code: the server pairs when the user types it there."""
        return self.relay.call("phone/register",
                               {"app_key": self.app_key, "app_name": self.name, "code": code})

    def envelope(self, type_, inner, signer=None):
        p = compact(inner)
        sig = (signer or self.signing).sign(SIGNAL_LABEL + p.encode()).signature
        return compact({"type": type_, "p": p, "sig": base64.b64encode(sig).decode()})

    async def connect(self, server_key=None, session=None, ts=None, signer=None,
                      label="lm", timeout=30):
        """Offers a connection through the relay and waits for its answer and the open
        channel. `ts` and `signer` exist to send offers that must be refused."""
        conn = Connection()
        conn.session = session or uuid.uuid4().hex
        await conn.offer(label)
        inner = {"session": conn.session, "sdp": conn.pc.localDescription.sdp,
                 "ts": int(time.time()) if ts is None else ts}
        sent = await self.send_offer(conn.session, inner, server_key, signer)
        if not sent.get("ok"):
            raise RuntimeError(f"relay refused the offer: {sent}")
        reply = await self.wait_reply(conn.session, sent["server_key"], timeout)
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
        body = {"app_key": self.app_key, "session": session,
                "payload": self.envelope("offer", inner, signer)}
        if server_key:
            body["server_key"] = server_key
        return await self.relay.acall("phone/send", body)

    async def wait_reply(self, session, server_key, timeout):
        """The server's signed reply for `session`; its signature must hold."""
        verify = nacl.signing.VerifyKey(base64.b64decode(server_key))
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no reply from the server")
            got = await self.relay.acall("phone/poll",
                                         {"app_key": self.app_key, "wait": min(left, 5)})
            for m in got.get("messages", []):
                if m["session"] != session:
                    continue
                env = json.loads(m["payload"])
                verify.verify(SIGNAL_LABEL + env["p"].encode(), base64.b64decode(env["sig"]))
                return env

    async def no_reply_within(self, seconds):
        """True when no message at all arrives for this phone within `seconds`."""
        got = await self.relay.acall("phone/poll", {"app_key": self.app_key, "wait": seconds})
        return not got.get("messages")


class Connection:
    """One peer connection with its "lm" channel; answers are collected by request id."""

    def __init__(self):
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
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


async def run(args):
    seed, name = load_identity(args.identity, args.name)
    phone = Phone(args.relay, name, seed)
    if args.command == "register":
        print(json.dumps(phone.register(args.code)))
        return 0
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
    reg.add_argument("code", help="16 characters from 0-9 and A-Z without I, L, O, U")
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
    return asyncio.run(run(args))


if __name__ == "__main__":
    sys.exit(main())
