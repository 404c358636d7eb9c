#!/usr/bin/env bash
# The relay's own HTTPS: with -cert and -key it serves TLS (the first line says https://),
# answers /lumaro/health over it, takes a renewed certificate on SIGHUP without a restart, keeps
# the one it has when the new files don't make a pair, and stops with status 0 on SIGTERM.
#   bash tests/relayd/https_reload_test.sh PATH/TO/lumarorelay
set -euo pipefail

relay=$(realpath "$1")
work=$(mktemp -d /tmp/lumaro-relay-https-XXXXXX)
relay_pid=""
cleanup() {
  if [ -n "$relay_pid" ]; then
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "https test: $*" >&2
  [ -f "$work/err" ] && sed 's/^/  relay: /' "$work/err" >&2
  exit 1
}

# A self-signed certificate for 127.0.0.1, valid for a day.
make_cert() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj "/CN=lumarorelay test $1" -addext "subjectAltName=IP:127.0.0.1" \
    -keyout "$work/$1.key" -out "$work/$1.crt" 2>/dev/null
}
fingerprint_of_file() {
  openssl x509 -noout -fingerprint -sha256 -in "$1" | cut -d= -f2
}
served_fingerprint() {
  openssl s_client -connect "127.0.0.1:$port" -servername localhost </dev/null 2>/dev/null |
    openssl x509 -noout -fingerprint -sha256 2>/dev/null | cut -d= -f2
}
# Replaces a file the way renewal tools do: the new one is complete before it takes the name.
install_file() {
  cp "$1" "$2.new"
  mv -f "$2.new" "$2"
}
# Waits up to 5 seconds for the served certificate to be the one of FILE.
wait_for_served() {
  local want
  want=$(fingerprint_of_file "$1")
  for _ in $(seq 1 50); do
    [ "$(served_fingerprint)" = "$want" ] && return 0
    sleep 0.1
  done
  return 1
}

make_cert first
make_cert second
make_cert stray
install_file "$work/first.crt" "$work/relay.crt"
install_file "$work/first.key" "$work/relay.key"

"$relay" -listen 127.0.0.1:0 -data "$work/data" -cert "$work/relay.crt" -key "$work/relay.key" \
  >"$work/out" 2>"$work/err" &
relay_pid=$!
first=""
for _ in $(seq 1 100); do
  first=$(head -n 1 "$work/out")
  [ -n "$first" ] && break
  kill -0 "$relay_pid" 2>/dev/null || fail "the relay ended"
  sleep 0.1
done
[[ "$first" =~ ^listening\ https://127\.0\.0\.1:([0-9]+)/lumaro/api$ ]] ||
  fail "unexpected first line: '$first'"
port=${BASH_REMATCH[1]}
[ "$port" -ne 0 ] || fail "port 0 was not replaced by the port in use"

health=$(curl -sS --max-time 5 --cacert "$work/first.crt" "https://127.0.0.1:$port/lumaro/health") ||
  fail "no answer from /lumaro/health over TLS"
[ "$(tr -d ' \n' <<<"$health")" = '{"ok":true}' ] || fail "unexpected health: $health"
# Plain HTTP on the TLS port is not served.
if curl -s --max-time 5 "http://127.0.0.1:$port/lumaro/health" | grep -q '"ok"'; then
  fail "the TLS port answered plain HTTP"
fi
[ "$(served_fingerprint)" = "$(fingerprint_of_file "$work/first.crt")" ] ||
  fail "the served certificate is not the one given"

# Renewal: new files in place, then SIGHUP.
install_file "$work/second.key" "$work/relay.key"
install_file "$work/second.crt" "$work/relay.crt"
kill -HUP "$relay_pid"
wait_for_served "$work/second.crt" || fail "the renewed certificate is not served after SIGHUP"
curl -sf --max-time 5 --cacert "$work/second.crt" "https://127.0.0.1:$port/lumaro/health" \
  >/dev/null || fail "/lumaro/health does not answer with the renewed certificate"
if curl -s --max-time 5 --cacert "$work/first.crt" "https://127.0.0.1:$port/lumaro/health" \
  >/dev/null; then
  fail "the old certificate is still served"
fi
grep -q "Certificate reloaded" "$work/err" || fail "the reload is not in the log"

# A certificate whose key is not beside it: the relay keeps serving the one it has.
install_file "$work/stray.crt" "$work/relay.crt"
kill -HUP "$relay_pid"
for _ in $(seq 1 50); do
  grep -q "Kept the old certificate" "$work/err" && break
  sleep 0.1
done
grep -q "Kept the old certificate" "$work/err" || fail "a mismatched pair was not refused"
kill -0 "$relay_pid" 2>/dev/null || fail "the relay ended on a mismatched pair"
[ "$(served_fingerprint)" = "$(fingerprint_of_file "$work/second.crt")" ] ||
  fail "a mismatched pair replaced the certificate"
curl -sf --max-time 5 --cacert "$work/second.crt" "https://127.0.0.1:$port/lumaro/health" \
  >/dev/null || fail "/lumaro/health stopped answering after a refused reload"

kill -TERM "$relay_pid"
status=0
wait "$relay_pid" || status=$?
relay_pid=""
[ "$status" -eq 0 ] || fail "the relay ended with status $status on SIGTERM"
echo "https test: served, renewed on SIGHUP, kept on a bad pair, stopped"
