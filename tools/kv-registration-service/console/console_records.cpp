/*
 * Decides whether a machine identifier is a placeholder rather than a real value. After
 * surrounding whitespace is trimmed, these count as placeholders: an empty value, one made only of
 * '0' and '-', a UUID shape whose every digit is f (in either case), and any entry of the fixed
 * list, compared without regard to case.
 */
#include "console_records.h"

#include <algorithm>
#include <cctype>

namespace {

// True when v has the 8-4-4-4-12 UUID shape, with dashes at 8, 13, 18 and 23 and every other
// character equal to digit once lowered; digit must therefore be given in lower case.
bool is_uuid_of(std::string_view v, char digit) {
    if (v.size() != 36) {
        return false;
    }
    for (size_t i = 0; i < v.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? v[i] != '-' : ascii_lower(v[i]) != digit) {
            return false;
        }
    }
    return true;
}

} // namespace

bool is_placeholder_identifier(std::string_view value) {
    while (!value.empty() && isspace(static_cast<unsigned char>(value.front()))) {
        value.remove_prefix(1);
    }
    while (!value.empty() && isspace(static_cast<unsigned char>(value.back()))) {
        value.remove_suffix(1);
    }
    if (value.empty() || value.find_first_not_of("0-") == std::string_view::npos) {
        return true;
    }
    if (is_uuid_of(value, 'f')) {
        return true;
    }
    constexpr std::string_view known[] = {
        "03000200-0400-0500-0006-000700080009",
        "To be filled by O.E.M.",
        "Default string",
        "System Serial Number",
        "None",
        "N/A",
        "Not Applicable",
    };
    return std::any_of(std::begin(known), std::end(known),
                       [&](std::string_view k) { return equals_ignoring_case(value, k); });
}
