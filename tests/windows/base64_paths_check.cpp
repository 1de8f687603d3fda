// kv-base64-paths-check PROGRAM_EXE: loads the Base64 test variant of the program as a library
// and calls the exported base64_encode and base64_decode through its export table on each
// processor path that this machine has (moved there by the variant's test-only seam), with the
// Windows x64 calling convention of a real caller. Every path must give the scalar path's
// results: the whole encoded block and its length for each input and line length, the verdict,
// length and bytes for each text. A path that the processor lacks is printed as "SKIP", which
// the harness reports as skipped.
#include <windows.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base64.h"
#include "load_program.h"
#include "wine_check.h"

namespace {

const char *const path_names[] = {"scalar", "ssse3", "avx2", "avx512"};

using supported_fn = int(int);
using force_fn = int(int);

decltype(base64_encode) *encode = nullptr;
decltype(base64_decode) *decode = nullptr;

std::vector<unsigned char> pseudo_random(size_t n, uint32_t seed) {
    std::vector<unsigned char> data(n);
    for (unsigned char &b : data) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(seed >> 24);
    }
    return data;
}

// "null", or the length and the whole block that the size formula gives.
std::string encoded_block(const std::vector<unsigned char> &data, int32_t line_length) {
    uint64_t out_length = 0xdeadbeef;
    char *text = encode(data.data(), data.size(), &out_length, line_length);
    if (text == nullptr) {
        return "null " + std::to_string(out_length);
    }
    const uint64_t q = 4 * static_cast<uint64_t>(data.size()) / 3;
    const uint64_t line = line_length > 0 ? static_cast<uint64_t>(line_length) : 0;
    std::string result = std::to_string(out_length) + " " +
                         std::string(text, q + 5 + (line != 0 ? (q + 4) / line : 0));
    free(text);
    return result;
}

// "null" and the untouched length, or the length and the decoded bytes.
std::string decoded(const std::string &text) {
    uint64_t out_length = 0xdeadbeef;
    unsigned char *bytes = decode(text.data(), text.size(), &out_length);
    if (bytes == nullptr) {
        return "null " + std::to_string(out_length);
    }
    std::string result =
        std::to_string(out_length) + " " + std::string(reinterpret_cast<char *>(bytes), out_length);
    free(bytes);
    return result;
}

struct encode_case {
    std::vector<unsigned char> data;
    int32_t line_length;
};

std::vector<encode_case> encode_cases() {
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; ++n) {
        lengths.push_back(n);
    }
    for (size_t n : {1000u, 1024u, 4099u, 100003u}) {
        lengths.push_back(n);
    }
    std::vector<encode_case> cases;
    for (size_t n : lengths) {
        for (int32_t line : {0, -1, INT32_MIN, 1, 2, 4, 5, 16, 64, 76, 77, INT32_MAX}) {
            cases.push_back({pseudo_random(n, static_cast<uint32_t>(n)), line});
        }
    }
    return cases;
}

// Encoded texts on one line and in lines, and texts with "=", line breaks and bytes outside the
// alphabet at each of many offsets, and the failures.
std::vector<std::string> decode_texts(const std::vector<std::string> &encodings) {
    std::vector<std::string> texts = encodings;
    const std::string base = encodings.at(150 * 12 + 11); // 150 bytes on one line: 200 characters
    for (size_t at = 0; at < base.size(); ++at) {
        for (const char *what : {"=", "==", "\n", "\r\n", "\xff", "+", "\0"}) {
            std::string t = base;
            const size_t n = what[0] == '\0' ? 1 : strlen(what);
            t.insert(at, what, n);
            texts.push_back(t);
            t = base;
            t.replace(at, 1, what, n);
            texts.push_back(t);
        }
    }
    for (const char *failing : {"", "\n\n\n\n", "QUJ", "Q===", "====", "QUJDRA==extra"}) {
        texts.emplace_back(failing);
    }
    texts.push_back(base + "A");
    return texts;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fputs("usage: kv-base64-paths-check PROGRAM_EXE\n", stderr);
        return 2;
    }
    HMODULE program = load_program(argv[1]);
    if (program == nullptr) {
        return 1;
    }
    encode = reinterpret_cast<decltype(encode)>(
        reinterpret_cast<void *>(GetProcAddress(program, "base64_encode")));
    decode = reinterpret_cast<decltype(decode)>(
        reinterpret_cast<void *>(GetProcAddress(program, "base64_decode")));
    auto *supported = reinterpret_cast<supported_fn *>(
        reinterpret_cast<void *>(GetProcAddress(program, "kv_test_base64_path_supported")));
    auto *force = reinterpret_cast<force_fn *>(
        reinterpret_cast<void *>(GetProcAddress(program, "kv_test_base64_force_path")));
    if (!encode || !decode || !supported || !force) {
        wine_check(false, "the codec and its test seam resolve");
        return wine_check_finish("kv-base64-paths-check");
    }

    // The scalar path's results are the yardstick.
    wine_check(force(0) == 1, "the scalar path can be forced");
    const std::vector<encode_case> cases = encode_cases();
    std::vector<std::string> want_encoded;
    std::vector<std::string> encodings;
    for (const encode_case &c : cases) {
        want_encoded.push_back(encoded_block(c.data, c.line_length));
        uint64_t n = 0;
        char *text = encode(c.data.data(), c.data.size(), &n, c.line_length);
        encodings.emplace_back(text, n);
        free(text);
    }
    const std::vector<std::string> texts = decode_texts(encodings);
    std::vector<std::string> want_decoded;
    for (const std::string &t : texts) {
        want_decoded.push_back(decoded(t));
    }
    wine_check_bytes(decoded("Zm9vYmFy"), "6 foobar", "scalar path decodes RFC 4648's foobar");
    wine_check_bytes(decoded("-_8="), "2 \xFB\xFF", "scalar path decodes -_8=");

    for (int path = 1; path < 4; ++path) {
        if (!supported(path)) {
            wine_check(force(path) == 0, "a path that the processor lacks cannot be forced");
            printf("SKIP %s path: this processor lacks it\n", path_names[path]);
            continue;
        }
        const int failures_before = wine_check_failures;
        wine_check(force(path) == 1, "a supported path can be forced");
        for (size_t i = 0; i < cases.size(); ++i) {
            const std::string what = std::string(path_names[path]) + " path encodes " +
                                     std::to_string(cases[i].data.size()) + " bytes, line " +
                                     std::to_string(cases[i].line_length);
            wine_check_bytes(encoded_block(cases[i].data, cases[i].line_length), want_encoded[i],
                             what.c_str());
        }
        for (size_t i = 0; i < texts.size(); ++i) {
            const std::string what = std::string(path_names[path]) + " path decodes \"" +
                                     wine_check_escaped(texts[i].substr(0, 80)) + "\"";
            wine_check_bytes(decoded(texts[i]), want_decoded[i], what.c_str());
        }
        printf("%s path: %zu encodings and %zu decodings %s the scalar path's\n", path_names[path],
               cases.size(), texts.size(),
               wine_check_failures == failures_before ? "equal" : "DIFFER FROM");
    }
    force(0);
    return wine_check_finish("kv-base64-paths-check");
}
