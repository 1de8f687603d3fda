#include "identity/identity_records.h"

#include "identity/hardware_digest.h"
#include "identity/record_builder.h"
#include "identity/wmi_property.h"
#include "platform/clock.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

struct property_row {
    const char *query;
    const char *property;
    const char *field_name;
    uint16_t separator;
};

constexpr uint16_t hash_sign = u'#';
constexpr uint16_t ampersand = u'&';

// Fields 4 to 13 of the request record; every row runs its own read, even where the query
// repeats, as the deployed service expects twelve independent readings.
constexpr std::array<property_row, 10> request_rows = {{
    {"SELECT * FROM Win32_ComputerSystem", "SystemType", "Win32_ComputerSystem.SystemType",
     hash_sign},
    {"SELECT * FROM Win32_ComputerSystemProduct", "Name", "Win32_ComputerSystemProduct.Name",
     ampersand},
    {"SELECT * FROM Win32_ComputerSystemProduct", "UUID", "Win32_ComputerSystemProduct.UUID",
     hash_sign},
    {"SELECT * FROM Win32_Processor", "Name", "Win32_Processor.Name", ampersand},
    {"SELECT * FROM Win32_Processor", "ProcessorID", "Win32_Processor.ProcessorID", hash_sign},
    {"SELECT * FROM Win32_ComputerSystem", "TotalPhysicalMemory",
     "Win32_ComputerSystem.TotalPhysicalMemory", hash_sign},
    {"SELECT * FROM Win32_BaseBoard", "Manufacturer", "Win32_BaseBoard.Manufacturer", ampersand},
    {"SELECT * FROM Win32_BaseBoard", "SerialNumber", "Win32_BaseBoard.SerialNumber", hash_sign},
    {"SELECT * FROM Win32_BIOS", "Manufacturer", "Win32_BIOS.Manufacturer", ampersand},
    {"SELECT * FROM Win32_BIOS", "SerialNumber", "Win32_BIOS.SerialNumber", hash_sign},
}};

constexpr std::array<property_row, 2> marketing_rows = {{
    {"SELECT * FROM Win32_ComputerSystem", "PrimaryOwnerName",
     "Win32_ComputerSystem.PrimaryOwnerName", hash_sign},
    {"SELECT * FROM Win32_ComputerSystem", "DNSHostName", "Win32_ComputerSystem.DNSHostName",
     hash_sign},
}};

constexpr std::u16string_view record_prefix = u"KESTRAVONIX/C";

// A record buffer and whom to tell about its fields.
struct record {
    uint16_t *units;
    size_t capacity;
    identity_record kind;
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
void append_field(record &r, const char *name, const Unit *text, size_t n, uint16_t separator) {
    size_t start = text_length(r.units, r.capacity);
    size_t appended = append_units(r, text, n);
    if (r.sink != nullptr) {
        identity_field field{r.kind, name, r.units + (start < r.capacity ? start : 0), appended};
        r.sink(r.context, &field);
    }
    append_units(r, &separator, 1);
}

void append_property(record &r, const property_row &row) {
    read_wmi_property(row.query, row.property);
    const char16_t *value = wmi_property_value();
    append_field(r, row.field_name, value, unit_count(value), row.separator);
}

void append_digest(record &r) {
    char *digest = compute_hardware_digest();
    size_t length = text_length(r.units, r.capacity);
    // The digest stops one unit short of the last usable unit; in a buffer that starts empty
    // the 64 digits always fit.
    size_t limit = length < r.capacity - 1 ? r.capacity - 2 - length : 0;
    std::array<uint16_t, 64> wide{};
    size_t n = 0;
    for (; digest != nullptr && n < wide.size() && n < limit && digest[n] != '\0'; ++n)
        wide[n] = static_cast<unsigned char>(digest[n]);
    free(digest);
    append_field(r, "digest", wide.data(), n, hash_sign);
}

void append_time(record &r) {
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
    append_field(r, "time", value, unit_count(value), hash_sign);
}

} // namespace

void build_identity_records(uint16_t *request_buffer, uint16_t *marketing_buffer,
                            const uint16_t *product_name, identity_field_sink sink, void *context) {
    if (request_buffer == nullptr || marketing_buffer == nullptr)
        return;
    static constexpr uint16_t empty_text[1] = {0};
    if (product_name == nullptr)
        product_name = empty_text;

    record request{request_buffer, KV_REQUEST_BUFFER_UNITS, identity_record::request, sink, context,
                   false};
    record marketing{marketing_buffer,
                     KV_MARKETING_BUFFER_UNITS,
                     identity_record::marketing,
                     sink,
                     context,
                     false};

    append_field(request, "prefix", record_prefix.data(), record_prefix.size(), hash_sign);
    append_digest(request);
    append_field(request, "product", product_name, unit_count(product_name), hash_sign);
    for (const property_row &row : request_rows)
        append_property(request, row);

    for (const property_row &row : marketing_rows)
        append_property(marketing, row);
    append_time(marketing);
}

extern "C" void read_uid_from_wmi(uint16_t *request_buffer, uint16_t *marketing_buffer,
                                  const uint16_t *product_name) {
    build_identity_records(request_buffer, marketing_buffer, product_name, nullptr, nullptr);
}
