// What the console knows of a stored registration's two records (UTF-8, as the store keeps
// them): their fields under their labels, which fields identify a machine, and which values
// are the placeholders that many boards report instead of a real identifier.
#ifndef KV_TOOLS_CONSOLE_RECORDS_H
#define KV_TOOLS_CONSOLE_RECORDS_H

#include <array>
#include <cstddef>
#include <string_view>

constexpr size_t request_field_count = 13;
constexpr size_t marketing_field_count = 3;

// The labels, in record order (the same as ucid-open prints).
extern const char *const console_request_labels[request_field_count];
extern const char *const console_marketing_labels[marketing_field_count];

// Places of fields the console treats specially.
constexpr size_t request_field_digest = 1;
constexpr size_t request_field_product_uuid = 5;
constexpr size_t request_field_processor_id = 7;
constexpr size_t request_field_board_serial = 10;
constexpr size_t request_field_firmware_serial = 12;
constexpr size_t marketing_field_owner = 0;
constexpr size_t marketing_field_host = 1;

// The fields that identify one machine whatever else changes in it; the processor ID is
// shown beside them but never joins two registrations by itself.
constexpr size_t console_identifying_fields[] = {
    request_field_product_uuid, request_field_board_serial, request_field_firmware_serial};

using stored_request = std::array<std::string_view, request_field_count>;
using stored_marketing = std::array<std::string_view, marketing_field_count>;

// Splits a stored request record at its separators (# # # # & # & # # & # & #, the last at the
// end); false for any other shape. The views point into record.
bool split_stored_request(std::string_view record, stored_request *out);
// Splits a stored marketing record at its three "#"; false for any other shape.
bool split_stored_marketing(std::string_view record, stored_marketing *out);

// Whether an identifier's value says nothing about the machine: empty or blank, only zeros
// (and dashes), an all-F UUID, the well-known 03000200-0400-0500-0006-000700080009, or one of
// the texts firmware fills in by default ("To be filled by O.E.M.", "Default string",
// "System Serial Number", "None", "N/A", "Not Applicable"), compared without regard to case or
// surrounding blanks.
bool is_placeholder_identifier(std::string_view value);

#endif
