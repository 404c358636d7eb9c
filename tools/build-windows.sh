#!/usr/bin/env bash
# Cross-builds the Windows program on Linux with mingw-w64: build-windows/LumaroServer.exe, a
# statically linked Release build, its installer LumaroServer-VERSION-setup.exe (NSIS) and the
# portable LumaroServer-VERSION-portable.zip, VERSION being the project's version.
#
#   bash tools/build-windows.sh           # the program, the installer and the zip
#   bash tools/build-windows.sh --test    # also the unit tests and the installer, run under wine
#
# The third-party libraries (third_party/windows/, built by cmake/windows-libraries/) go into a
# cache outside the clone, named after a hash of their sources, their build files and the
# toolchain: $LUMARO_CACHE (default ~/.cache/lumaro)/windows-HASH. A repeated run reuses them;
# a change to any of those inputs builds them again from scratch.
set -euo pipefail
cd "$(dirname "$0")/.."

run_tests=0
for arg in "$@"; do
  case "$arg" in
    --test) run_tests=1 ;;
    *) echo "usage: $0 [--test]" >&2; exit 2 ;;
  esac
done

bash tools/install-deps.sh

cache_root=${LUMARO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lumaro}
inputs=$({
  find third_party/windows cmake/windows-libraries cmake/mingw-w64.cmake -type f -print0 |
    sort -z | xargs -0 sha256sum
  x86_64-w64-mingw32-gcc-posix --version | head -n 1
  dpkg-query -W mingw-w64-x86-64-dev libz-mingw-w64-dev libboost-dev cmake
} | sha256sum | cut -c1-16)
libraries=$cache_root/windows-$inputs
prefix=$libraries/prefix

if [ ! -f "$prefix/.complete" ]; then
  echo "== Windows libraries: building into $libraries"
  start=$SECONDS
  rm -rf "$libraries"
  cmake -S cmake/windows-libraries -B "$libraries/work" -G Ninja -DLUMARO_PREFIX="$prefix" \
    >/dev/null
  cmake --build "$libraries/work"
  rm -rf "$libraries/work"
  touch "$prefix/.complete"
  echo "== Windows libraries: built in $((SECONDS - start)) s"
else
  echo "== Windows libraries: reusing $libraries"
fi

# Wine runs the test programs for ctest (which lists their tests when it starts). Its prefix
# lives in the cache too; a persistent wineserver saves each test process its start-up (4 s
# instead of 0.25).
export WINEPREFIX=$cache_root/wine
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no prompts for Mono or Gecko
wine=/usr/lib/wine/wine64
emulator="env;WINEPREFIX=$WINEPREFIX;WINEDEBUG=-all;WINEDLLOVERRIDES=$WINEDLLOVERRIDES;$wine"

tests=OFF
if [ "$run_tests" = 1 ]; then
  tests=ON
  mkdir -p "$WINEPREFIX"
  # Kept running for the whole test run, and ended with it (only this prefix's server).
  /usr/lib/wine/wineserver -p
  trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
  # Creates the prefix the first time, and starts wine's own background services here, with no
  # output: started by the first test instead, they would inherit its output pipe and keep
  # ctest waiting for its end.
  "$wine" wineboot --init >/dev/null 2>&1 </dev/null
  # No display: wine's null graphics driver still gives the server its hidden window, through
  # which the tests ask it to stop as the uninstaller does.
  "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 </dev/null
fi

echo "== Windows build"
start=$SECONDS
# Libraries found in another prefix (an older hash) must not stay in the build's cache.
if [ -f build-windows/CMakeCache.txt ] &&
  ! grep -qxF "LUMARO_WINDOWS_LIBRARIES:PATH=$prefix" build-windows/CMakeCache.txt; then
  rm -f build-windows/CMakeCache.txt
fi
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DLUMARO_WINDOWS_LIBRARIES="$prefix" \
  -DLUMARO_BUILD_TESTS=$tests -DLUMARO_BUILD_BENCHMARKS=OFF \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$emulator" \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build build-windows -j"$(nproc)"
echo "== Windows build: done in $((SECONDS - start)) s:"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-windows/CMakeCache.txt)
for file in LumaroServer.exe "LumaroServer-$version-setup.exe" "LumaroServer-$version-portable.zip"; do
  echo "   build-windows/$file, $(stat -c %s "build-windows/$file") bytes"
done

if [ "$run_tests" = 1 ]; then
  echo "== Windows unit tests under wine"
  # One test at a time: each one starts wine processes of its own, and two side by side on two
  # cores leave the tests that wait for an answer within seconds short of time.
  ctest --test-dir build-windows --output-on-failure -j1
  echo "== Windows installer under wine: install, start, stop, uninstall"
  # A wine prefix and a wineserver of its own, so that nothing of the test run is touched.
  (unset WINEPREFIX && bash tests/package/windows_installer_test.sh \
    "build-windows/LumaroServer-$version-setup.exe")
fi
