#!/usr/bin/env bash
# Installs what is missing, builds a Release binary and runs the server with its defaults.
# Extra arguments go to the server (for example -no-browser or -port 47900).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DLUMARO_BUILD_TESTS=OFF \
  -DLUMARO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target lumaroserver
exec ./build/lumaroserver "$@"
