"""Set-up times and throughput over the network rig of tests/net (root needed).

Usage: /usr/bin/python3 nat_bench.py LUMAROSERVER LUMARORELAY [REPEAT] [SONG_MIB]

Every mobile NAT kind's phone connects REPEAT times (default 20) to every home NAT kind's server,
each time with a fresh peer connection, and reads a song of SONG_MIB MiB (default 8). Printed per
pairing: the median and 90th percentile of the set-up time (the offer's creation to the open
channel), how the connections went (direct or through TURN) and the median read throughput;
then the throughput through TURN against direct over all pairings, and coturn's CPU time per
Mbit it relayed (its user and system time over the run, against the songs read through TURN).
"""

import os
import statistics
import sys
import tempfile
import shutil

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "net"))
import nat_matrix_test as rig  # noqa: E402


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


def cpu_seconds(pid):
    """User and system time of a process so far, in seconds."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    server, relay = sys.argv[1:3]
    repeat = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    song_mib = int(sys.argv[4]) if len(sys.argv) > 4 else 8
    if os.geteuid() != 0:
        print("the rig needs root")
        return 1
    rig.remove_leftovers()
    tmp = tempfile.mkdtemp(prefix="lumaro-nat-bench-")
    turn_cpu = None
    try:
        results = rig.run(server, relay, tmp, repeat=repeat, song_bytes=song_mib << 20)
        turns = [p for p in rig.processes if any("turnserver" in str(a) for a in p.args)]
        if turns:
            turn_cpu = cpu_seconds(turns[0].pid)
    finally:
        rig.teardown()
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{repeat} set-ups per pairing, a {song_mib} MiB song read on each")
    print(f"{'home':<10} {'mobile':<10} {'ok':>5} {'p50':>7} {'p90':>7}  {'route':<16} "
          f"{'read Mbit/s':>11}")
    by_route = {"directly": [], "through TURN": []}
    for home in rig.KINDS:
        for mobile in rig.KINDS:
            lines = [line for h, m, line in results if (h, m) == (home, mobile)]
            good = [line for line in lines if line["ok"]]
            setups = [line["setup"] for line in good]
            routes = sorted({line.get("route") or "?" for line in good})
            speeds = [line["mbps"] for line in good]
            for line in good:
                by_route.setdefault(line.get("route") or "?", []).append(line["mbps"])
            for line in lines:
                if not line["ok"]:
                    print(f"  {home}/{mobile} failed: {line.get('error')}")
            if not good:
                print(f"{home:<10} {mobile:<10} {0:>2}/{len(lines):<2}")
                continue
            print(f"{home:<10} {mobile:<10} {len(good):>2}/{len(lines):<2} "
                  f"{statistics.median(setups):>6.2f}s {percentile(setups, 0.9):>6.2f}s  "
                  f"{'+'.join(routes):<16} {statistics.median(speeds):>11.1f}")
    for route, speeds in by_route.items():
        if speeds:
            print(f"read throughput {route}: median {statistics.median(speeds):.1f} Mbit/s "
                  f"over {len(speeds)} reads")
    relayed = len(by_route["through TURN"]) * song_mib * 8 * 1.048576  # Mbit
    if turn_cpu is not None and relayed > 0:
        print(f"coturn: {turn_cpu:.2f} s of CPU over the run, {relayed:.0f} Mbit of songs relayed: "
              f"{1000 * turn_cpu / relayed:.2f} ms of CPU per Mbit (set-ups included)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
