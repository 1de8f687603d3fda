// The fields that identify one machine whatever else changes in it, and the values that say
// nothing about the machine although they stand in such a field. The vendor's console joins
// registrations by these rules, the key issuer binds a key by them and the key checker on the
// customer's machine matches by them, so that all three agree on what the same machine is.
// Header-only: the console and the checker link nothing more for it.
#ifndef KV_IDENTITY_MACHINE_IDENTIFIERS_H
#define KV_IDENTITY_MACHINE_IDENTIFIERS_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "identity/record_layout.h"

// The request record's identifying fields (those that record_layout.h marks), in record order.
inline constexpr size_t machine_identifier_count =
    static_cast<size_t>(std::count_if(record_fields.begin(), record_fields.end(),
                                      [](const record_field &f) { return f.identifies_machine; }));
inline constexpr std::array<size_t, machine_identifier_count> machine_identifier_places = [] {
    std::array<size_t, machine_identifier_count> places{};
    size_t n = 0;
    for (const record_field &f : fields_of(identity_record::request)) {
        if (f.identifies_machine) {
            places[n++] = f.index;
        }
    }
    return places;
}();

namespace machine_identifiers_detail {
constexpr bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr bool same_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return lower(x) == lower(y); });
}
constexpr bool is_uuid_of(std::string_view v, char digit) {
    if (v.size() != 36) {
        return false;
    }
    for (size_t i = 0; i < v.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? v[i] != '-' : lower(v[i]) != digit) {
            return false;
        }
    }
    return true;
}
} // namespace machine_identifiers_detail

// Whether an identifier's value (UTF-8) says nothing about the machine: empty or blank, only
// zeros (and dashes), an all-F UUID, the well-known 03000200-0400-0500-0006-000700080009, or
// one of the texts firmware fills in by default ("To be filled by O.E.M.", "Default string",
// "System Serial Number", "None", "N/A", "Not Applicable"), compared without regard to ASCII
// case or surrounding blanks. Many boards of one model report the same such text.
constexpr bool is_placeholder_identifier(std::string_view value) {
    using namespace machine_identifiers_detail;
    while (!value.empty() && is_blank(value.front())) {
        value.remove_prefix(1);
    }
    while (!value.empty() && is_blank(value.back())) {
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
                       [&](std::string_view k) { return same_ignoring_case(value, k); });
}

#endif
