#!/usr/bin/env bash
# Runs the Windows installer under wine, headless, in a wine prefix of its own under /tmp:
# silent install (with and without the start at log-on), the files, the Start-menu entry, the
# uninstall entry and the Run value; the installed server started on a free port of 127.0.0.1,
# asked for its status and switched to start at log-on through the setup page's API (the value
# must not change); a silent uninstall while it runs, which must stop it cleanly (exit status 0,
# not the forced end) and remove the program and the Run value but keep the settings; and last
# an uninstall with /REMOVESETTINGS, which removes them too.
#   bash tests/package/windows_installer_test.sh build-windows/LumaroServer-VERSION-setup.exe
# Every wine call is bounded by a timeout; only this prefix's wineserver is ended.
set -euo pipefail

setup=$(realpath "$1")
program=$(dirname "$setup")/LumaroServer.exe
notices=$(dirname "$setup")/THIRD-PARTY-NOTICES.txt
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

fail() {
  echo "windows installer test: $*" >&2
  exit 1
}

[ -f "$program" ] || fail "no $program beside the installer"

WINEPREFIX=$(mktemp -d /tmp/lumaro-wine-installer-XXXXXX)
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=" # no prompts for Mono or Gecko
unset DISPLAY # headless, even when run from a desktop
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

# A Windows program, bounded in time, its output thrown away. For the programs that leave
# others running (wineboot starts wine's services, the uninstaller a copy of itself), which
# would hold a pipe open.
run() {
  local seconds=$1
  shift
  timeout "$seconds" "$wine" "$@" </dev/null >/dev/null 2>&1
}

# A Windows program, bounded in time; its console output without carriage returns.
win() {
  local seconds=$1
  shift
  timeout "$seconds" "$wine" "$@" </dev/null 2>/dev/null | tr -d '\r'
}

run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\LumaroServer'

# The data of a registry value ("" when it is missing).
reg_value() {
  win 60 reg query "$1" /v "$2" | sed -n "s/^ *$2 *REG_[A-Z_]* *//p" || true
}

