#!/usr/bin/env bash
# Installs what is needed, builds every configuration and runs every test and check. Each
# step prints its time, and the end every step's time and the total. Environment: KV_JOBS,
# the parallel tests, fuzzers and mingw build jobs (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/steps.sh

step "packages"
bash scripts/setup.sh
jobs=${KV_JOBS:-$(nproc)}
export KV_JOBS=$jobs

# The mingw-w64 OpenSSL and libcurl of the Windows stage build in the background meanwhile, at
# a lower priority than the steps (a finished cache is only looked up); the Windows step waits
# for them.
mingw_log=$(mktemp /tmp/kv-mingw-deps.XXXXXX.log)
nice -n 10 bash scripts/mingw-deps.sh >"$mingw_log" 2>&1 &
mingw_pid=$!
echo "mingw-w64 libraries: building in the background, log $mingw_log"
# A failed run stops that build too.
steps_on_exit() { kill "$mingw_pid" 2>/dev/null || true; }

# Every configuration compiles through ccache; a machine that built the same sources before
# (an earlier run, another build directory) takes the objects from its cache.
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1

step "format"
mapfile -t sources < <(git ls-files -- '*.c' '*.cpp' '*.h' '*.hpp' 2>/dev/null || true)
if ((${#sources[@]})); then
    clang-format --dry-run -Werror "${sources[@]}"
fi

step "cppcheck"
cppcheck -j "$jobs" --quiet --error-exitcode=1 --std=c++20 --language=c++ --inline-suppr \
    --enable=warning,style,performance,portability --suppress=missingIncludeSystem \
    -I src -I tools/common src/ tools/

# The PostgreSQL tests start a throwaway cluster of their own through ctest (the tools_pg
# fixture of tests/tools/CMakeLists.txt), one for each build directory.

step "build and test (default)"
cmake --preset default >/dev/null
cmake --build --preset default
ctest --preset default -j "$jobs" --timeout 900

step "the Debian package, installed into a throwaway Debian root"
bash scripts/package-test.sh build

step "the console in a real browser (chromium), on SQLite and PostgreSQL"
bash tests/console/run.sh build

step "plain Release build of the program and its libraries (no preset, as a user configures it)"
# The default configuration of a user's plain configure, with warnings as errors as in every
# CI build: GCC at -O3 warns where -O2 does not.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_WERROR=ON \
    -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF -DKV_BUILD_TOOLS=OFF >/dev/null
cmake --build build-release

step "end-to-end runs of the program under valgrind memcheck"
KV_E2E_VALGRIND=1 ctest --preset default -L valgrind -j "$jobs" --timeout 900

step "build and test (AddressSanitizer + UBSan)"
cmake --preset asan >/dev/null
cmake --build --preset asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --preset asan -j "$jobs" --timeout 900

step "fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
shopt -s nullglob
# Each fuzzer runs on one processor, so they run side by side, $jobs at a time; each one's
# last lines are printed when it ends, and a fuzzer that finds a fault fails the step.
fuzz_logs=$root/build-fuzz/fuzz-logs
mkdir -p "$fuzz_logs"
fuzz_one() {
    local fuzzer=$1 name seconds
    name=$(basename "$fuzzer")
    mkdir -p "$root/build-fuzz/corpus/$name"
    # The exported parsers get a minute each, the other targets half of one.
    case $name in
    fuzz_base64 | fuzz_strbuilder) seconds=60 ;;
    *) seconds=30 ;;
    esac
    echo "running $name for $seconds s"
    local status=0
    "$fuzzer" -max_total_time=$seconds -print_final_stats=1 "$root/build-fuzz/corpus/$name" \
        >"$fuzz_logs/$name.log" 2>&1 || status=$?
    printf -- '---- %s (exit code %d) ----\n%s\n' "$name" "$status" "$(tail -n 12 "$fuzz_logs/$name.log")"
    return "$status"
}
export root fuzz_logs
export -f fuzz_one
for fuzzer in "$root"/build-fuzz/tests/*/fuzz_*; do
    if [[ -f $fuzzer && -x $fuzzer ]]; then echo "$fuzzer"; fi
done | xargs -P "$jobs" -I '{}' bash -c 'fuzz_one "$1"' _ '{}' ||
    { echo "a fuzzer failed; see its lines above" >&2; exit 1; }

step "Windows build and Wine tests"
if ! wait "$mingw_pid"; then
    cat "$mingw_log" >&2
    echo "the mingw-w64 libraries did not build" >&2
    exit 1
fi
grep '^mingw-deps: .*\(built in\|reusing\|installed into\)' "$mingw_log" || true
bash scripts/windows-test.sh

echo
echo "all checks passed"
