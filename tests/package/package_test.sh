#!/usr/bin/env bash
# Installs the Debian package, starts the server it installed, asks the setup page on 127.0.0.1
# for the status, and removes the package again: the user's settings stay where they were.
#   bash tests/package/package_test.sh build/lumaroserver_VERSION_ARCH.deb
# Needs root (or sudo). Refuses to run where a lumaroserver package is installed already, so
# that it never replaces or removes one it did not install.
set -euo pipefail

deb=$(realpath "$1")
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

fail() {
  echo "package test: $*" >&2
  exit 1
}

# check_copyright FILE LICENCE... (it calls fail).
source "$(dirname "$0")/check_copyright.sh"

if dpkg-query -W -f='${Status}' lumaroserver 2>/dev/null | grep -q "install ok installed"; then
  fail "a lumaroserver package is installed already; not touching it"
fi

home=$(mktemp -d /tmp/lumaro-package-XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if dpkg-query -W -f='${Status}' lumaroserver 2>/dev/null | grep -q "install ok installed"; then
    "${sudo_cmd[@]}" dpkg -r lumaroserver >/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT

echo "Contents:"
dpkg-deb -c "$deb" | awk '{print "  " $6}'
dpkg-deb -f "$deb" Package Version Depends

"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >/dev/null
for f in /usr/bin/lumaroserver /usr/lib/systemd/user/lumaroserver.service \
  /usr/share/applications/lumaroserver.desktop /usr/share/man/man1/lumaroserver.1.gz \
  /usr/share/doc/lumaroserver/copyright; do
  [ -e "$f" ] || fail "$f is not installed"
done
# The licences of what the program holds (the vendored WebRTC stack among them), in Debian's
# machine-readable form.
check_copyright /usr/share/doc/lumaroserver/copyright Expat MPL-2.0 BSD-3-clause BSL-1.0
grep -qx 'ExecStart="/usr/bin/lumaroserver" -no-browser' /usr/lib/systemd/user/lumaroserver.service ||
  fail "the unit does not start the installed program"
grep -qx 'Restart=on-failure' /usr/lib/systemd/user/lumaroserver.service || fail "the unit does not restart"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify /usr/lib/systemd/user/lumaroserver.service || fail "systemd refuses the unit"
fi
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate /usr/share/applications/lumaroserver.desktop || fail "invalid desktop entry"
fi
# Every option of the program is in its manual page.
manual=$(zcat /usr/share/man/man1/lumaroserver.1.gz)
for option in $(/usr/bin/lumaroserver -help 2>&1 | sed -n 's/^  -\([a-z-]*\).*/\1/p'); do
  grep -qF -- ".B \\-${option//-/\\-}" <<<"$manual" || fail "the manual page lacks -$option"
done

# Start it as the user would, with a home of its own and a port nobody else uses.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$home/Music"
HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/run" \
  /usr/bin/lumaroserver -no-browser -port "$port" -name "Package test" -folder "$home/Music" \
  >"$home/out.log" 2>&1 &
server_pid=$!
state=""
for _ in $(seq 1 100); do
  if state=$(curl -sf -H 'X-Lumaro: 1' "http://127.0.0.1:$port/api/state"); then
    break
  fi
  kill -0 "$server_pid" 2>/dev/null || { cat "$home/out.log" >&2; fail "the server ended"; }
  sleep 0.1
done
[ -n "$state" ] || fail "no answer from http://127.0.0.1:$port/api/state"
echo "Status: $state"
grep -q '"server_name":"Package test"' <<<"$state" || fail "unexpected status"
grep -q '"autostart_method":"xdg-autostart"' <<<"$state" || fail "unexpected start-at-log-on method"
grep -q '"watch":"changes"' <<<"$state" || fail "the music folder is not watched for changes"
kill "$server_pid"
wait "$server_pid" || true
server_pid=""

settings="$home/.config/LumaroServer/config.json"
[ -f "$settings" ] || fail "no settings were written"
before=$(sha256sum "$settings")

"${sudo_cmd[@]}" dpkg -r lumaroserver >/dev/null
for f in /usr/bin/lumaroserver /usr/lib/systemd/user/lumaroserver.service \
  /usr/share/applications/lumaroserver.desktop /usr/share/man/man1/lumaroserver.1.gz; do
  [ ! -e "$f" ] || fail "$f is left after removal"
done
[ "$(sha256sum "$settings")" = "$before" ] || fail "the settings changed on removal"
echo "package test: installed, started, answered and removed; the settings stay"
