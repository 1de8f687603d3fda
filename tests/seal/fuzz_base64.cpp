// Decodes arbitrary bytes with base64_decode and with the reference decoder written from the
// rules; any difference in the verdict, the length or the bytes aborts. A successful decode is
// also encoded again and must decode to the same bytes.
#include "base64.h"
#include "base64_reference.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    uint64_t out_length = 0xdeadbeef;
    unsigned char *bytes = base64_decode(text, size, &out_length);
    const auto expected = reference::base64_decode(std::string_view(text, size));
    if ((bytes != nullptr) != expected.has_value()) {
        fprintf(stderr, "verdict differs: decoder %s, reference %s\n", bytes ? "bytes" : "null",
                expected ? "bytes" : "null");
        abort();
    }
    if (bytes == nullptr) {
        if (out_length != 0xdeadbeef) {
            fprintf(stderr, "out_length changed on failure\n");
            abort();
        }
        return 0;
    }
    if (out_length != expected->size() ||
        (out_length != 0 && memcmp(bytes, expected->data(), out_length) != 0)) {
        fprintf(stderr, "bytes differ: %llu from the decoder, %zu from the reference\n",
                static_cast<unsigned long long>(out_length), expected->size());
        abort();
    }
    const int32_t line_length = size > 0 ? static_cast<int32_t>(data[0] % 90) : 0;
    uint64_t text_length = 0;
    char *again = base64_encode(bytes, out_length, &text_length, line_length);
    if (again == nullptr) {
        abort();
    }
    if (out_length != 0) {
        uint64_t round_length = 0;
        unsigned char *round = base64_decode(again, text_length, &round_length);
        if (round == nullptr || round_length != out_length ||
            memcmp(round, bytes, out_length) != 0) {
            fprintf(stderr, "re-encoded text does not decode to the same bytes\n");
            abort();
        }
        free(round);
    }
    free(again);
    free(bytes);
    return 0;
}
