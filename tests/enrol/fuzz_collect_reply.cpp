// Feeds collect_reply a reply body cut into pieces at places the input chooses and checks,
// after every piece, the collected text and the status against the reply table applied to the
// whole body received so far.
//
// Input: byte 0 picks the piece lengths (see below), the rest is the body.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "enrol/registration.h"

namespace {

constexpr int32_t untouched = 42;

// The reply table, written out from its rows.
int32_t verdict(const std::string &body, int32_t before) {
    if (body.empty()) {
        return before;
    }
    if (body[0] == '1') {
        return 1;
    }
    if (body[0] != '-') {
        return before;
    }
    if (body.size() >= 2 && body[1] >= '1' && body[1] <= '3') {
        return -(body[1] - '0');
    }
    return -4;
}

[[noreturn]] void fail(const char *what, long long got, long long want) {
    fprintf(stderr, "collect_reply: %s: got %lld, want %lld\n", what, got, want);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const unsigned shape = data[0];
    const std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
    registration_status = untouched;
    reply_buffer_t reply = {nullptr, 0};
    std::string so_far;
    size_t at = 0;
    for (unsigned i = 0; at < body.size(); i++) {
        // Piece lengths 0 to 3 from two bits of the shape byte each, in turn; every fourth
        // piece takes the rest when the shape's top bit is set.
        size_t n = (shape >> ((i % 4) * 2)) & 3;
        if ((shape & 0x80) != 0 && i % 4 == 3) {
            n = body.size() - at;
        }
        n = n < body.size() - at ? n : body.size() - at;
        std::string piece = body.substr(at, n);
        const int32_t expected = verdict(so_far + piece, registration_status);
        const size_t taken = collect_reply(piece.data(), 1, n, &reply);
        so_far += piece;
        at += n;
        if (taken != n) {
            fail("bytes taken", static_cast<long long>(taken), static_cast<long long>(n));
        }
        if (reply.length != so_far.size()) {
            fail("length", static_cast<long long>(reply.length),
                 static_cast<long long>(so_far.size()));
        }
        if (memcmp(reply.text, so_far.data(), so_far.size()) != 0 ||
            reply.text[reply.length] != '\0') {
            fail("text differs at piece", i, i);
        }
        if (registration_status != expected) {
            fail("status", registration_status, expected);
        }
        if (i > body.size() + 4 && n == 0) {
            break; // a shape of only empty pieces would never finish
        }
    }
    free(reply.text);
    return 0;
}
