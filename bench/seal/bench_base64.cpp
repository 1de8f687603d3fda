// base64_encode and base64_decode against OpenSSL's EVP_EncodeBlock and EVP_DecodeBlock on the
// same bytes. Throughput is counted in input bytes: the data for the encoders, the text for the
// decoders. Sizes: 64 KiB and 1 MiB.
#include "base64.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> random_bytes(size_t size) {
    std::mt19937_64 random(size);
    std::vector<unsigned char> data(size);
    for (unsigned char &b : data) {
        b = static_cast<unsigned char>(random());
    }
    return data;
}

void encode(benchmark::State &state, int32_t line_length) {
    const std::vector<unsigned char> data = random_bytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        uint64_t out_length = 0;
        char *text = base64_encode(data.data(), data.size(), &out_length, line_length);
        benchmark::DoNotOptimize(text);
        free(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_encode_one_line(benchmark::State &state) {
    encode(state, 2147483647);
}
void BM_encode_lines_of_76(benchmark::State &state) {
    encode(state, 76);
}

// EVP_EncodeBlock writes into a caller's buffer; it is allocated in the loop as base64_encode
// allocates its own, so that both pay for one allocation per call.
void BM_openssl_encode(benchmark::State &state) {
    const std::vector<unsigned char> data = random_bytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        auto *text = static_cast<unsigned char *>(malloc(4 * ((data.size() + 2) / 3) + 1));
        benchmark::DoNotOptimize(EVP_EncodeBlock(text, data.data(), static_cast<int>(data.size())));
        free(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

std::string encoded_text(size_t size) {
    const std::vector<unsigned char> data = random_bytes(size);
    uint64_t out_length = 0;
    char *text = base64_encode(data.data(), data.size(), &out_length, 2147483647);
    std::string copy(text, out_length);
    free(text);
    return copy;
}

void BM_decode(benchmark::State &state) {
    const std::string text = encoded_text(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        uint64_t out_length = 0;
        unsigned char *bytes = base64_decode(text.data(), text.size(), &out_length);
        benchmark::DoNotOptimize(bytes);
        free(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// OpenSSL reads the standard alphabet, so it gets the same text with "-" and "_" mapped back.
void BM_openssl_decode(benchmark::State &state) {
    std::string text = encoded_text(static_cast<size_t>(state.range(0)));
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

} // namespace

BENCHMARK(BM_encode_one_line)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_encode_lines_of_76)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_openssl_encode)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_decode)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_openssl_decode)->Arg(64 << 10)->Arg(1 << 20);
