#!/usr/bin/python3
"""Writes the relay benchmark's results.md (on standard output) from the RESULT lines that
relay_bench appended to a JSON-lines file, one line per run: medians per configuration, the
spread of the runs beside them, and the goals."""

import json
import os
import platform
import statistics
import sys
from collections import OrderedDict


def get(run, path):
    value = run
    for part in path.split("."):
        if not isinstance(value, dict) or part not in value:
            return None
        value = value[part]
    return value


def med(runs, path):
    values = [get(r, path) for r in runs]
    values = [v for v in values if isinstance(v, (int, float)) and v == v and v >= 0]
    return statistics.median(values) if values else None


def spread(runs, path, fmt):
    values = [get(r, path) for r in runs]
    values = [v for v in values if isinstance(v, (int, float)) and v == v]
    return ", ".join(fmt.format(v) for v in values)


def f(value, fmt):
    return "n/a" if value is None else fmt.format(value)


def machine():
    model = ""
    try:
        with open("/proc/cpuinfo") as cpu:
            for line in cpu:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory = ""
    try:
        with open("/proc/meminfo") as mem:
            memory = "%.0f GiB" % (int(mem.readline().split()[1]) / 1048576)
    except OSError:
        pass
    return "%d cores (%s), %s, Linux %s" % (os.cpu_count(), model, memory, platform.release())


