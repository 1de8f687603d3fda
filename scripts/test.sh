#!/usr/bin/env bash
# Installs what is needed, builds every configuration and runs every test and check.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh

step() { printf '\n==== %s ====\n' "$*"; }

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
cppcheck --quiet --error-exitcode=1 --std=c++20 --language=c++ --inline-suppr \
    --enable=warning,style,performance,portability --suppress=missingIncludeSystem \
    -I src -I tools/common src/ tools/

# The PostgreSQL tests start a throwaway cluster of their own through ctest (the tools_pg
# fixture of tests/tools/CMakeLists.txt), one for each build directory.

step "build and test (default)"
cmake --preset default >/dev/null
cmake --build --preset default
ctest --preset default -j2 --timeout 900

step "plain Release build of the program and its libraries (no preset, as a user configures it)"
# The default configuration of a user's plain configure, with warnings as errors as in every
# CI build: GCC at -O3 warns where -O2 does not.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_WERROR=ON \
    -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF -DKV_BUILD_TOOLS=OFF >/dev/null
cmake --build build-release

step "end-to-end runs of the program under valgrind memcheck"
KV_E2E_VALGRIND=1 ctest --preset default -L valgrind -j2 --timeout 900

step "build and test (AddressSanitizer + UBSan)"
cmake --preset asan >/dev/null
cmake --build --preset asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --preset asan -j2 --timeout 900

step "fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
shopt -s nullglob
for fuzzer in "$root"/build-fuzz/tests/*/fuzz_*; do
    [[ -x $fuzzer ]] || continue
    corpus="$root/build-fuzz/corpus/$(basename "$fuzzer")"
    mkdir -p "$corpus"
    # The exported parsers get a minute each, the other targets half of one.
    case $(basename "$fuzzer") in
    fuzz_base64 | fuzz_strbuilder) seconds=60 ;;
    *) seconds=30 ;;
    esac
    echo "running $(basename "$fuzzer") for $seconds s"
    "$fuzzer" -max_total_time=$seconds -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
done

step "Windows build and Wine tests"
bash scripts/windows-test.sh

echo
echo "all checks passed"
