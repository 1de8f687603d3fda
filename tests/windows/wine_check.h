// Checks for the Windows test programs that run under Wine: each failed check prints what it
// compared, both values shown, and the program's exit code counts the failures.
#ifndef KV_TESTS_WINDOWS_WINE_CHECK_H
#define KV_TESTS_WINDOWS_WINE_CHECK_H

#include <cstdio>
#include <string>
#include <string_view>

inline int wine_check_failures = 0;

// Bytes as C-escaped text, so that CR, LF and high bytes show.
inline std::string wine_check_escaped(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b == '\\' || b == '"') {
            out += '\\';
            out += c;
        } else if (b < 0x20 || b >= 0x7F) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02X", b);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

inline void wine_check(bool ok, const char *what) {
    if (!ok) {
        ++wine_check_failures;
        printf("FAIL %s\n", what);
    }
}

inline void wine_check_bytes(std::string_view got, std::string_view want, const char *what) {
    if (got != want) {
        ++wine_check_failures;
        printf("FAIL %s\n  got  \"%s\" (%zu bytes)\n  want \"%s\" (%zu bytes)\n", what,
               wine_check_escaped(got).c_str(), got.size(), wine_check_escaped(want).c_str(),
               want.size());
    }
}

inline void wine_check_number(long long got, long long want, const char *what) {
    if (got != want) {
        ++wine_check_failures;
        printf("FAIL %s\n  got  %lld\n  want %lld\n", what, got, want);
    }
}

// The program's exit code: 0 when every check passed.
inline int wine_check_finish(const char *program) {
    if (wine_check_failures == 0) {
        printf("%s: all checks passed\n", program);
        return 0;
    }
    printf("%s: %d check(s) failed\n", program, wine_check_failures);
    return 1;
}

#endif