def main():
    runs = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
    groups = OrderedDict()
    order = {"lumarorelay-sqlite": 0, "python": 1, "lumarorelay-postgres": 2}
    for run in sorted(runs, key=lambda r: (order.get(r.get("relay"), 9), r.get("servers", 0))):
        groups.setdefault((run.get("relay"), run.get("servers")), []).append(run)

    def name(key):
        relay, servers = key
        label = {"lumarorelay-sqlite": "lumarorelay, SQLite",
                 "python": "Python dev relay",
                 "lumarorelay-postgres": "2 × lumarorelay, PostgreSQL"}.get(relay, relay)
        return "%s, %s servers" % (label, format(servers, ","))

    out = []
    w = out.append
    w("# The relay under load")
    w("")
    w("`bench/relay/run.sh` (Release build): %d runs in all, the configurations taking turns round "
      "after round; each figure is the median of its configuration's runs, the runs themselves "
      "in brackets where they spread. Machine: %s, shared with other builds and tests while this "
      "ran (load averages at the runs' starts: %s), so that wall-clock figures carry noise; the "
      "relay's CPU seconds (utime + stime from /proc) and the ratios much less."
      % (len(runs), machine(),
         ", ".join(sorted({"%.1f" % r["loadavg"] for r in runs if "loadavg" in r}))))
    w("")
    w("Each simulated server has its own Ed25519 key and keep-alive connection (from "
      "127.0.0.2-127.0.0.9) and polls `signal/poll` again as soon as an answer arrives; the relay "
      "holds a poll 15 s. The bench is one process on one thread; the relay under test is "
      "started by it and inherits its raised file-descriptor limit.")
    w("")

    w("## Memory and the cost of idle servers")
    w("")
    w("| configuration | connected | RSS idle | RSS, all polls held | per held poll | peak RSS "
      "| polls answered/s (15 s holds) | relay CPU per poll | share of a core |")
    w("|---|---|---|---|---|---|---|---|---|")
    for key, rs in groups.items():
        w("| %s | %s | %s MiB | %s MiB | %s B [%s] | %s MiB | %s | %s µs | %s |" % (
            name(key), f(med(rs, "connected"), "{:,.0f}"),
            f(med(rs, "rss_idle_kb") and med(rs, "rss_idle_kb") / 1024, "{:.1f}"),
            f(med(rs, "rss_held_kb") and med(rs, "rss_held_kb") / 1024, "{:.0f}"),
            f(med(rs, "bytes_per_poll"), "{:,.0f}"), spread(rs, "bytes_per_poll", "{:,.0f}"),
            f(med(rs, "hwm_kb") and med(rs, "hwm_kb") / 1024, "{:.0f}"),
            f(med(rs, "steady.polls_per_s"), "{:,.0f}"),
            f(med(rs, "steady.cpu_us_per_poll"), "{:.0f}"),
            f(med(rs, "steady.cpu_per_s"), "{:.2f}")))
    w("")

    w("## Delivery: a phone's send to the held poll's answer")
    w("")
    w("Phones paired with a sample of the servers (about 1,000 pairs) each send a message to a "
      "server whose poll has been held at least 50 ms, 200 messages a second, 2,000 in all, while "
      "every other server's poll is held too. Across PostgreSQL the servers poll process A and the "
      "phones send to process B, which learns of the message through the database's change feed "
      "(read about twice a second).")
    w("")
    w("| configuration | delivered / sent | p50 | p90 | p99 | max | phone/send answered, p50 |")
    w("|---|---|---|---|---|---|---|")
    for key, rs in groups.items():
        w("| %s | %s / %s | %s ms | %s ms | %s ms [%s] | %s ms | %s ms |" % (
            name(key), f(med(rs, "delivery.delivered"), "{:,.0f}"),
            f(med(rs, "delivery.sent"), "{:,.0f}"),
            f(med(rs, "delivery.p50_ms"), "{:.2f}"), f(med(rs, "delivery.p90_ms"), "{:.2f}"),
            f(med(rs, "delivery.p99_ms"), "{:.2f}"), spread(rs, "delivery.p99_ms", "{:.1f}"),
            f(med(rs, "delivery.max_ms"), "{:.0f}"), f(med(rs, "delivery.send_p50_ms"), "{:.2f}")))
    w("")

    w("## Request rate and the cost of one request")
    w("")
    w("`phone/poll` with `wait` 0 is answered at once after every check a request passes (address "
      "and key budgets, envelope, nonce, Ed25519 signature, body) and never reaches the store: "
      "its CPU per request is the relay's fixed cost. \"Messages going round\": every pair keeps "
      "one message under way (phone/send, then the held poll answers with it and comes back), "
      "two requests, a write and a take in the store per message. Requests were signed ahead "
      "for the first measure; the relay's CPU per request doesn't depend on how fast the bench "
      "is. Ed25519 verification: `crypto_sign_verify_detached` of a request string in the "
      "bench's process.")
    w("")
    w("| configuration | phone/poll wait 0: requests/s | per relay CPU-second | µs per request "
      "| verify µs | request / verify | messages going round: messages/s | µs per message, "
      "less the idle servers' polls "
      "| relay CPU per request |")
    w("|---|---|---|---|---|---|---|---|---|")
    for key, rs in groups.items():
        cost = med(rs, "poll_rate.cpu_us_per_request")
        verify = med(rs, "verify_us")
        w("| %s | %s | %s | %s [%s] | %s | %s | %s | %s | %s |" % (
            name(key), f(med(rs, "poll_rate.per_s"), "{:,.0f}"),
            f(med(rs, "poll_rate.per_cpu_s"), "{:,.0f}"), f(cost, "{:.1f}"),
            spread(rs, "poll_rate.cpu_us_per_request", "{:.0f}"), f(verify, "{:.1f}"),
            f(cost / verify if cost and verify else None, "{:.2f}×"),
            f(med(rs, "message_rate.messages_per_s"), "{:,.0f}"),
            f(med([dict(r, net=(get(r, "message_rate.cpu_per_s") - get(r, "steady.cpu_per_s")) /
                             get(r, "message_rate.messages_per_s") * 1e6)
                   for r in rs if get(r, "message_rate.messages_per_s")], "net"), "{:.0f}"),
            f(med(rs, "message_rate.cpu_us_per_request"), "{:.0f}")))
    w("")

    skipped = os.environ.get("RELAY_BENCH_SKIPPED", "").split()
    sqlite = [k for k in groups if k[0] == "lumarorelay-sqlite"]
    if skipped and sqlite:
        largest = max(sqlite, key=lambda k: k[1])
        rs = groups[largest]
        idle = med(rs, "rss_idle_kb") / 1024
        per = med(rs, "bytes_per_poll")
        cost = med(rs, "steady.cpu_us_per_poll")
        w("## Sizes this machine can't run")
        w("")
        w("The file-descriptor hard limit here is %s and this user can't raise it, so neither the bench nor the relay can hold more than about that "
          "many connections: %s servers were not run. Straight lines through the largest size "
          "run (%s servers), for a first idea only:"
          % (os.environ.get("RELAY_BENCH_LIMIT", "?"), ", ".join(
              format(int(n), ",") for n in skipped), format(largest[1], ",")))
        w("")
        w("| servers | RSS, all polls held | polls/s (15 s holds) | share of a core |")
        w("|---|---|---|---|")
        for n in skipped:
            n = int(n)
            w("| %s | %.0f MiB | %s | %.2f |" % (
                format(n, ","), idle + n * per / 1048576, format(round(n / 15), ","),
                n / 15 * cost / 1e6))
        w("")
        w("Run as root (or with `ulimit -Hn` above twice the size) elsewhere to measure them.")
        w("")

    w("## What went wrong")
    w("")
    any_errors = False
    for key, rs in groups.items():
        errors = {}
        refusals = {}
        for r in rs:
            for what, n in (r.get("errors") or {}).items():
                errors[what] = errors.get(what, 0) + n
            for metric, n in (r.get("relay_metrics") or {}).items():
                if ("refusals" in metric or "closed_for_room" in metric or "store_failures" in
                        metric) and n:
                    refusals[metric] = refusals.get(metric, 0) + n
            lost = get(r, "delivery.lost")
            if lost:
                errors["messages never delivered (within 20 s of the last send)"] = errors.get(
                    "messages never delivered (within 20 s of the last send)", 0) + lost
            if r.get("failed"):
                errors["the run failed: " + r["failed"]] = errors.get(
                    "the run failed: " + r["failed"], 0) + 1
        if errors or refusals:
            any_errors = True
            w("- %s (%d runs): %s" % (name(key), len(rs), "; ".join(
                ["%s × %d" % (k, v) for k, v in sorted(errors.items())] +
                ["relay metric %s = %d" % (k, v) for k, v in sorted(refusals.items())])))
    if not any_errors:
        w("Nothing: no request failed, no connection was closed, the relays refused nothing.")
    w("")
    print("\n".join(out))


if __name__ == "__main__":
    main()
