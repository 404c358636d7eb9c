#!/usr/bin/env bash
# Runs a Windows console program under wine64 in the prefix $WINEPREFIX (which the caller owns:
# this script starts no wineserver of its own and ends none).
#
#   WINEPREFIX=/tmp/prefix tools/wine-exe.sh build-windows/LumaroServer.exe -config /tmp/x.json
#
# Arguments that are absolute Linux paths reach the program as paths on wine's Z: drive
# (/tmp/x.json becomes Z:\tmp\x.json), so a test can hand the same paths to the Linux binary
# and to the Windows one. The program replaces this script (exec): signals sent to this
# process reach the program.
set -euo pipefail
: "${WINEPREFIX:?set WINEPREFIX to the wine prefix to run in}"
export WINEDEBUG=${WINEDEBUG:--all}
# No prompts for installing Mono or Gecko in a fresh prefix.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

args=()
for arg in "$@"; do
  if [[ $arg == /* ]]; then
    arg="Z:${arg//\//\\}"
  fi
  args+=("$arg")
done
exec /usr/lib/wine/wine64 "${args[@]}"
