#!/usr/bin/env bash
# Fails when code outside base/platform/ includes a system header that differs between POSIX
# systems and Windows, or tests for the platform with the preprocessor: such code belongs behind
# one of the platform layer's headers.
set -euo pipefail
cd "$(dirname "$0")/.."

pattern='#include <(unistd|fcntl|dirent|pthread|signal|spawn|poll|windows|winsock2|ws2tcpip|shellapi|shlobj|io|direct|sys/[a-z_]+)\.h>|#if(def|ndef)? .*(_WIN32|__linux__|__APPLE__|__unix__)'
found=$(grep -rnE "$pattern" app library relay peers web base --include='*.cpp' --include='*.hpp' |
  grep -v '^base/platform/' || true)
if [ -n "$found" ]; then
  echo "platform calls outside base/platform/:"
  echo "$found"
  exit 1
fi
echo "platform calls only in base/platform/"
