// Small helpers shared by the identity tests.
#ifndef KV_TESTS_IDENTITY_TEST_HELPERS_H
#define KV_TESTS_IDENTITY_TEST_HELPERS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "hex.h"

// A UTF-16 text shown as UTF-8 with \uXXXX for surrogates, so that mismatches read well.
inline std::string show(std::u16string_view text) {
    std::string out;
    for (char16_t u : text) {
        if (u < 0x80) {
            out.push_back(static_cast<char>(u));
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(u));
            out += buf;
        }
    }
    return out;
}

#endif
