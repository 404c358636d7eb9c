#!/bin/bash
# The relay under load, the whole comparison in one run: lumarorelay on SQLite with 10,000,
# 50,000 and 100,000 polling servers, the Python development relay with as many as it survives,
# and two lumarorelay processes on one PostgreSQL database (servers poll one, phones send to the
# other). The configurations take turns, round after round, so that the load of other work on a
# shared machine falls on all of them alike; results.md gets the medians.
#
#   bench/relay/run.sh [--rounds N] [--sizes "10000 50000 100000"] [--python-sizes "1000 2000"]
#                      [--postgres-servers N] [--build DIR]
#
# Run it as root (or with `ulimit -Hn` above twice the largest size): the bench raises its
# file-descriptor limit and the relays it starts inherit it. PostgreSQL runs from Debian's
# postgresql-15 programs in a throwaway cluster in a temporary folder, as the postgres user when
# run as root, and is stopped and removed at the end, also when the run fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD

ROUNDS=3
SIZES="10000 50000 100000"
PYTHON_SIZES="1000"
PG_SERVERS=10000
BUILD=build-bench
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) ROUNDS=$2; shift 2 ;;
    --sizes) SIZES=$2; shift 2 ;;
    --python-sizes) PYTHON_SIZES=$2; shift 2 ;;
    --postgres-servers) PG_SERVERS=$2; shift 2 ;;
    --build) BUILD=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DLUMARO_BUILD_TESTS=OFF > /dev/null
cmake --build "$BUILD" --target lumarorelay relay_bench -j2
RELAY=$ROOT/$BUILD/relayd/lumarorelay
BENCH=$ROOT/$BUILD/bench/relay/relay_bench

# One descriptor per server in the bench and in the relay: a size above the hard limit can't run
# here; the largest one that can takes its place.
ulimit -n "$(ulimit -Hn)"
LIMIT=$(ulimit -Hn)
if [ "$LIMIT" != unlimited ]; then
  FIT=$(( (LIMIT - 1000) / 1000 * 1000 ))
  KEPT=
  for n in $SIZES; do
    if [ "$n" -le "$FIT" ]; then KEPT="$KEPT $n"; else SKIPPED="${SKIPPED:-} $n"; fi
  done
  if [ -n "${SKIPPED:-}" ]; then
    echo "file-descriptor hard limit $LIMIT: skipping$SKIPPED servers, running $FIT instead" \
      "(run as root or raise ulimit -Hn for them)" >&2
    case " $KEPT " in *" $FIT "*) ;; *) KEPT="$KEPT $FIT" ;; esac
  fi
  SIZES=$KEPT
fi
export RELAY_BENCH_SKIPPED="${SKIPPED:-}" RELAY_BENCH_LIMIT="$LIMIT"

WORK=$(mktemp -d /tmp/relay-run.XXXXXX)
chmod 755 "$WORK"
# Every run's RESULT line lands here at once, so that an interrupted run keeps what it measured.
JSON=$ROOT/bench/relay/results.jsonl
: > "$JSON"
# What the runs printed, kept after the run.
LOG=${TMPDIR:-/tmp}/relay-bench-run.log
: > "$LOG"
PGBIN=/usr/lib/postgresql/15/bin
PGDIR=
AS_PG=()
cleanup() {
  if [ -n "$PGDIR" ] && [ -f "$PGDIR/data/postmaster.pid" ]; then
    "${AS_PG[@]}" "$PGBIN/pg_ctl" -D "$PGDIR/data" -m immediate -w stop > /dev/null 2>&1 || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The throwaway cluster.
PG_CONNINFO=
if [ -n "$PG_SERVERS" ] && [ "$PG_SERVERS" != 0 ] && [ -x "$PGBIN/initdb" ]; then
  PGDIR=$WORK/pg
  mkdir -p "$PGDIR"
  if [ "$(id -u)" = 0 ]; then
    chown postgres: "$PGDIR"
    AS_PG=(runuser -u postgres --)
  fi
  "${AS_PG[@]}" "$PGBIN/initdb" -D "$PGDIR/data" -U relaybench --auth=trust -E UTF8 --locale=C \
    --no-sync > "$WORK/initdb.log" 2>&1
  PG_PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  {
    echo "listen_addresses = '127.0.0.1'"
    echo "port = $PG_PORT"
    echo "unix_socket_directories = '$PGDIR'"
    echo "max_connections = 100"
    echo "shared_buffers = 128MB"
  } | "${AS_PG[@]}" tee -a "$PGDIR/data/postgresql.auto.conf" > /dev/null
  "${AS_PG[@]}" "$PGBIN/pg_ctl" -D "$PGDIR/data" -l "$PGDIR/server.log" -w -t 60 start > /dev/null
  PG_CONNINFO="host=127.0.0.1 port=$PG_PORT user=relaybench connect_timeout=5"
  PG_RUN=0
fi

run() {
  echo "== $*" | tee -a "$LOG"
  "$BENCH" --json "$JSON" "$@" 2>&1 | tee -a "$LOG" || echo "(the bench failed: $*)" | tee -a "$LOG"
}

for round in $(seq 1 "$ROUNDS"); do
  echo "=== round $round of $ROUNDS" | tee -a "$LOG"
  for n in $SIZES; do
    run --relay lumarorelay --program "$RELAY" --servers "$n" --steady-seconds 20
  done
  for n in $PYTHON_SIZES; do
    # It listens with a backlog of 5: more connection attempts at once only time out and retry.
    # Fewer messages, more slowly: it can't take the others' 200 a second.
    run --relay python --program "$ROOT/tools/relay/relay.py" --servers "$n" --presign 20000 \
      --rate-connections 8 --connects 4 --messages 1000 --message-rate 50 --steady-seconds 20
  done
  if [ -n "$PG_CONNINFO" ]; then
    PG_RUN=$((PG_RUN + 1))
    "${AS_PG[@]}" "$PGBIN/psql" -X -q -h 127.0.0.1 -p "$PG_PORT" -U relaybench -d postgres \
      -c "CREATE DATABASE relay_$PG_RUN" > /dev/null
    run --relay lumarorelay --program "$RELAY" --servers "$PG_SERVERS" --steady-seconds 20 \
      --postgres "$PG_CONNINFO dbname=relay_$PG_RUN"
  fi
done

/usr/bin/python3 "$ROOT/bench/relay/report.py" "$JSON" > "$ROOT/bench/relay/results.md"
echo "wrote bench/relay/results.md"
