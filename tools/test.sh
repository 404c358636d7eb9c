#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: in a Release build and in a build
# with AddressSanitizer and UndefinedBehaviorSanitizer (any report fails the run); between them
# the Debian packages of the Release build (the server's and the relay's) are installed, started
# and removed; then the tests where threads meet under ThreadSanitizer, a short run of each
# fuzzer, and last the Windows build with its unit tests under wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh

# Browser-test tooling (never a browser download: the tests drive Debian's chromium).
for dir in tests/web tests/peers tests/webapp; do
  if [ -f "$dir/package.json" ]; then
    (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  fi
done

jobs=$(nproc)
# Compiler results are cached across runs (ccache comes with the dependencies): a run after a
# small change rebuilds little of the five trees below.
cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Paths inside the clone are hashed relative to it, so that a clone in another folder still
# finds the results of an earlier one.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1

echo "== Release build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "${cache[@]}" >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j2

echo "== Debian packages: installed, started, checked and removed"
rm -f build/lumaroserver_*.deb build/lumarorelay_*.deb
(cd build && cpack -G DEB >/dev/null)
bash tests/package/package_test.sh build/lumaroserver_*.deb
bash tests/package/relay_package_test.sh build/lumarorelay_*.deb

echo "== Sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer)"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMARO_SANITIZE=ON \
  -DLUMARO_BUILD_BENCHMARKS=OFF "${cache[@]}" >/dev/null
cmake --build build-sanitize -j"$jobs"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build-sanitize --output-on-failure -j2

echo "== ThreadSanitizer build: the tests where threads meet"
# Channels and the connection registry (on the real stack), the library's scans and watcher, the
# service with its relay loop, the setup page's server, and the relay service (its event loop and
# the SQLite store's thread). The stack itself is built with ThreadSanitizer too, so that its
# hand-overs to our threads are seen; no suppressions.
tsan_tests=(lumaro_channel_test lumaro_peers_test library_tests app_tests web_http_server_tests
  relayd_service_tests)
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMARO_TSAN=ON \
  -DLUMARO_BUILD_BENCHMARKS=OFF "${cache[@]}" >/dev/null
cmake --build build-tsan -j"$jobs" --target "${tsan_tests[@]}"
unset ASAN_OPTIONS UBSAN_OPTIONS
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
for test in "${tsan_tests[@]}"; do
  binary=$(find build-tsan/tests -type f -name "$test" -perm -u+x | head -n 1)
  if [ -z "$binary" ]; then
    echo "ThreadSanitizer pass: $test was not built" >&2
    exit 1
  fi
  "$binary" --gtest_brief=1
done
unset TSAN_OPTIONS

echo "== Fuzzers (libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer): short smoke runs"
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMARO_FUZZ=ON \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DLUMARO_BUILD_TESTS=OFF \
  -DLUMARO_BUILD_BENCHMARKS=OFF "${cache[@]}" >/dev/null
cmake --build build-fuzz -j"$jobs" --target tags_fuzz json_fuzz request_fuzz http_fuzz relay_fuzz
ctest --test-dir build-fuzz --output-on-failure -R '^fuzz_'

echo "== Windows build (mingw-w64) and its unit tests under wine"
# The libraries of the Windows build are cached outside the clone (tools/build-windows.sh).
bash tools/build-windows.sh --test
