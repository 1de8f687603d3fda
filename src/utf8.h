// The UTF-8 encoder of the Linux stand-ins (the console and the dialogs show UTF-8) and of the
// vendor-side tools (their output is UTF-8). Header-only, so that kv-identity, which is built
// for Windows too, takes it without the rest of tools/common.
#ifndef KV_UTF8_H
#define KV_UTF8_H

#include <cstdint>
#include <string>

// Appends the UTF-8 form of code_point (at most U+10FFFF; surrogates are the caller's to
// replace) to out.
inline void append_utf8(std::string &out, uint32_t code_point) {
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
