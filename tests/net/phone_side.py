"""The phone's side of the NAT rig, run inside the mobile network's namespace: pairs the phone
with the servers, or connects to each of them in turn and reads their song.

    phone_side.py RELAY IDENTITY pair COUNT
        For each of COUNT servers: registers a fresh code and prints "code CODE", then waits
        for a server to join it and prints "paired SERVER_KEY".
    phone_side.py RELAY IDENTITY read SHA256 TIMEOUT REPEAT [--check-route] LABEL=SERVER_KEY...
        Connects to each server REPEAT times, each with a fresh peer connection, reads its one
        song and prints a JSON line per connection: "label", "ok", "setup" (seconds from the
        offer's creation to the open channel), "pair" (the candidate types of the pair ICE
        chose, phone's first), "mbps" (the song's read, in Mbit/s) and "error". With
        --check-route, after a good read and before closing, it prints "check LABEL LOCAL
        REMOTE" with the pair in use and waits for a line on its input, what the server's status
        says of the connection, which the JSON line gives as "route" beside that pair as
        "route_pair".
"""

import asyncio
import hashlib
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tools", "phone"))
import phone  # noqa: E402


def pair(relay, identity, count):
    seed, name = phone.load_identity(identity, "Rig Phone")
    p = phone.Phone(relay, name, seed)
    for _ in range(count):
        code = phone.new_code()
        registered = p.register(code)
        if not registered.get("ok"):
            raise RuntimeError(f"the relay refused the code: {registered}")
        print("code", code, flush=True)
        server = p.wait_paired(120)
        print("paired", server["server_key"], flush=True)


async def check_route(label, kinds, result):
    """Asks the rig what the server says of the connection while it is open."""
    print("check", label, *kinds, flush=True)
    answer = await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    result["route_pair"] = list(kinds)
    result["route"] = answer.strip() or None


async def read_one(p, label, server_key, sha256, timeout, check):
    result = {"label": label, "ok": False, "setup": None, "pair": None, "mbps": None,
              "error": None, "route": None, "route_pair": None}
    conn = None
    try:
        started = time.monotonic()
        conn = await p.connect(server_key, timeout=timeout)
        result["setup"] = round(time.monotonic() - started, 3)
        result["pair"] = conn.pair_kinds()
        page = await asyncio.wait_for(conn.library(), timeout)
        songs = page["tracks"] or []
        if len(songs) != 1:
            raise RuntimeError(f"the server lists {len(songs)} songs")
        reading = time.monotonic()
        data = await asyncio.wait_for(conn.read(songs[0]["id"]), 60)
        result["mbps"] = round(len(data) * 8 / 1e6 / (time.monotonic() - reading), 1)
        result["ok"] = hashlib.sha256(data).hexdigest() == sha256
        if not result["ok"]:
            result["error"] = f"the song read differs ({len(data)} bytes)"
        elif check:
            await check_route(label, conn.pair_kinds(), result)
    except Exception as e:  # reported, and the next server is tried
        result["error"] = f"{type(e).__name__}: {e}"
    finally:
        if conn is not None:
            await conn.close()
    return result


async def read(relay, identity, sha256, timeout, repeat, targets):
    seed, name = phone.load_identity(identity, "Rig Phone")
    p = phone.Phone(relay, name, seed)
    await p.apoll(0)  # the relay's STUN and TURN servers
    check = "--check-route" in targets
    for target in targets:
        if target == "--check-route":
            continue
        label, server_key = target.split("=", 1)
        for _ in range(repeat):
            result = await read_one(p, label, server_key, sha256, timeout, check)
            print(json.dumps(result), flush=True)


def main():
    relay, identity, command = sys.argv[1:4]
    phone.accept_turn_data_indications()
    phone.send_on_highest_nominated_pair()
    if command == "pair":
        pair(relay, identity, int(sys.argv[4]))
    else:
        asyncio.run(read(relay, identity, sys.argv[4], float(sys.argv[5]), int(sys.argv[6]),
                         sys.argv[7:]))


if __name__ == "__main__":
    main()
