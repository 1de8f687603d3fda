// The record builder behind read_uid_from_wmi, with a view of each field as it goes in: the
// support tool prints the records field by field from the same code that the program runs.
#ifndef KV_IDENTITY_RECORD_BUILDER_H
#define KV_IDENTITY_RECORD_BUILDER_H

#include <cstddef>
#include <cstdint>

#include "identity/record_layout.h"

// One field as it stands in its record after the append (cut as the record's room required).
struct identity_field {
    const record_field *layout; // its row of record_fields (record, name, label, source)
    const uint16_t *units;      // the field's first unit inside the record buffer
    size_t length;              // units of the field, its separator not counted
};

// Called once per field, in record order, right after the field is appended; the units stay
// valid until the caller's buffers change.
using identity_field_sink = void (*)(void *context, const identity_field *field);

// read_uid_from_wmi, which see, with sink (may be null) told of each row of record_fields.
void build_identity_records(uint16_t *request_buffer, uint16_t *marketing_buffer,
                            const uint16_t *product_name, identity_field_sink sink, void *context);

#endif
