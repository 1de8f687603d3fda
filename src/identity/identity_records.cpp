#include "identity/identity_records.h"

#include "identity/hardware_digest.h"
#include "identity/record_builder.h"
#include "identity/record_layout.h"
#include "identity/wmi_property.h"
#include "platform/clock.h"

#include <array>
#include <cstdio>
#include <cstdlib>

static_assert(max_field_value_units + 1 == wmi_property_buffer_units,
              "a field holds what one property read leaves in the value buffer");

namespace {

// A record buffer and whom to tell about its fields.
struct record {
    uint16_t *units;
    size_t capacity;
    identity_field_sink sink;
    void *context;
    bool full; // an append was cut: nothing more goes in behind it
};

// Units in front of the terminator, or capacity when the buffer holds none.
size_t text_length(const uint16_t *units, size_t capacity) {
    size_t n = 0;
    while (n < capacity && units[n] != 0)
        ++n;
    return n;
}

template <typename Unit>
size_t unit_count(const Unit *text) {
    size_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

// Appends up to n units of text, cut at the room that is left in front of the last unit and
// moved back by one where the cut would part a surrogate pair. After a cut the record is full,
// so that no shorter piece slips in behind a cut value. Returns the units appended.
template <typename Unit>
size_t append_units(record &r, const Unit *text, size_t n) {
    size_t length = text_length(r.units, r.capacity);
    if (r.full || length >= r.capacity)
        return 0;
    size_t room = r.capacity - 1 - length;
    bool cut = n > room;
    size_t take = cut ? room : n;
    if (cut) {
        r.full = true;
        if (take > 0) {
            auto last = static_cast<uint16_t>(text[take - 1]);
            auto next = static_cast<uint16_t>(text[take]);
            if (last >= 0xD800 && last <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF)
                --take;
        }
    }
    for (size_t i = 0; i < take; ++i)
        r.units[length + i] = static_cast<uint16_t>(text[i]);
    r.units[length + take] = 0;
    return take;
}

// Appends a field, tells the sink about it, then appends its separator.
template <typename Unit>
void append_field(record &r, const record_field &row, const Unit *text, size_t n) {
    size_t start = text_length(r.units, r.capacity);
    size_t appended = append_units(r, text, n);
    if (r.sink != nullptr) {
        identity_field field{&row, r.units + (start < r.capacity ? start : 0), appended};
        r.sink(r.context, &field);
    }
    const auto separator = static_cast<uint16_t>(row.separator);
    append_units(r, &separator, 1);
}

// Every row runs its own read, even where the query repeats, as the deployed service expects
// twelve independent readings.
void append_property(record &r, const record_field &row) {
    read_wmi_property(row.wmi_query.data(), row.wmi_property.data());
    const char16_t *value = wmi_property_value();
    append_field(r, row, value, unit_count(value));
}

void append_digest(record &r, const record_field &row) {
    char *digest = compute_hardware_digest();
    size_t length = text_length(r.units, r.capacity);
    // The digest stops one unit short of the last usable unit; in a buffer that starts empty
    // the 64 digits always fit.
    size_t limit = length < r.capacity - 1 ? r.capacity - 2 - length : 0;
    std::array<uint16_t, hardware_digest_chars> wide{};
    size_t n = 0;
    for (; digest != nullptr && n < wide.size() && n < limit && digest[n] != '\0'; ++n)
        wide[n] = static_cast<unsigned char>(digest[n]);
    free(digest);
    append_field(r, row, wide.data(), n);
}

void append_time(record &r, const record_field &row) {
    clock_utc_time now{};
    clock_system_time(&now);
    // Room for six fields of five digits each (the widest a 16-bit value prints), should a clock
    // layer give values out of their ranges; the copy below takes only what was written.
    char text[6 * 5 + 5 + 1];
    int n = snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", now.year, now.month,
                     now.day, now.hour, now.minute, now.second);
    // The time goes through the value buffer like every other marketing value.
    char16_t *value = wmi_property_value();
    size_t units = n > 0 ? static_cast<size_t>(n) : 0;
    if (units > sizeof text - 1)
        units = sizeof text - 1;
    for (size_t i = 0; i < units; ++i)
        value[i] = static_cast<unsigned char>(text[i]);
    value[units] = u'\0';
    append_field(r, row, value, unit_count(value));
}

void append_record(record &r, identity_record which, const uint16_t *product_name) {
    for (const record_field &row : fields_of(which)) {
        switch (row.source) {
        case field_source::prefix:
            append_field(r, row, request_record_prefix.data(), request_record_prefix.size());
            break;
        case field_source::digest:
            append_digest(r, row);
            break;
        case field_source::argument:
            append_field(r, row, product_name, unit_count(product_name));
            break;
        case field_source::wmi:
            append_property(r, row);
            break;
        case field_source::clock:
            append_time(r, row);
            break;
        }
    }
}

} // namespace

void build_identity_records(uint16_t *request_buffer, uint16_t *marketing_buffer,
                            const uint16_t *product_name, identity_field_sink sink, void *context) {
    if (request_buffer == nullptr || marketing_buffer == nullptr)
        return;
    static constexpr uint16_t empty_text[1] = {0};
    if (product_name == nullptr)
        product_name = empty_text;

    record request{request_buffer, KV_REQUEST_BUFFER_UNITS, sink, context, false};
    record marketing{marketing_buffer, KV_MARKETING_BUFFER_UNITS, sink, context, false};
    append_record(request, identity_record::request, product_name);
    append_record(marketing, identity_record::marketing, product_name);
}

extern "C" void read_uid_from_wmi(uint16_t *request_buffer, uint16_t *marketing_buffer,
                                  const uint16_t *product_name) {
    build_identity_records(request_buffer, marketing_buffer, product_name, nullptr, nullptr);
}
