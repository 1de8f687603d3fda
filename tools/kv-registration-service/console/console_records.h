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
#include "identity/machine_identifiers.h" // is_placeholder_identifier, shared with the key checker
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
constexpr size_t identifying_field_count = machine_identifier_count;
constexpr std::array<size_t, identifying_field_count> console_identifying_fields =
    machine_identifier_places;
static_assert(std::none_of(fields_of(identity_record::marketing).begin(),
                           fields_of(identity_record::marketing).end(),
                           [](const record_field &f) { return f.identifies_machine; }),
              "the console joins on request fields only");

#endif
