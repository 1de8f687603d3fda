// The registration service's checks of the two identity records once they are opened: taking
// them apart into the fields of record_layout.h, and judging each field. Shared by the service
// and the offline-file reader (which judges records the file carries only in part); nothing
// here prints.
#ifndef KV_TOOLS_RECORD_CHECKS_H
#define KV_TOOLS_RECORD_CHECKS_H

#include <array>
#include <cstddef>
#include <string_view>

#include "identity/record_layout.h"
#include "sealed_area.h"
#include "utc_dates.h"

// The place in its record of the field named name (a name of record_layout.h).
constexpr size_t record_field_place(std::string_view name) {
    return find_record_field(name)->index;
}

// Places of the fields that the store's indexes and the console find by name.
constexpr size_t request_field_digest = record_field_place("hardware_digest");
constexpr size_t request_field_product_uuid = record_field_place("system_product_uuid");
constexpr size_t request_field_processor_id = record_field_place("processor_id");
constexpr size_t request_field_board_serial = record_field_place("board_serial_number");
constexpr size_t request_field_firmware_serial = record_field_place("firmware_serial_number");
constexpr size_t request_field_memory = record_field_place("total_physical_memory");
constexpr size_t marketing_field_owner = record_field_place("owner_name");
constexpr size_t marketing_field_host = record_field_place("host_name");

// The request record's fields, in the order of fields_of(identity_record::request).
struct request_fields {
    std::u16string_view field[request_field_count];
};
// The marketing record's fields, in the order of fields_of(identity_record::marketing).
struct marketing_fields {
    std::u16string_view field[marketing_field_count];
};

// A stored record (UTF-8, as the store keeps it) split into the fields of its layout; the views
// point into the record. false for any other shape.
using stored_request = std::array<std::string_view, request_field_count>;
using stored_marketing = std::array<std::string_view, marketing_field_count>;
inline bool split_stored_request(std::string_view record, stored_request *out) {
    return split_record_fields(record, identity_record::request, out->data());
}
inline bool split_stored_marketing(std::string_view record, stored_marketing *out) {
    return split_record_fields(record, identity_record::marketing, out->data());
}

// Splits a record into its fields by the layout's separators (split_record_fields): false for
// any other shape (a value that holds "#" or "&" itself cannot be told apart and fails here
// too).
bool split_request_record(std::u16string_view record, request_fields *out);
bool split_marketing_record(std::u16string_view record, marketing_fields *out);

// The strict checks of the registration service; each returns null when the value passes, or
// a short reason text (static) when it does not.
//   request: the record prefix, 64 lowercase hex digits, a non-empty product name, every
//   field at most 255 units of well-formed UTF-16 without control characters.
const char *check_request_fields(const request_fields &fields);
//   marketing: owner and host as above (may be empty); the time "YYYY-MM-DDTHH:MM:SS", a real
//   time, on the key's date or the day before (the record is made just before the key).
const char *check_marketing_fields(const marketing_fields &fields, utc_date key_date);

// The same checks applied to an opened record (whole, or the part of it that an offline file
// carries): null when it passes, else a static reason. A whole record whose fields cannot be
// told apart because a value holds a separator is checked as far as the fixed places allow;
// one with fewer separators than the layout has fails.
const char *check_request_record(const opened_record &record);
const char *check_marketing_record(const opened_record &record, utc_date key_date);

// Whether text is well-formed UTF-16 without control characters (C0, DEL, C1). With cut, a
// high surrogate as the last unit passes (text cut off between the two units of a pair).
bool is_clean_text(std::u16string_view text, bool cut);

#endif
