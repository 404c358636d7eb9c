#!/usr/bin/env bash
# Installs the relay's Debian package, checks its files, starts the installed program as the
# unit would (but directly: a test machine need not run systemd) on a free loopback port with a
# data folder of its own, asks /lumaro/health, stops it, and removes and purges the package.
#   bash tests/package/relay_package_test.sh build/lumarorelay_VERSION_ARCH.deb
# Needs root (or sudo). Refuses to run where a lumarorelay package is installed already, so
# that it never replaces or removes one it did not install.
set -euo pipefail

deb=$(realpath "$1")
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

fail() {
  echo "relay package test: $*" >&2
  exit 1
}

# check_copyright FILE LICENCE... (it calls fail).
source "$(dirname "$0")/check_copyright.sh"

installed() {
  dpkg-query -W -f='${Status}' lumarorelay 2>/dev/null | grep -q "install ok installed"
}

if dpkg-query -W -f='${Status}' lumarorelay 2>/dev/null | grep -qv "not-installed"; then
  fail "a lumarorelay package is installed (or its configuration kept) already; not touching it"
fi

files=(/usr/bin/lumarorelay /usr/lib/systemd/system/lumarorelay.service
  /usr/share/man/man8/lumarorelay.8.gz /usr/share/doc/lumarorelay/README
  /usr/share/doc/lumarorelay/copyright)
unit=/usr/lib/systemd/system/lumarorelay.service
# What deb-systemd-helper makes for an enabled unit, and the mask a removal leaves until purge.
links=(/etc/systemd/system/multi-user.target.wants/lumarorelay.service
  /etc/systemd/system/lumarorelay.service)

work=$(mktemp -d /tmp/lumaro-relay-package-XXXXXX)
relay_pid=""
cleanup() {
  if [ -n "$relay_pid" ]; then
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
  fi
  if dpkg-query -W -f='${Status}' lumarorelay 2>/dev/null | grep -qv "not-installed"; then
    "${sudo_cmd[@]}" dpkg --purge lumarorelay >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "Contents:"
dpkg-deb -c "$deb" | awk '{print "  " $6}'
dpkg-deb -f "$deb" Package Version Section Depends
[ "$(dpkg-deb -f "$deb" Package)" = lumarorelay ] || fail "the package is not named lumarorelay"
# Only the relay: nothing of the server's package.
if dpkg-deb -c "$deb" | grep -q lumaroserver; then
  fail "the relay package holds files of the server's"
fi
# The web app, whole: every file of webapp/ in the folder the relay serves by default.
dpkg-deb -c "$deb" | awk '{print $6}' | grep -qx './usr/share/lumarorelay/web/' ||
  fail "the package has no /usr/share/lumarorelay/web/"
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
webapp_files=$(cd "$source_dir/webapp" && find . -type f | sort)
[ -n "$webapp_files" ] || fail "webapp/ holds no files"
packaged=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed -n 's|^\./usr/share/lumarorelay/web/|./|p' |
  grep -v '/$' | sort)
[ "$packaged" = "$webapp_files" ] ||
  fail "the package's web app differs from webapp/: $(diff <(echo "$webapp_files") <(echo "$packaged") | tr '\n' ' ')"

"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >/dev/null
installed || fail "dpkg did not install the package"
for f in "${files[@]}"; do
  [ -e "$f" ] || fail "$f is not installed"
done
[ -f /usr/share/lumarorelay/web/index.html ] || fail "the web app is not installed"
# The licences of what the program holds, in Debian's machine-readable form.
check_copyright /usr/share/doc/lumarorelay/copyright Expat BSL-1.0
[ -x /usr/bin/lumarorelay ] || fail "/usr/bin/lumarorelay is not executable"
# Debian 12 merges /lib into /usr/lib: the unit is found under either name.
[ -e /lib/systemd/system/lumarorelay.service ] || fail "systemd won't find the unit in /lib"

# The unit: what it starts, as whom, and what it may do.
grep -qx 'ExecStart=/usr/bin/lumarorelay $LUMARORELAY_OPTIONS' "$unit" ||
  fail "the unit does not start the installed program with its options"
grep -qx 'Environment="LUMARORELAY_OPTIONS=-listen 127.0.0.1:8787 -data /var/lib/lumarorelay"' \
  "$unit" || fail "the unit's default options are not loopback and /var/lib/lumarorelay"
grep -qx 'EnvironmentFile=-/etc/default/lumarorelay' "$unit" || fail "the unit ignores /etc/default"
for line in 'DynamicUser=yes' 'StateDirectory=lumarorelay' 'NoNewPrivileges=yes' \
  'ProtectSystem=strict' 'ProtectHome=yes' 'PrivateTmp=yes' 'Restart=on-failure' \
  'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' 'ExecReload=/bin/kill -HUP $MAINPID'; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
