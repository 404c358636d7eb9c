"""Phones reach servers across every kind of NAT: a rig of Linux network namespaces.

Usage (as root): /usr/bin/python3 nat_matrix_test.py LUMAROSERVER LUMARORELAY

An "internet" namespace holds coturn (Debian's turnserver) and lumarorelay, which hands out the
STUN and TURN servers with TURN REST credentials. Behind it, one home network per NAT kind, each
with a router namespace and a host namespace running the real server, and one mobile network per
NAT kind, each with a router and a phone namespace. The NAT kinds, made with nftables on the
router:

    none       no NAT and no filter: the host has a public address
    cone       port-restricted cone: masquerade (the port kept where it can be); unasked
               packets from outside are dropped silently
    symmetric  masquerade with fully random ports: a new port for every destination
    reject     like cone, but unasked packets are refused with an ICMP error

The private networks (192.168.1.0/24 at home, 10.64.0.0/24 on the phone's side) are reachable
from nowhere: on the internet side their routes lead to a namespace that drops silently what it
is given, as on the real internet, where packets to private addresses vanish (a blackhole route
would answer with an error, and coturn drops a whole allocation when relaying meets one).

The phone pairs with every server, then each mobile network's phone opens a fresh connection to
each server and reads its song byte for byte: first the phone simulator (tools/phone,
python3-aiortc), then headless Chromium (chromium_side.js) as the same phone. aiortc nominates
every pair whose check succeeds, often the TURN one first (the phone sends on the one of the
highest priority, as the server's stack does); Chromium too selects the first pair that works,
but moves to a direct one when its checks succeed, so the pair it settles on shows what the NATs
allow: direct unless a symmetric NAT meets a filtering router (chromium_pair). Before each good
connection closes, the server's status (its setup page's /api/state, read in its namespace)
must say "through TURN" exactly when the pair the phone uses then has a relayed candidate; it
is read again for a few seconds while the two disagree, since either side's ICE may still move.
The table of set-up times and the candidate pair each connection chose is printed.
The rig comes up once per run, every namespace carries this run's id in its name, and everything
is torn down at the end, also after a failure; namespaces left behind by a run that was killed
are removed at the next start.
"""

import hashlib
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
KINDS = ["none", "cone", "symmetric", "reject"]
PREFIX = "lmnat"
INTERNET_ADDRESS = "203.0.113.1"
RELAY_PORT = 8787
TURN_PORT = 3478
SONG_BYTES = 2 << 20
CONNECT_TIMEOUT = 15  # seconds a phone waits for an answer and the open channel
SERVER_PORT = 47800  # the servers' setup pages, each on 127.0.0.1 in its own namespace
ROUTE_WAIT = 5  # seconds the server's status may take to agree with the phone's pair
PEERS_DIR = os.path.join(SOURCE_DIR, "tests", "peers")  # playwright-core, the browser's page


def chromium_pair(home, mobile):
    """The route Chromium's settled pair must take between two NAT kinds: "direct" where one
    side has no NAT (it takes packets from anywhere) or neither has a symmetric one (both
    sides' checks open their own router to the other's mapping; a rejecting router too, as
    Chromium repeats its checks), "relay" where a symmetric NAT meets a filtering router (its
    port for the peer is one that no candidate names, and the other side's router drops what
    comes from an address it has not sent to). So it went in 112 of 112 connections on the rig."""
    if "none" in (home, mobile) or "symmetric" not in (home, mobile):
        return "direct"
    return "relay"

RUN = f"{PREFIX}{os.getpid()}"
namespaces = []  # made by this run, torn down at its end
processes = []  # started by this run


def sh(*args, input_text=None, check=True):
    result = subprocess.run(list(args), input=input_text, text=True, capture_output=True)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed: {result.stderr.strip()}")
    return result.stdout


def in_ns(ns, *args, **options):
    return sh("ip", "netns", "exec", ns, *args, **options)


def add_namespace(name):
    ns = f"{RUN}-{name}"
    sh("ip", "netns", "add", ns)
    namespaces.append(ns)
    sh("ip", "-n", ns, "link", "set", "lo", "up")
    return ns


def remove_leftovers():
    """Namespaces of earlier runs of this test whose process is gone."""
    for line in sh("ip", "netns", "list").splitlines():
        name = line.split()[0] if line.split() else ""
        match = re.match(rf"{PREFIX}(\d+)-", name)
        if match and not os.path.exists(f"/proc/{match.group(1)}"):
            sh("ip", "netns", "del", name, check=False)


