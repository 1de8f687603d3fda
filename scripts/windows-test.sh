#!/usr/bin/env bash
# The Windows stage: builds kestravonix-setup.exe, the support tool kv-identity.exe and the
# Windows test programs with mingw-w64 (static OpenSSL and libcurl from scripts/mingw-deps.sh,
# built once per machine and cached),
# then runs them under Wine in Xvfb, the dialogs driven with xdotool (tests/windows/wine_tests.py).
# Run as root on Debian 12.
#
# Environment (all optional):
#   KV_WINDOWS_BUILD_DIR  Windows build directory (default build-windows, the windows preset's)
#   KV_HOST_BUILD_DIR     Linux build with registration-peer and ucid-open (default build, the
#                         default preset's; configured and those two targets built when needed)
#   KV_WINE_PREFIX        Wine prefix, made on first use (default /var/cache/kestravonix/wine)
#   KV_WINE_TESTS         names of wine_tests.py tests to run (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export DEBIAN_FRONTEND=noninteractive

step() { printf '\n==== %s ====\n' "$*"; }

bash scripts/setup.sh g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine wine64 xvfb xauth \
    xdotool imagemagick dpkg-dev

step "mingw-w64 OpenSSL and libcurl"
deps=$(bash scripts/mingw-deps.sh | tail -n 1)
echo "using $deps"

step "Windows build"
build=${KV_WINDOWS_BUILD_DIR:-$root/build-windows}
cmake --preset windows -B "$build" -DKV_MINGW_DEPS="$deps" >/dev/null
cmake --build "$build" -j2

step "Linux test peer and record opener"
host=${KV_HOST_BUILD_DIR:-$root/build}
if [[ ! -f $host/CMakeCache.txt ]]; then
    cmake --preset default -B "$host" >/dev/null
fi
cmake --build "$host" -j2 --target registration-peer ucid-open

step "Wine"
prefix=${KV_WINE_PREFIX:-/var/cache/kestravonix/wine}
mkdir -p "$(dirname "$prefix")"
only=()
if [[ -n ${KV_WINE_TESTS:-} ]]; then
    read -r -a names <<<"$KV_WINE_TESTS"
    only=(--only "${names[@]}")
fi
xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
    python3 tests/windows/wine_tests.py --build "$build" --host-build "$host" \
    --prefix "$prefix" --work "$build/wine-work" "${only[@]}"
