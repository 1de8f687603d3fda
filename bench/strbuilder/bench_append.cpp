// Appending pieces of 1, 8 and 64 bytes until the text holds 64 MiB, with zk_str_builder_add_str
// and with std::string::append, from an empty text each time (neither side reserves).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "zk_str_builder.h"

namespace {

// 64 << 20 is 67,108,864 bytes; the count divides evenly by 1, 8 and 64, so each loop stops at
// exactly this total: 67,108,864 calls for 1-byte pieces and 1,048,576 calls for 64-byte pieces.
constexpr size_t target_bytes = size_t{64} << 20;

// 64 characters plus the terminator; a piece is at most 64 bytes, so it never reads past the
// array.
const char piece_bytes[65] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";

void append_builder(benchmark::State &state) {
    // This is the Arg value from the registration below: 1, 8 or 64.
    const auto piece = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        zk_str_builder_t *sb = zk_str_builder_new();
        for (size_t total = 0; total < target_bytes; total += piece) {
            zk_str_builder_add_str(sb, piece_bytes, piece);
        }
        // This keeps the appends from being optimised away.
        benchmark::DoNotOptimize(sb->text);
        zk_str_builder_destroy(sb);
    }
    // Reporting the same byte count for each piece size keeps the throughput comparable across the
    // three Args.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * target_bytes));
}

void append_std_string(benchmark::State &state) {
    const auto piece = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        // The string is made fresh in each iteration, so its growth from empty is timed, as in the
        // builder case.
        std::string s;
        for (size_t total = 0; total < target_bytes; total += piece) {
            s.append(piece_bytes, piece);
        }
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * target_bytes));
}

} // namespace

BENCHMARK(append_builder)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(append_std_string)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);
