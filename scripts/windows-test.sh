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
    xdotool imagemagick dpkg-dev osslsigncode

step "mingw-w64 OpenSSL and libcurl"
deps=$(bash scripts/mingw-deps.sh | tail -n 1)
echo "using $deps"

step "Windows build"
build=${KV_WINDOWS_BUILD_DIR:-$root/build-windows}
cmake --preset windows -B "$build" -DKV_MINGW_DEPS="$deps" >/dev/null
cmake --build "$build" -j2

step "reproducible program file"
# Two clean builds of the program alone, in build directories of different names: the first
# may take its objects from ccache (compiled in another directory), the second compiles
# everything itself. The files must be the same byte for byte, and equal to the main build's,
# and hold no path of the checkout or the build directories.
repro=$build/reproducible
rm -rf "$repro"
program=src/enrol/kestravonix-setup.exe
for side in one second-build; do
    [[ $side == one ]] || export CCACHE_DISABLE=1
    cmake --preset windows -B "$repro/$side" -DKV_MINGW_DEPS="$deps" >/dev/null
    cmake --build "$repro/$side" -j2 --target kestravonix-setup >/dev/null
done
unset CCACHE_DISABLE
sha256sum "$repro/one/$program" "$repro/second-build/$program" "$build/$program"
for other in "$repro/second-build/$program" "$build/$program"; do
    if ! cmp "$repro/one/$program" "$other"; then
        diff <(x86_64-w64-mingw32-objdump -x "$repro/one/$program") \
            <(x86_64-w64-mingw32-objdump -x "$other") | head -n 40 || true
        echo "FAIL the program file is not reproducible: $other differs" >&2
        exit 1
    fi
done
if grep -a -o -F -e "$root" -e "$build" -e "$repro" "$repro/one/$program" | sort -u | grep .; then
    echo "FAIL the program file holds a build path" >&2
    exit 1
fi
echo "the program file is reproducible"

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