# Waits until a command succeeds, at most $1 tenths of a second.
wait_for() {
  local tenths=$1
  shift
  for _ in $(seq 1 "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

start=$SECONDS
"$wineserver" -p
run 300 wineboot --init
# Without a display, wine creates no top-level window unless its null graphics driver is chosen;
# the server's hidden window, to which the uninstaller posts its stop, is one. The driver is
# chosen when wine's desktop starts: its processes are started again.
win 60 reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null
"$wineserver" -k
"$wineserver" -w
"$wineserver" -p
echo "wine prefix ready in $((SECONDS - start)) s: $WINEPREFIX"

# The user's folders, as the system gives them to programs.
unix_path() { win 60 winepath -u "$1"; }
local_appdata=$(win 60 cmd /c echo %LOCALAPPDATA%)
appdata=$(win 60 cmd /c echo %APPDATA%)
{ [ -n "$local_appdata" ] && [ -n "$appdata" ]; } || fail "wine names no application-data folders"
install_dir_win="$local_appdata\\Programs\\Lumaro Server"
exe_win="$install_dir_win\\LumaroServer.exe"
install_dir=$(unix_path "$install_dir_win")
settings_dir=$(unix_path "$appdata\\LumaroServer")
shortcut=$(unix_path "$appdata\\Microsoft\\Windows\\Start Menu\\Programs\\Lumaro Server.lnk")
expected_run="\"$exe_win\" -no-browser"

check_installed() {
  [ -f "$install_dir/LumaroServer.exe" ] || fail "no $install_dir/LumaroServer.exe"
  cmp -s "$program" "$install_dir/LumaroServer.exe" || fail "the installed program is not the build's"
  [ -f "$install_dir/uninstall.exe" ] || fail "no uninstaller"
  cmp -s "$notices" "$install_dir/THIRD-PARTY-NOTICES.txt" ||
    fail "the licences of the program's libraries are not installed"
  [ -f "$shortcut" ] || fail "no Start-menu entry $shortcut"
  strings -el "$shortcut" | grep -qF "$exe_win" || fail "the Start-menu entry does not start $exe_win"
  [ "$(reg_value "$uninstall_key" DisplayName)" = "Lumaro Server" ] || fail "no uninstall entry"
  [ "$(reg_value "$uninstall_key" DisplayVersion)" = "$version" ] || fail "wrong version registered"
  [ "$(reg_value "$uninstall_key" UninstallString)" = "\"$install_dir_win\\uninstall.exe\"" ] ||
    fail "the uninstall entry does not name the uninstaller"
  [ "$(reg_value "$uninstall_key" QuietUninstallString)" = "\"$install_dir_win\\uninstall.exe\" /S" ] ||
    fail "the uninstall entry has no silent uninstall"
}

# The uninstaller runs from a copy of itself in the temporary folder, so that it can delete its
# own file: its first process ends at once, and the test waits for the uninstall entry to go.
uninstall() {
  local started=$SECONDS
  run 60 "$install_dir_win\\uninstall.exe" /S "$@"
  uninstalled() { [ ! -e "$install_dir" ] && [ -z "$(reg_value "$uninstall_key" DisplayName)" ]; }
  wait_for 600 uninstalled || fail "the uninstaller left the program or its entry behind"
  uninstall_seconds=$((SECONDS - started))
  echo "uninstalled in $uninstall_seconds s"
}

version=$(basename "$setup" | sed -n 's/^LumaroServer-\(.*\)-setup\.exe$/\1/p')
[ -n "$version" ] || fail "can't read the version from $setup"

echo "== the notices and the portable zip"
# Every library linked into the program is named with its licence's text; the zip made beside
# the installer holds the program, its README and the notices.
for library in TagLib libsodium libcurl fmt libdeflate RE2 simdjson nlohmann/json "Mbed TLS" \
  libdatachannel libjuice usrsctp plog Boost zlib mingw-w64; do
  grep -q "^$library " "$notices" || fail "the notices do not name $library"
done
grep -qF "Copyright (c) 2026 the Lumaro authors" "$notices" || fail "the notices lack the program's licence"
portable=$(dirname "$setup")/LumaroServer-$version-portable.zip
[ "$(unzip -Z1 "$portable" | sort | tr '\n' ' ')" = "LumaroServer.exe README.txt THIRD-PARTY-NOTICES.txt " ] ||
  fail "the portable zip holds $(unzip -Z1 "$portable" | tr '\n' ' ')"
unzip -p "$portable" THIRD-PARTY-NOTICES.txt | cmp -s - "$notices" || fail "the zip's notices are not the build's"

echo "== silent install, no start at log-on"
run 120 "$setup" /S
check_installed
[ -z "$(reg_value "$run_key" LumaroServer)" ] || fail "a Run value was written without the switch"

echo "== silent install over it, with start at log-on"
run 120 "$setup" /S /STARTATLOGON
check_installed
run_data=$(reg_value "$run_key" LumaroServer)
[ "$run_data" = "$expected_run" ] || fail "Run value '$run_data', expected '$expected_run'"
echo "Run value: $run_data"

echo "== the installed server"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
log=$WINEPREFIX/server.log
# A relay address on 127.0.0.1 where nothing listens: the test never reaches the Internet.
timeout 300 "$wine" "$exe_win" -no-browser -port "$port" -relay http://127.0.0.1:9/lumaro/api \
  </dev/null >"$log" 2>&1 &
server_pid=$!
# Wine names no owner of curl's connection: the page key, which the server keeps beside its
# settings, lets it in as it does the browser.
api() {
  curl -sf -m 10 -H 'X-Lumaro: 1' \
    --cookie "lumaro_key_$port=$(cat "$settings_dir/page-key" 2>/dev/null)" "$@"
}
state=""
answered() { state=$(api "http://127.0.0.1:$port/api/state"); }
if ! wait_for 600 answered; then
  cat "$log" >&2
  fail "no answer from http://127.0.0.1:$port/api/state"
fi
echo "Status: $state"
grep -q '"autostart":{"supported":true,"enabled":true}' <<<"$state" ||
  fail "the server does not see the installer's Run value"
# The setup page writes the value itself: the very same data.
win 60 reg delete "$run_key" /v LumaroServer /f >/dev/null
api -X POST -H 'Content-Type: application/json' -d '{"enabled":true}' \
  "http://127.0.0.1:$port/api/autostart" >/dev/null || fail "the setup page could not switch on the start"
page_data=$(reg_value "$run_key" LumaroServer)
[ "$page_data" = "$run_data" ] || fail "the setup page writes '$page_data', the installer '$run_data'"
[ -f "$settings_dir/lumaroserver.log" ] || fail "no log in $settings_dir"

echo "== silent uninstall while the server runs"
uninstall
status=0
wait "$server_pid" || status=$?
server_pid=""
[ "$status" = 0 ] || { cat "$log" >&2; fail "the server ended with status $status, not by its own stop"; }
# Under wine the exit status of a process ended by force is not the one given to
# TerminateProcess; what shows the forced end is the uninstaller's wait of 10 s before it.
[ "$uninstall_seconds" -lt 10 ] ||
  fail "the uninstall took $uninstall_seconds s: the server did not stop when asked and was ended by force"
[ ! -e "$shortcut" ] || fail "the Start-menu entry is left"
[ -z "$(reg_value "$run_key" LumaroServer)" ] || fail "the Run value is left"
[ -f "$settings_dir/lumaroserver.log" ] || fail "the settings folder was removed without being asked"

echo "== install again, uninstall with /REMOVESETTINGS"
run 120 "$setup" /S
check_installed
uninstall /REMOVESETTINGS
[ ! -e "$settings_dir" ] || fail "the settings folder is left after /REMOVESETTINGS"

echo "windows installer test: passed in $((SECONDS - start)) s"
