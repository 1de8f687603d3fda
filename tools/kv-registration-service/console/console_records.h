// What the console knows of a stored registration's two records (UTF-8, as the store keeps
// them), all from the one record layout: their fields under their labels, which fields
// identify a machine, and which values are the placeholders that many boards report instead of
// a real identifier.
#ifndef KV_TOOLS_CONSOLE_RECORDS_H
#define KV_TOOLS_CONSOLE_RECORDS_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "ascii_text.h"
#include "identity/record_layout.h"
#include "record_checks.h"

// A field's label for people.
constexpr std::string_view request_label(size_t place) {
    return fields_of(identity_record::request)[place].label;
}
constexpr std::string_view marketing_label(size_t place) {
    return fields_of(identity_record::marketing)[place].label;
}

// The fields that identify one machine whatever else changes in it (those the layout marks);
// the processor ID is shown beside them but never joins two registrations by itself.
constexpr size_t identifying_field_count =
    static_cast<size_t>(std::count_if(record_fields.begin(), record_fields.end(),
                                      [](const record_field &f) { return f.identifies_machine; }));
constexpr std::array<size_t, identifying_field_count> console_identifying_fields = [] {
    std::array<size_t, identifying_field_count> places{};
    size_t n = 0;
    for (const record_field &f : fields_of(identity_record::request)) {
        if (f.identifies_machine) {
            places[n++] = f.index;
        }
    }
    return places;
}();
static_assert(std::none_of(fields_of(identity_record::marketing).begin(),
                           fields_of(identity_record::marketing).end(),
                           [](const record_field &f) { return f.identifies_machine; }),
              "the console joins on request fields only");

using stored_request = std::array<std::string_view, request_field_count>;
using stored_marketing = std::array<std::string_view, marketing_field_count>;

// Splits a stored record into the fields of its layout; false for any other shape. The views
// point into record.
inline bool split_stored_request(std::string_view record, stored_request *out) {
    return split_record_fields(record, identity_record::request, out->data());
}
inline bool split_stored_marketing(std::string_view record, stored_marketing *out) {
    return split_record_fields(record, identity_record::marketing, out->data());
}

// Whether an identifier's value says nothing about the machine: empty or blank, only zeros
// (and dashes), an all-F UUID, the well-known 03000200-0400-0500-0006-000700080009, or one of
// the texts firmware fills in by default ("To be filled by O.E.M.", "Default string",
// "System Serial Number", "None", "N/A", "Not Applicable"), compared without regard to case or
// surrounding blanks.
bool is_placeholder_identifier(std::string_view value);

#endif
