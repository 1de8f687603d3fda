// Runs every processor path of the codec that this machine has on the same input, and aborts on
// any difference. The input is decoded as text, and the decoder written from the rules must give
// the same verdict, length and bytes on every path; it is also encoded as data, with a line
// length taken from its first byte, and every path must give the same block and length as the
// scalar one. A successful decode is encoded again and must decode to the same bytes.
#include "base64.h"
#include "base64_paths.h"
#include "base64_reference.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr uint64_t untouched = 0xdeadbeef;

void fail(base64_path path, const char *what) {
    fprintf(stderr, "%s path: %s\n", base64_path_name(path), what);
    abort();
}

// Every class of line length: none (0, below 0, the largest), 1 to 5, vector widths, 76.
int32_t line_length_of(const uint8_t *data, size_t size) {
    static const int32_t classes[] = {0,  -1, INT32_MIN, 1,  2,  3,    4,        5,
                                      12, 16, 63,        64, 76, 1000, INT32_MAX};
    if (size == 0) {
        return INT32_MAX;
    }
    return data[0] < 90 ? data[0] - 2 : classes[data[0] % (sizeof classes / sizeof *classes)];
}

// The whole block of an encoding, as long as the size formula says, or empty for null.
std::string encode_block(const uint8_t *data, size_t size, int32_t line_length,
                         uint64_t *out_length) {
    char *text = base64_encode(data, size, out_length, line_length);
    if (text == nullptr) {
        return {};
    }
    const uint64_t q = 4 * static_cast<uint64_t>(size) / 3;
    const uint64_t line = line_length > 0 ? static_cast<uint64_t>(line_length) : 0;
    std::string block(text, q + 5 + (line != 0 ? (q + 4) / line : 0));
    free(text);
    return block;
}

void check_path(base64_path path, const uint8_t *data, size_t size,
                const std::optional<std::vector<uint8_t>> &expected,
                const std::string &scalar_block, uint64_t scalar_length, int32_t line_length) {
    const char *text = reinterpret_cast<const char *>(data);
    uint64_t out_length = untouched;
    unsigned char *bytes = base64_decode(text, size, &out_length);
    if ((bytes != nullptr) != expected.has_value()) {
        fail(path, bytes ? "decodes a text that the rules refuse" : "refuses a text");
    }
    if (bytes == nullptr) {
        if (out_length != untouched) {
            fail(path, "out_length changed on failure");
        }
    } else {
        if (out_length != expected->size() ||
            (out_length != 0 && memcmp(bytes, expected->data(), out_length) != 0)) {
            fail(path, "decoded bytes differ from the rules");
        }
        uint64_t text_length = 0;
        char *again = base64_encode(bytes, out_length, &text_length, line_length);
        if (again == nullptr) {
            fail(path, "cannot encode decoded bytes");
        }
        if (out_length != 0) {
            uint64_t round_length = 0;
            unsigned char *round = base64_decode(again, text_length, &round_length);
            if (round == nullptr || round_length != out_length ||
                memcmp(round, bytes, out_length) != 0) {
                fail(path, "re-encoded text does not decode to the same bytes");
            }
            free(round);
        }
        free(again);
        free(bytes);
    }

    uint64_t length = untouched;
    if (encode_block(data, size, line_length, &length) != scalar_block || length != scalar_length) {
        fail(path, "encoding differs from the scalar path");
    }
}

} // namespace

// Says once which paths run and which this processor lacks.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    for (int p = 0; p < base64_path_count; ++p) {
        const auto path = static_cast<base64_path>(p);
        fprintf(stderr, "fuzz_base64: %s path %s\n", base64_path_name(path),
                base64_path_supported(path) ? "runs" : "skipped: this processor lacks it");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto expected =
        reference::base64_decode(std::string_view(reinterpret_cast<const char *>(data), size));
    const int32_t line_length = line_length_of(data, size);
    base64_force_path(base64_path::scalar);
    uint64_t scalar_length = untouched;
    const std::string scalar_block = encode_block(data, size, line_length, &scalar_length);
    if (scalar_block.empty()) {
        fail(base64_path::scalar, "cannot encode");
    }
    for (int p = 0; p < base64_path_count; ++p) {
        const auto path = static_cast<base64_path>(p);
        if (base64_force_path(path)) {
            check_path(path, data, size, expected, scalar_block, scalar_length, line_length);
        }
    }
    return 0;
}
