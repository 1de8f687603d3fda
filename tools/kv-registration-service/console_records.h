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

#include "identity/machine_identifiers.h" // is_placeholder_identifier, shared with the key checker
#include "identity/record_layout.h"

// The place in its record of the field named name (a name of record_layout.h).
constexpr size_t record_field_place(std::string_view name) {
    return find_record_field(name)->index;
}

// Places of fields the console treats specially.
constexpr size_t request_field_digest = record_field_place("hardware_digest");
constexpr size_t request_field_product_uuid = record_field_place("system_product_uuid");
constexpr size_t request_field_processor_id = record_field_place("processor_id");
constexpr size_t request_field_board_serial = record_field_place("board_serial_number");
constexpr size_t request_field_firmware_serial = record_field_place("firmware_serial_number");
constexpr size_t request_field_memory = record_field_place("total_physical_memory");
constexpr size_t marketing_field_owner = record_field_place("owner_name");
constexpr size_t marketing_field_host = record_field_place("host_name");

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

// text with its ASCII letters in lower case, as SQLite's lower() makes them; whether a and b
// are the same so.
std::string lower_ascii(std::string_view text);
bool equals_ignoring_case(std::string_view a, std::string_view b);

#endif
