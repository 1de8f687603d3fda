// base64_encode and base64_decode on each processor path against OpenSSL's EVP_EncodeBlock and
// EVP_DecodeBlock on the same bytes, in one process. Throughput is counted in input bytes: the
// data for the encoders, the text for the decoders. Sizes: 64 B, 1 KiB (the program's sealed
// areas are 512 and 1024 bytes) and 1 MiB, all on one line; 1 MiB also in lines of 76. After
// the runs a table gives each path's speed as a multiple of OpenSSL's (CPU time per call; the
// median when --benchmark_repetitions is given), with the processor's name.
#include "base64.h"
#include "base64_paths.h"

#include <benchmark/benchmark.h>
#include <cpuid.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int32_t one_line = 2147483647;
const size_t sizes[] = {64, 1024, 1 << 20};

std::vector<unsigned char> random_bytes(size_t size) {
    std::mt19937_64 random(size);
    std::vector<unsigned char> data(size);
    for (unsigned char &b : data) {
        b = static_cast<unsigned char>(random());
    }
    return data;
}

std::string encoded_text(size_t size, int32_t line_length) {
    const std::vector<unsigned char> data = random_bytes(size);
    uint64_t out_length = 0;
    char *text = base64_encode(data.data(), data.size(), &out_length, line_length);
    std::string copy(text, out_length);
    free(text);
    return copy;
}

void encode(benchmark::State &state, base64_path path, size_t size, int32_t line_length) {
    const std::vector<unsigned char> data = random_bytes(size);
    base64_force_path(path);
    for (auto _ : state) {
        uint64_t out_length = 0;
        char *text = base64_encode(data.data(), data.size(), &out_length, line_length);
        benchmark::DoNotOptimize(text);
        free(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// EVP_EncodeBlock writes into a caller's buffer; it is allocated in the loop as base64_encode
// allocates its own, so that both pay for one allocation per call.
void openssl_encode(benchmark::State &state, size_t size) {
    const std::vector<unsigned char> data = random_bytes(size);
    for (auto _ : state) {
        auto *text = static_cast<unsigned char *>(malloc(4 * ((data.size() + 2) / 3) + 1));
        benchmark::DoNotOptimize(EVP_EncodeBlock(text, data.data(), static_cast<int>(data.size())));
        free(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void decode(benchmark::State &state, base64_path path, size_t size, int32_t line_length) {
    base64_force_path(base64_path::scalar);
    const std::string text = encoded_text(size, line_length);
    base64_force_path(path);
    for (auto _ : state) {
        uint64_t out_length = 0;
        unsigned char *bytes = base64_decode(text.data(), text.size(), &out_length);
        benchmark::DoNotOptimize(bytes);
        free(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// OpenSSL reads the standard alphabet, so it gets the same text with "-" and "_" mapped back.
void openssl_decode(benchmark::State &state, size_t size) {
    base64_force_path(base64_path::scalar);
    std::string text = encoded_text(size, one_line);
    for (char &c : text) {
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    }
    for (auto _ : state) {
        auto *bytes = static_cast<unsigned char *>(malloc(text.size() / 4 * 3));
        benchmark::DoNotOptimize(
            EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size())));
        free(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The CPU time per call of each benchmark, by name: the median of the repetitions, or the one run.
class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> seconds;

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            const std::string &name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                seconds[name] = run.GetAdjustedCPUTime();
            } else if (run.run_type == Run::RT_Iteration && run.repetitions <= 1) {
                seconds[name] = run.GetAdjustedCPUTime();
            }
        }
    }
};

// The name that the system gives the processor, else the brand string of CPUID.
std::string processor_name() {
    if (FILE *f = fopen("/proc/cpuinfo", "r")) {
        char line[256];
        std::string name;
        while (name.empty() && fgets(line, sizeof line, f)) {
            if (strncmp(line, "model name", 10) == 0 && strchr(line, ':') != nullptr) {
                name = strchr(line, ':') + 2;
                name.erase(name.find_last_not_of(" \n") + 1);
            }
        }
        fclose(f);
        if (!name.empty()) {
            return name;
        }
    }
    unsigned regs[12] = {};
    if (__get_cpuid_max(0x80000000, nullptr) < 0x80000004) {
        return "unknown processor";
    }
    for (unsigned i = 0; i < 3; ++i) {
        __cpuid(0x80000002 + i, regs[4 * i], regs[4 * i + 1], regs[4 * i + 2], regs[4 * i + 3]);
    }
    char brand[49] = {};
    memcpy(brand, regs, 48);
    std::string s(brand);
    s.erase(s.find_last_not_of(' ') + 1);
    return s.substr(s.find_first_not_of(' '));
}

std::string size_name(size_t size) {
    return size >= (1 << 20) ? std::to_string(size >> 20) + "MiB"
           : size >= 1024    ? std::to_string(size >> 10) + "KiB"
                             : std::to_string(size) + "B";
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    std::vector<base64_path> paths;
    for (int p = 0; p < base64_path_count; ++p) {
        const auto path = static_cast<base64_path>(p);
        if (base64_path_supported(path)) {
            paths.push_back(path);
        } else {
            printf("skipped: this processor lacks the %s path\n", base64_path_name(path));
        }
    }
    struct line_kind {
        const char *name;
        int32_t length;
    };
    const line_kind kinds[] = {{"one_line", one_line}, {"lines_of_76", 76}};
    for (size_t size : sizes) {
        const std::string s = size_name(size);
        benchmark::RegisterBenchmark(("openssl_encode/" + s).c_str(), openssl_encode, size);
        benchmark::RegisterBenchmark(("openssl_decode/" + s).c_str(), openssl_decode, size);
        for (const line_kind &kind : kinds) {
            if (kind.length != one_line && size != sizes[2]) {
                continue;
            }
            for (base64_path path : paths) {
                const std::string tail =
                    std::string(base64_path_name(path)) + "/" + kind.name + "/" + s;
                benchmark::RegisterBenchmark(("encode/" + tail).c_str(), encode, path, size,
                                             kind.length);
                benchmark::RegisterBenchmark(("decode/" + tail).c_str(), decode, path, size,
                                             kind.length);
            }
        }
    }
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    base64_force_path(base64_best_path());

    // OpenSSL's decoder takes no line feeds, so lines of 76 are compared with its one-line run.
    printf("\nSpeed as a multiple of OpenSSL's (CPU time per call), %s:\n",
           processor_name().c_str());
    printf("%-8s %-12s %-6s", "", "lines", "size");
    for (base64_path path : paths) {
        printf(" %8s", base64_path_name(path));
    }
    printf("\n");
    for (const char *op : {"encode", "decode"}) {
        for (const line_kind &kind : kinds) {
            for (size_t size : sizes) {
                const std::string s = size_name(size);
                const auto base = reporter.seconds.find(std::string("openssl_") + op + "/" + s);
                if (base == reporter.seconds.end()) {
                    continue;
                }
                std::string row;
                for (base64_path path : paths) {
                    const auto t = reporter.seconds.find(
                        std::string(op) + "/" + base64_path_name(path) + "/" + kind.name + "/" + s);
                    char cell[16];
                    if (t == reporter.seconds.end() || t->second <= 0) {
                        snprintf(cell, sizeof cell, " %8s", "-");
                    } else {
                        snprintf(cell, sizeof cell, " %7.2fx", base->second / t->second);
                    }
                    row += cell;
                }
                if (row.find('x') != std::string::npos) {
                    printf("%-8s %-12s %-6s%s\n", op, kind.name, s.c_str(), row.c_str());
                }
            }
        }
    }
    benchmark::Shutdown();
    return 0;
}
