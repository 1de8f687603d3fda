/*
 * Folds ASCII case byte by byte through tolower. Each char is passed as unsigned char, so UTF-8
 * bytes above 127 are valid arguments.
 */
#include "console_records.h"

#include <algorithm>
#include <cctype>

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return out;
}

// The four-iterator std::equal returns false for unequal lengths before comparing any byte.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](unsigned char x, unsigned char y) { return tolower(x) == tolower(y); });
}
