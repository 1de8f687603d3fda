// The tests' own UTF-8 encoder, written apart from the one in src/utf8.h so that the tests that
// compare texts with it do not check that code against itself.
#ifndef KV_TESTS_UTF8_ORACLE_H
#define KV_TESTS_UTF8_ORACLE_H

#include <cstdint>
#include <string>

// Appends the UTF-8 form of code_point (at most U+10FFFF; surrogates are the caller's to
// replace) to out.
inline void append_utf8_oracle(std::string &out, uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

#endif
