#!/usr/bin/env bash
# Fails when a folder includes a header of a folder it must not depend on. The arrows point one
# way: app -> web, peers, relay, library -> base, and peers -> relay, library; the relay service
# relayd -> relay -> base.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [base]="base"
  [library]="base library"
  [relay]="base relay"
  [web]="base web"
  [peers]="base library relay peers"
  [app]="base library relay peers web app"
  [relayd]="base relay relayd"
)

status=0
for folder in "${!allowed[@]}"; do
  while IFS= read -r line; do
    target=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$line")
    if [[ " ${allowed[$folder]} " != *" $target "* ]]; then
      echo "$folder must not depend on $target: $line"
      status=1
    fi
  done < <(grep -rnE '^#include "[a-z_]+/' "$folder" --include='*.cpp' --include='*.hpp' || true)
done
[ $status -eq 0 ] && echo "every include follows the dependency arrows"
exit $status
