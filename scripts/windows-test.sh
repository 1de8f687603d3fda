#!/usr/bin/env bash
# The Windows stage: builds kestravonix-setup.exe, the support tool kv-identity.exe and the
# Windows test programs with mingw-w64 (static OpenSSL and libcurl from scripts/mingw-deps.sh,
# built once per machine and cached),
# then runs them under Wine in Xvfb, the dialogs driven with xdotool (tests/windows/wine_tests.py).
# Run as root on Debian 12.
#
# Environment (all optional):
#   KV_WINDOWS_BUILD_DIR  Windows build directory (default build-windows, the windows preset's)
#   KV_RELEASE_BUILD_DIR  the program built as a vendor release against the test peer's port
#                         (default: the Windows build directory with "-release" added)
#   KV_HOST_BUILD_DIR     Linux build with registration-peer and ucid-open (default build, the
#                         default preset's; configured and those two targets built when needed)
#   KV_WINE_PREFIX        Wine prefix, made on first use (default /var/cache/kestravonix/wine)
#   KV_WINE_TESTS         names of wine_tests.py tests to run (default: all)
#   KV_JOBS               build jobs, here and for the mingw libraries (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export DEBIAN_FRONTEND=noninteractive

. scripts/steps.sh
jobs=${KV_JOBS:-$(nproc)}
export KV_JOBS=$jobs

step "packages for the Windows stage"
bash scripts/setup.sh g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine wine64 xvfb xauth \
    xdotool imagemagick dpkg-dev osslsigncode tinyproxy locales

# The locales whose ANSI code pages the program is run in: Windows-1252, 1251 and 932. Wine
# takes the code page from LANG even without them, but its Unix side would run in the C
# library's "C" locale, as no user's system does.
for locale in en_US ru_RU ja_JP; do
    if ! locale -a | grep -qx "$locale.utf8"; then
        localedef -i "$locale" -f UTF-8 "$locale.UTF-8"
    fi
done

step "mingw-w64 OpenSSL and libcurl"
deps=$(bash scripts/mingw-deps.sh | tail -n 1)
echo "using $deps"

step "Windows build"
build=${KV_WINDOWS_BUILD_DIR:-$root/build-windows}
cmake --preset windows -B "$build" -DKV_MINGW_DEPS="$deps" >/dev/null
cmake --build "$build" -j"$jobs"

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
    cmake --build "$repro/$side" -j"$jobs" --target kestravonix-setup >/dev/null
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

step "Vendor release build against the test peer"
# Configured as a vendor configures a release: no authority file (KV_CA_BUNDLE empty: the
# Windows certificate store), the endpoint fixed at build time. The endpoint is the test peer
# on loopback, on a port that is free now and below the range the system hands out for
# ephemeral ports, so that no outgoing connection takes it before the peer listens there.
release=${KV_RELEASE_BUILD_DIR:-$build-release}
port=$(python3 - <<'PY'
import random, socket
for _ in range(100):
    port = random.randint(20000, 32767)
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
    print(port)
    break
PY
)
cmake --preset windows -B "$release" -DKV_MINGW_DEPS="$deps" -DKV_CA_BUNDLE= \
    -DKV_REGISTRATION_ENDPOINT="https://127.0.0.1:$port/dr.php" >/dev/null
cmake --build "$release" -j"$jobs" --target kestravonix-setup

step "Linux test peer, record opener and key issuer"
host=${KV_HOST_BUILD_DIR:-$root/build}
if [[ ! -f $host/CMakeCache.txt ]]; then
    cmake --preset default -B "$host" >/dev/null
fi
cmake --build "$host" -j"$jobs" --target registration-peer ucid-open kv-key-fixture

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
    --release-build "$release" --prefix "$prefix" --work "$build/wine-work" "${only[@]}"
