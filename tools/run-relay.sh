#!/usr/bin/env bash
# Installs what is missing, builds a Release lumarorelay and runs it with its defaults: plain
# HTTP on 127.0.0.1:8787, the embedded store in ~/.local/share/lumarorelay, and the web app of
# this checkout (webapp/) at http://127.0.0.1:8787/. Extra arguments go to the relay (for
# example -listen 127.0.0.1:0 or -data /tmp/relay).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DLUMARO_BUILD_TESTS=OFF \
  -DLUMARO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target lumarorelay
exec ./build/relayd/lumarorelay -web webapp "$@"
