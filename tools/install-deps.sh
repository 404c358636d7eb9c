#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Lumaro Server needs.
# Safe to run again: it refreshes the package lists once and installs only what is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config clang-format
  libtag1-dev libsodium-dev libcurl4-openssl-dev libboost-dev nlohmann-json3-dev
  libdeflate-dev libre2-dev libfmt-dev libssl-dev
  # the relay service: its embedded store, and PostgreSQL for several processes (the tests start
  # a throwaway cluster with initdb and pg_ctl; no system service is used)
  libsqlite3-dev libpq-dev postgresql-15
  libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev
  # the Debian package (its dependencies come from dpkg-shlibdeps)
  dpkg-dev
  # the Windows build (tools/build-windows.sh): cross compiler, zlib for it, wine for its tests,
  # NSIS for the installer
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev ninja-build ccache wine64 nsis zip
  # fuzzers (libFuzzer comes with clang's runtime libraries)
  clang libclang-rt-14-dev
  # the desktops' own readers of the start-at-log-on entry (desktop-file-validate, gio)
  desktop-file-utils libglib2.0-bin
  # audio fixtures for the library tests
  ffmpeg lame flac vorbis-tools opus-tools
  # test peers and development relay
  python3 python3-nacl python3-aiortc
  # the network rig of tests/net: namespaces, NAT routers, a TURN server
  iproute2 nftables coturn
  # browser tests, and a reader of the setup page's QR codes
  chromium zbar-tools
  ca-certificates curl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js may come from elsewhere on a machine (it carries its own npm); only
# fall back to Debian's packages when there is none.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