def nat_rules(kind):
    """The router's nftables ruleset for its NAT kind; "wan" faces the internet."""
    if kind == "none":
        return ""
    mapping = "masquerade fully-random" if kind == "symmetric" else "masquerade"
    unasked = "reject with icmpx type port-unreachable" if kind == "reject" else "drop"
    return f"""
table ip rig_nat {{
  chain postrouting {{
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" {mapping}
  }}
}}
table inet rig_filter {{
  chain forward {{
    type filter hook forward priority filter; policy accept;
    iifname "wan" ct state established,related accept
    iifname "wan" {unasked}
  }}
  chain input {{
    type filter hook input priority filter; policy accept;
    iifname "wan" ct state established,related accept
    iifname "wan" {unasked}
  }}
}}
"""


def build_rig():
    """The namespaces and their links; returns {("home"|"mobile", kind): host namespace}."""
    inet = add_namespace("inet")
    sh("ip", "-n", inet, "link", "add", "br0", "type", "bridge")
    sh("ip", "-n", inet, "addr", "add", f"{INTERNET_ADDRESS}/24", "dev", "br0")
    sh("ip", "-n", inet, "link", "set", "br0", "up")
    # The internet routes between the networks: a host without NAT (198.51.100.x, behind its
    # router) is reached through it, as are the private addresses that lead nowhere.
    in_ns(inet, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1")
    # Private addresses lead nowhere: to a namespace that forwards nothing and says nothing
    # (no route at all would make sending fail at once, as would a blackhole route).
    void = add_namespace("void")
    sh("ip", "-n", inet, "link", "add", "nowhere", "type", "veth", "peer", "name", "in",
       "netns", void)
    sh("ip", "-n", inet, "addr", "add", "100.64.255.1/30", "dev", "nowhere")
    sh("ip", "-n", inet, "link", "set", "nowhere", "up")
    sh("ip", "-n", void, "addr", "add", "100.64.255.2/30", "dev", "in")
    sh("ip", "-n", void, "link", "set", "in", "up")
    in_ns(void, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1")
    in_ns(void, "nft", "-f", "-", input_text="""
table inet void {
  chain forward { type filter hook forward priority filter; policy drop; }
}
""")
    for private in ("10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"):
        sh("ip", "-n", inet, "route", "add", private, "via", "100.64.255.2")
    hosts = {"inet": inet}
    for side_index, side in enumerate(("home", "mobile")):
        for kind_index, kind in enumerate(KINDS):
            n = side_index * len(KINDS) + kind_index
            router = add_namespace(f"{side[0]}r-{kind}")
            host = add_namespace(f"{side[0]}-{kind}")
            wan_address = f"203.0.113.{10 + n}"
            sh("ip", "-n", router, "link", "add", "wan", "type", "veth", "peer", "name",
               f"up{n}", "netns", inet)
            sh("ip", "-n", inet, "link", "set", f"up{n}", "master", "br0", "up")
            sh("ip", "-n", router, "addr", "add", f"{wan_address}/24", "dev", "wan")
            sh("ip", "-n", router, "link", "set", "wan", "up")
            sh("ip", "-n", router, "route", "add", "default", "via", INTERNET_ADDRESS)
            sh("ip", "-n", router, "link", "add", "lan", "type", "veth", "peer", "name", "eth0",
               "netns", host)
            if kind == "none":
                # Public addresses, routed to the router like any other network's.
                net = f"198.51.100.{16 * n}"
                router_lan, host_lan, prefix = f"198.51.100.{16 * n + 1}", f"198.51.100.{16 * n + 2}", 28
                sh("ip", "-n", inet, "route", "add", f"{net}/{prefix}", "via", wan_address)
            elif side == "home":
                router_lan, host_lan, prefix = "192.168.1.1", "192.168.1.10", 24
            else:
                router_lan, host_lan, prefix = "10.64.0.1", "10.64.0.10", 24
            sh("ip", "-n", router, "addr", "add", f"{router_lan}/{prefix}", "dev", "lan")
            sh("ip", "-n", router, "link", "set", "lan", "up")
            sh("ip", "-n", host, "addr", "add", f"{host_lan}/{prefix}", "dev", "eth0")
            sh("ip", "-n", host, "link", "set", "eth0", "up")
            sh("ip", "-n", host, "route", "add", "default", "via", router_lan)
            in_ns(router, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1")
            rules = nat_rules(kind)
            if rules:
                in_ns(router, "nft", "-f", "-", input_text=rules)
            hosts[(side, kind)] = host
    return hosts


def start(ns, args, log_path, **options):
    log = open(log_path, "w")
    proc = subprocess.Popen(["ip", "netns", "exec", ns, *args], stdout=log,
                            stderr=subprocess.STDOUT, **options)
    processes.append(proc)
    return proc


def wait_for_line(path, pattern, proc, limit):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        with open(path, errors="replace") as f:
            for line in f:
                match = re.search(pattern, line)
                if match:
                    return match
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    with open(path, errors="replace") as f:
        raise RuntimeError(f"no line matching {pattern!r} in {path}:\n{f.read()}")


def wait_for_count(path, word, count, proc, limit):
    """The values of the first `count` lines "WORD VALUE" of the phone's output."""
    until = time.monotonic() + limit
    while True:
        with open(path, errors="replace") as f:
            values = re.findall(rf"^{word} (\S+)$", f.read(), re.M)
        if len(values) >= count:
            return values
        if proc.poll() is not None or time.monotonic() > until:
            with open(path, errors="replace") as f:
                raise RuntimeError(f"the phone printed no {word} #{count}:\n{f.read()}")
        time.sleep(0.05)


def teardown():
    for proc in processes:
        if proc.poll() is None:
            proc.terminate()
    for proc in processes:
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    for ns in reversed(namespaces):
        sh("ip", "netns", "del", ns, check=False)


def ensure_chromium_tooling():
    """playwright-core from npm (never a browser download), installed once per checkout."""
    if not os.path.exists(os.path.join(PEERS_DIR, "node_modules", "playwright-core",
                                       "package.json")):
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"],
                       cwd=PEERS_DIR, check=True,
                       env={**os.environ, "PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD": "1"})


def route_of(pair):
    """What the server must say of a connection over `pair` (the phone's candidate types)."""
    return "through TURN" if "relay" in (pair or ()) else "directly"


STATE_READER = """
import json, urllib.request
request = urllib.request.Request("http://127.0.0.1:%d/api/state", headers={"X-Lumaro": "1"})
with urllib.request.urlopen(request, timeout=5) as answer:
    paired = json.loads(answer.read()).get("paired") or []
print(json.dumps([p.get("connection") for p in paired if p.get("name") == "Rig Phone"]))
"""


def server_route(ns):
    """What the status of the server in `ns` (its setup page's API) says of the rig phone's
    connection: "directly", "through TURN", or None."""
    out = in_ns(ns, "/usr/bin/python3", "-c", STATE_READER % SERVER_PORT, check=False)
    try:
        routes = json.loads(out)
    except ValueError:
        return None
    return routes[0] if routes else None


def settled_route(ns, pair):
    """The server's word on the connection over `pair`, read until it agrees with the pair or
    ROUTE_WAIT seconds have passed: ICE on either side may still move to another pair, and the
    server reads the pair its side uses when asked."""
    until = time.monotonic() + ROUTE_WAIT
    while True:
        route = server_route(ns)
        if route == route_of(pair) or time.monotonic() > until:
            return route
        time.sleep(0.2)


def run_phones(phone, hosts, command, tmp, repeat, results, check_routes=False):
    """Each mobile kind's phone (`phone` names it in the results) runs `command` + its targets
    in its namespace; its result lines are appended to `results`. With `check_routes` the phone
    stops before it closes each good connection ("check LABEL LOCAL REMOTE") until it is told
    what the server's status says of it."""
    started = time.monotonic()
    for mobile in KINDS:
        log_path = os.path.join(tmp, f"{phone}-{mobile}.log")
        proc = start(hosts[("mobile", mobile)],
                     [*command, *(["--check-route"] if check_routes else [])], log_path,
                     env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"}, stdin=subprocess.PIPE,
                     text=True)
        until = time.monotonic() + len(KINDS) * repeat * (CONNECT_TIMEOUT * 2 + 60)
        answered = 0
        while proc.poll() is None and time.monotonic() < until:
            with open(log_path, errors="replace") as f:
                checks = re.findall(r"^check (\S+) (\S+) (\S+)$", f.read(), re.M)
            for label, local, remote in checks[answered:]:
                route = settled_route(hosts[("home", label)], (local, remote))
                proc.stdin.write(f"{route or '-'}\n")
                proc.stdin.flush()
                answered += 1
            time.sleep(0.05)
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        with open(log_path, errors="replace") as f:
            output = f.read()
        lines = [json.loads(line) for line in output.splitlines() if line.startswith("{")]
        for home in KINDS:
            of_home = [line for line in lines if line["label"] == home]
            missing = {"ok": False, "setup": None, "pair": None, "mbps": None,
                       "error": "no result:\n" + output}
            of_home += [dict(missing) for _ in range(repeat - len(of_home))]
            for line in of_home:
                line["phone"] = phone
            results.extend((home, mobile, line) for line in of_home)
    print(f"{phone}: {len(KINDS) ** 2 * repeat} connections in {time.monotonic() - started:.1f} s",
          flush=True)


def run(server_binary, relay_binary, tmp, repeat=1, song_bytes=SONG_BYTES, chromium_repeat=0,
        check_routes=False):
    """Brings the rig up and connects every mobile kind's phone simulator `repeat` times, then
    headless Chromium `chromium_repeat` times, to every home kind's server; a list of (home
    kind, mobile kind, phone's result line), in the order the connections were made. With
    `check_routes`, a good connection fails unless the server's status, while the connection is
    open, says it goes through TURN exactly when the pair the phone uses has a relayed
    candidate."""
    hosts = build_rig()
    inet = hosts["inet"]

    secret = secrets.token_urlsafe(24)
    secret_file = os.path.join(tmp, "turn-secret")
    with open(secret_file, "w") as f:
        f.write(secret + "\n")
    turn = start(inet, ["turnserver", "-n", "--listening-ip", INTERNET_ADDRESS,
                        "--relay-ip", INTERNET_ADDRESS, "--listening-port", str(TURN_PORT),
                        "--min-port", "49152", "--max-port", "65535", "--use-auth-secret",
                        "--static-auth-secret", secret, "--realm", "lumaro.test",
                        "--fingerprint", "--no-tcp", "--no-tls", "--no-dtls", "--no-cli",
                        "--no-tcp-relay", "--userdb", os.path.join(tmp, "turndb"),
                        "--pidfile", os.path.join(tmp, "turnserver.pid"),
                        "--log-file", "stdout", "--simple-log"],
                 os.path.join(tmp, "turnserver.log"))
    relay_log = os.path.join(tmp, "relay.log")
    relay = start(inet, [relay_binary, "-listen", f"{INTERNET_ADDRESS}:{RELAY_PORT}",
                         "-data", os.path.join(tmp, "relay-data"),
                         "-stun", f"stun:{INTERNET_ADDRESS}:{TURN_PORT}",
                         "-turn", f"turn:{INTERNET_ADDRESS}:{TURN_PORT}?transport=udp",
                         "-turn-secret-file", secret_file, "-turn-credential-lifetime", "600"],
                  relay_log)
    relay_url = wait_for_line(relay_log, r"^listening (\S+)", relay, 30).group(1)
    wait_for_line(os.path.join(tmp, "turnserver.log"), r"(?i)listener opened on|relay", turn, 30)

    music = os.path.join(tmp, "music")
    os.makedirs(music)
    song = os.urandom(song_bytes)
    with open(os.path.join(music, "song.mp3"), "wb") as f:
        f.write(song)
    sha256 = hashlib.sha256(song).hexdigest()

    identity = os.path.join(tmp, "phone-identity.json")
    phone_side = ["/usr/bin/python3", os.path.join(HERE, "phone_side.py"), relay_url, identity]
    pair_log = os.path.join(tmp, "pair.log")
    pairing = start(hosts[("mobile", KINDS[0])], [*phone_side, "pair", str(len(KINDS))], pair_log,
                    env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
    servers = {}
    for index, kind in enumerate(KINDS):
        code = wait_for_count(pair_log, "code", index + 1, pairing, 30)[index]
        settings = os.path.join(tmp, f"server-{kind}")
        os.makedirs(settings, mode=0o700)
        with open(os.path.join(settings, "config.json"), "w") as f:
            json.dump({"server_name": f"Home {kind}", "music_dir": music, "relay_url": relay_url,
                       "stun_servers": []}, f)
        log_path = os.path.join(tmp, f"server-{kind}.log")
        start(hosts[("home", kind)],
              [server_binary, "-config", os.path.join(settings, "config.json"), "-port",
               str(SERVER_PORT), "-no-browser", "-pair", code], log_path,
              env={**os.environ, "XDG_CONFIG_HOME": settings, "XDG_DATA_HOME": settings,
                   "XDG_RUNTIME_DIR": settings, "HOME": settings})
        servers[kind] = wait_for_count(pair_log, "paired", index + 1, pairing, 60)[index]

    targets = [f"{home}={servers[home]}" for home in KINDS]
    results = []
    run_phones("aiortc", hosts, [*phone_side, "read", sha256, str(CONNECT_TIMEOUT), str(repeat),
                                 *targets], tmp, repeat, results, check_routes)
    if chromium_repeat:
        run_phones("chromium", hosts,
                   ["node", os.path.join(HERE, "chromium_side.js"), relay_url, identity, sha256,
                    str(CONNECT_TIMEOUT), str(chromium_repeat), *targets],
                   tmp, chromium_repeat, results, check_routes)
        for home, mobile, line in results:
            expected = chromium_pair(home, mobile)
            if line["phone"] != "chromium" or not line["ok"]:
                continue
            route = "relay" if "relay" in (line["settled"] or ("relay",)) else "direct"
            if route != expected:
                line["ok"] = False
                line["error"] = (f"expected a {expected} pair, the browser settled on "
                                 f"{line['settled']}")
    # Without the checks, "route" is what each server logged when a connection connected.
    for home in KINDS:
        with open(os.path.join(tmp, f"server-{home}.log"), errors="replace") as f:
            routes = re.findall(r'"Rig Phone" connected (directly|through TURN)$', f.read(), re.M)
        connected = [line for h, _, line in results if h == home and line["setup"] is not None]
        for index, line in enumerate(connected):
            if line.get("route") is None and index < len(routes):
                line["route"] = routes[index]
    # The server's status says how each phone is connected: through TURN exactly when the pair
    # the phone uses has a relayed candidate.
    for home, mobile, line in results:
        if not check_routes or not line["ok"]:
            continue
        if line.get("route") != route_of(line.get("route_pair")):
            line["ok"] = False
            line["error"] = (f"the server's status says {line.get('route')!r}, the pair is "
                             f"{line.get('route_pair')}")
    return results


def main():
    server_binary, relay_binary = sys.argv[1:3]
    if os.geteuid() != 0:
        print("skipped: the rig needs root (network namespaces)")
        return 77
    for tool in ("turnserver", "nft", "ip", "node", "chromium"):
        if shutil.which(tool) is None:
            print(f"FAILED: {tool} is not installed (tools/install-deps.sh installs it)")
            return 1
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # so that the tear-down runs
    remove_leftovers()
    tmp = tempfile.mkdtemp(prefix="lumaro-nat-")
    started = time.monotonic()
    failed = True
    try:
        ensure_chromium_tooling()
        results = run(server_binary, relay_binary, tmp, chromium_repeat=1, check_routes=True)
        print(f"{'phone':<9} {'home':<10} {'mobile':<10} {'result':<7} {'set-up':>7}  "
              f"{'pair (phone - server)':<22} {'server says':<13} settled on (Chromium)")
        passed = 0
        for home, mobile, line in results:
            pair = "-" if not line["pair"] else f"{line['pair'][0]} - {line['pair'][1]}"
            setup = "-" if line["setup"] is None else f"{line['setup']:.2f} s"
            settled = ""
            if line["phone"] == "chromium" and line.get("settled"):
                settled = " - ".join(line["settled"])
                if line.get("direct_after") is not None and line["settled"] != line["pair"]:
                    settled += f" by {line['direct_after']:.2f} s"
            result = "ok" if line["ok"] else "FAILED"
            print(f"{line['phone']:<9} {home:<10} {mobile:<10} {result:<7} {setup:>7}  {pair:<22} {line.get('route') or '-':<13} {settled}"
                  + ("" if line["ok"] else f"  {line['error']}"))
            passed += 1 if line["ok"] else 0
        print(f"rig up and {len(results)} pairings in {time.monotonic() - started:.1f} s")
        print(f"{passed} passed, {len(results) - passed} failed")
        failed = passed != len(results)
    finally:
        teardown()
        if failed:
            for name in sorted(os.listdir(tmp)):
                if name.endswith(".log"):
                    with open(os.path.join(tmp, name), errors="replace") as f:
                        sys.stderr.write(f"--- {name} ---\n{f.read()[-6000:]}\n")
        shutil.rmtree(tmp, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
