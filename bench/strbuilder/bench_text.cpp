// Loading a 64 MiB text file, counting and walking 1 M lines: the string builder against the
// usual C++ forms of the same work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include "zk_str_builder.h"

namespace {

// Lines of 0 to 120 printable bytes (60 on average), from a fixed seed.
std::string make_lines(size_t lines) {
    // The fixed seed gives the same text on every run, so each builder and standard-library pair
    // works on identical bytes.
    std::mt19937 engine(42);
    std::string text;
    // A line averages 60 letters plus its line feed; 62 per line leaves a little slack so the
    // string seldom grows.
    text.reserve(lines * 62);
    for (size_t i = 0; i < lines; ++i) {
        // The value falls in the range 0 to 120.
        const size_t n = engine() % 121;
        for (size_t j = 0; j < n; ++j) {
            text += static_cast<char>('a' + engine() % 26);
        }
        text += '\n';
    }
    return text;
}

// The static is set up once, on the first call, so the file is written once per process and
// outside the timed loops.
const std::string &file_path() {
    static const std::string path = [] {
        const std::string p =
            (std::filesystem::temp_directory_path() / "bench_strbuilder_64mib.txt").string();
        // 64 MiB >> 5 is 2,097,152 lines at about 61 bytes each, roughly twice the target, so the
        // resize below cuts the text rather than pads it.
        std::string text = make_lines(size_t{64} << 20 >> 5);
        text.resize(size_t{64} << 20, 'x'); // exactly 64 MiB, the last line unended
        // Binary mode writes the bytes unchanged, so the file holds exactly 64 MiB.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }();
    return path;
}

const std::string &million_lines() {
    static const std::string text = make_lines(1000000);
    return text;
}

// Adding each line's first byte makes every line's walk observable, so it cannot be removed. An
// empty line adds its terminator, 0.
size_t consumed;
void consume(const char *line) {
    consumed += line[0];
}

void load_file_builder(benchmark::State &state) {
    const std::string &path = file_path();
    for (auto _ : state) {
        zk_str_builder_t *sb = zk_str_builder_new();
        zk_str_builder_load_file(sb, path.c_str());
        benchmark::DoNotOptimize(sb->length);
        zk_str_builder_destroy(sb);
    }
    // Shifting left by 26 gives 64 MiB per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 26);
}

void load_file_stream(benchmark::State &state) {
    const std::string &path = file_path();
    for (auto _ : state) {
        std::ifstream in(path);
        std::ostringstream out;
        out << in.rdbuf();
        std::string text = out.str();
        benchmark::DoNotOptimize(text.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 26);
}

void line_count_builder(benchmark::State &state) {
    // The builder is filled once before the loop, so only the counting is timed.
    zk_str_builder_t *sb = zk_str_builder_new();
    zk_str_builder_add_str(sb, million_lines().data(), million_lines().size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(zk_str_builder_line_count(sb));
    }
    zk_str_builder_destroy(sb);
}

void line_count_std_string(benchmark::State &state) {
    const std::string &text = million_lines();
    for (auto _ : state) {
        // The text ends with a line feed, so this counts 1,000,001 for the million lines.
        const auto lines = text.empty() ? 0 : std::count(text.begin(), text.end(), '\n') + 1;
        benchmark::DoNotOptimize(lines);
    }
}

void iterate_lines_builder(benchmark::State &state) {
    zk_str_builder_t *sb = zk_str_builder_new();
    zk_str_builder_add_str(sb, million_lines().data(), million_lines().size());
    for (auto _ : state) {
        zk_str_builder_iterate_lines(sb, consume);
        benchmark::DoNotOptimize(consumed);
    }
    zk_str_builder_destroy(sb);
}

// The same walk on std::string_view, each line handed on as a zero-terminated std::string.
void iterate_lines_string_view(benchmark::State &state) {
    const std::string &text = million_lines();
    for (auto _ : state) {
        std::string_view rest(text);
        while (!rest.empty()) {
            const size_t line_feed = rest.find('\n');
            // Copying the line into a std::string gives it the terminator that consume needs, like
            // the builder's callback.
            const std::string line(rest.substr(0, line_feed));
            consume(line.c_str());
            // npos marks a last line with no line feed. Because this text ends with one, rest
            // becomes empty after it and no trailing empty line is consumed.
            rest.remove_prefix(line_feed == std::string_view::npos ? rest.size() : line_feed + 1);
        }
        benchmark::DoNotOptimize(consumed);
    }
}

} // namespace

BENCHMARK(load_file_builder)->Unit(benchmark::kMillisecond);
BENCHMARK(load_file_stream)->Unit(benchmark::kMillisecond);
BENCHMARK(line_count_builder)->Unit(benchmark::kMillisecond);
BENCHMARK(line_count_std_string)->Unit(benchmark::kMillisecond);
BENCHMARK(iterate_lines_builder)->Unit(benchmark::kMillisecond);
BENCHMARK(iterate_lines_string_view)->Unit(benchmark::kMillisecond);