# Room for every connection the relay keeps open by default, and then some.
max_connections=$(/usr/bin/lumarorelay -help 2>&1 |
  sed -n 's/^  -max-connections .*(default \([0-9]*\)).*/\1/p')
limit=$(sed -n 's/^LimitNOFILE=\([0-9]*\)$/\1/p' "$unit")
[ -n "$max_connections" ] || fail "-help names no default for -max-connections"
[ -n "$limit" ] && [ "$limit" -gt "$max_connections" ] ||
  fail "LimitNOFILE=$limit does not leave room for $max_connections connections"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" || fail "systemd refuses the unit"
fi
# The installation enabled the service (without starting it where systemd doesn't run).
[ -L "${links[0]}" ] || fail "the service is not enabled"

# Every option of the program is in its manual page, which formats without a warning.
manual=$(zcat /usr/share/man/man8/lumarorelay.8.gz)
grep -q '^\.TH LUMARORELAY 8 ' <<<"$manual" || fail "the manual page is not lumarorelay(8)"
count=0
for option in $(/usr/bin/lumarorelay -help 2>&1 | sed -n 's/^  -\([a-z-]*\).*/\1/p'); do
  grep -qF -- ".B \\-${option//-/\\-}" <<<"$manual" || fail "the manual page lacks -$option"
  count=$((count + 1))
done
[ "$count" -ge 5 ] || fail "-help lists only $count options"
if command -v groff >/dev/null; then
  warnings=$(zcat /usr/share/man/man8/lumarorelay.8.gz | groff -man -Tutf8 -ww -z 2>&1)
  [ -z "$warnings" ] || fail "the manual page formats with warnings: $warnings"
fi
/usr/bin/lumarorelay -version | grep -qx "lumarorelay $(dpkg-deb -f "$deb" Version)" ||
  fail "-version does not name the package's version"

# Start it as the unit does, on a free port and with a data folder of its own.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work"
/usr/bin/lumarorelay -listen "127.0.0.1:$port" -data "$work/data" >"$work/out" 2>"$work/err" &
relay_pid=$!
first=""
for _ in $(seq 1 100); do
  first=$(head -n 1 "$work/out")
  [ -n "$first" ] && break
  kill -0 "$relay_pid" 2>/dev/null || { cat "$work/err" >&2; fail "the relay ended"; }
  sleep 0.1
done
[ "$first" = "listening http://127.0.0.1:$port/lumaro/api" ] ||
  { cat "$work/err" >&2; fail "unexpected first line: '$first'"; }
health=$(curl -sf --max-time 5 "http://127.0.0.1:$port/lumaro/health") ||
  fail "no answer from /lumaro/health"
echo "Health: $health"
[ "$(tr -d ' \n' <<<"$health")" = '{"ok":true}' ] || fail "unexpected health: $health"
# The web app at the root, from the installed folder: the page, and a service worker that
# every visit checks again.
page=$(curl -sf --max-time 5 "http://127.0.0.1:$port/") ||
  fail "the relay doesn't serve the web app's page at /"
grep -q '<title>Lumaro</title>' <<<"$page" || fail "the page at / is not the web app's"
curl -sf --max-time 5 -o /dev/null -D "$work/sw-headers" "http://127.0.0.1:$port/sw.js" ||
  fail "the relay doesn't serve the service worker"
grep -qi '^content-type: text/javascript' "$work/sw-headers" ||
  fail "the service worker is not served as JavaScript"
grep -qi '^cache-control: no-cache' "$work/sw-headers" ||
  fail "the service worker may be kept by caches"
[ -f "$work/data/relay.db" ] || fail "no relay.db in the data folder"
[ "$(stat -c %a "$work/data")" = 700 ] || fail "the data folder is open to others"
kill -TERM "$relay_pid"
status=0
wait "$relay_pid" || status=$?
relay_pid=""
[ "$status" -eq 0 ] || fail "the relay ended with status $status on SIGTERM"

"${sudo_cmd[@]}" dpkg -r lumarorelay >/dev/null
installed && fail "dpkg -r left the package installed"
for f in "${files[@]}"; do
  [ ! -e "$f" ] || fail "$f is left after removal"
done
[ ! -e /usr/share/lumarorelay ] || fail "/usr/share/lumarorelay is left after removal"
"${sudo_cmd[@]}" dpkg --purge lumarorelay >/dev/null
for f in "${links[@]}"; do
  [ ! -L "$f" ] || fail "$f is left after purge"
done
echo "relay package test: installed, started, answered, stopped, removed and purged"
