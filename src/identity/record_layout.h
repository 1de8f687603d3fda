// The layout of the two identity records, the one description of them that the record builder,
// the registration service, the offline-file reader, ucid-open, kv-identity and the tests share:
// a row per field, in record order, with its stable name (the JSON key of ucid-open and the
// name that kv-identity prints), its label for people, where its value comes from and the
// separator written behind it. Adding or moving a field is one row here; the static_asserts
// below keep the counts, the separators and the fixed part in step with the rows.
//
// Values go into the records unescaped, so a value that holds "#" or "&" adds a separator and
// the record can then no longer be split (split_record_fields says so).
#ifndef KV_IDENTITY_RECORD_LAYOUT_H
#define KV_IDENTITY_RECORD_LAYOUT_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

enum class identity_record { request, marketing };

// Where a field's value comes from.
enum class field_source {
    prefix,   // the fixed record prefix
    digest,   // the hardware digest of this machine
    argument, // the product display name that the caller passes
    wmi,      // one property of a management-instrumentation query
    clock,    // the UTC time when the record is finished
};

struct record_field {
    identity_record record;
    size_t index;           // place in its record, from 0
    std::string_view name;  // stable: scripts read it (ucid-open --json); never rename
    std::string_view label; // for people, in ucid-open's text and the vendor's console
    field_source source;
    std::string_view wmi_query;    // for field_source::wmi: the WQL query, else empty
    std::string_view wmi_property; // for field_source::wmi: the property read, else empty
    char separator;                // written directly behind the value: '#' or '&'
    // Whether the value belongs to this machine alone, so that two records with the same
    // non-empty value come from the same machine. The processor ID is not one: it is the
    // processor's signature and feature flags, the same on every machine with that model. The
    // hardware digest is not one either: it changes with the system volume's serial number
    // (a reformatted disk) and with the network adapter.
    bool identifies_machine;
};

// "SELECT * FROM " and the class: every query of the records has this form.
inline constexpr std::string_view wmi_query_head = "SELECT * FROM ";

namespace record_layout_detail {
constexpr std::string_view computer_system = "SELECT * FROM Win32_ComputerSystem";
constexpr std::string_view system_product = "SELECT * FROM Win32_ComputerSystemProduct";
constexpr std::string_view processor = "SELECT * FROM Win32_Processor";
constexpr std::string_view base_board = "SELECT * FROM Win32_BaseBoard";
constexpr std::string_view bios = "SELECT * FROM Win32_BIOS";
constexpr identity_record request = identity_record::request;
constexpr identity_record marketing = identity_record::marketing;
} // namespace record_layout_detail

// Every field of both records: the request record's 13, then the marketing record's 3.
inline constexpr std::array<record_field, 16> record_fields = [] {
    using namespace record_layout_detail;
    using enum field_source;
    return std::array<record_field, 16>{{
        {request, 0, "prefix", "Prefix", prefix, {}, {}, '#', false},
        {request, 1, "hardware_digest", "Hardware digest", digest, {}, {}, '#', false},
        {request, 2, "product", "Product", argument, {}, {}, '#', false},
        {request, 3, "system_type", "System type", wmi, computer_system, "SystemType", '#', false},
        {request, 4, "system_product_name", "System product name", wmi, system_product, "Name", '&',
         false},
        {request, 5, "system_product_uuid", "System product UUID", wmi, system_product, "UUID", '#',
         true},
        {request, 6, "processor_name", "Processor name", wmi, processor, "Name", '&', false},
        {request, 7, "processor_id", "Processor ID", wmi, processor, "ProcessorID", '#', false},
        {request, 8, "total_physical_memory", "Total physical memory", wmi, computer_system,
         "TotalPhysicalMemory", '#', false},
        {request, 9, "board_maker", "Board maker", wmi, base_board, "Manufacturer", '&', false},
        {request, 10, "board_serial_number", "Board serial number", wmi, base_board, "SerialNumber",
         '#', true},
        {request, 11, "firmware_maker", "Firmware maker", wmi, bios, "Manufacturer", '&', false},
        {request, 12, "firmware_serial_number", "Firmware serial number", wmi, bios, "SerialNumber",
         '#', true},
        {marketing, 0, "owner_name", "Owner name", wmi, computer_system, "PrimaryOwnerName", '#',
         false},
        {marketing, 1, "host_name", "Host name", wmi, computer_system, "DNSHostName", '#', false},
        {marketing, 2, "utc_time", "UTC time", clock, {}, {}, '#', false},
    }};
}();

inline constexpr size_t request_field_count = 13;
inline constexpr size_t marketing_field_count = 3;

// The request record's first field.
inline constexpr std::u16string_view request_record_prefix = u"KESTRAVONIX/C";
// The hardware digest: SHA-256 as lowercase hexadecimal digits.
inline constexpr size_t hardware_digest_chars = 64;
// The longest value a property read yields (its buffer's 256 units less the terminator).
inline constexpr size_t max_field_value_units = 255;
// The marketing record's time, "YYYY-MM-DDThh:mm:ss" (no zone letter, no fraction).
inline constexpr size_t utc_time_chars = 19;
// The request record without its product name and property values: the prefix, the digest
// and the separators.
inline constexpr size_t request_fixed_units =
    request_record_prefix.size() + hardware_digest_chars + request_field_count;

// The rows of one record, in record order.
constexpr std::span<const record_field> fields_of(identity_record record) {
    return record == identity_record::request
               ? std::span<const record_field>(record_fields.data(), request_field_count)
               : std::span<const record_field>(record_fields.data() + request_field_count,
                                               marketing_field_count);
}

// The class of a WMI row ("Win32_BIOS"); empty for other rows.
constexpr std::string_view wmi_class_of(const record_field &field) {
    return field.wmi_query.substr(field.wmi_query.empty() ? 0 : wmi_query_head.size());
}

// The row named name in either record, or null.
constexpr const record_field *find_record_field(std::string_view name) {
    const auto found = std::find_if(record_fields.begin(), record_fields.end(),
                                    [name](const record_field &f) { return f.name == name; });
    return found == record_fields.end() ? nullptr : &*found;
}

// Splits a record (UTF-16 units as sealed, or UTF-8 text as stored: "#" and "&" are never part
// of a longer UTF-8 sequence) into the fields of its layout: fields receives fields_of(record)
// .size() views into text. True only when text holds exactly the layout's separators, in its
// order, the last one at its end; false for any other text (fields then unspecified).
template <typename Char>
constexpr bool split_record_fields(std::basic_string_view<Char> text, identity_record record,
                                   std::basic_string_view<Char> *fields) {
    const std::span<const record_field> layout = fields_of(record);
    size_t start = 0;
    size_t field = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const Char c = text[i];
        if (c != Char('#') && c != Char('&')) {
            continue;
        }
        if (field == layout.size() || c != Char(layout[field].separator)) {
            return false;
        }
        fields[field++] = text.substr(start, i - start);
        start = i + 1;
    }
    return field == layout.size() && start == text.size();
}

// How many of a record's separators are separator ('#' or '&').
constexpr size_t separators_in(identity_record record, char separator) {
    const std::span<const record_field> rows = fields_of(record);
    return static_cast<size_t>(
        std::count_if(rows.begin(), rows.end(),
                      [separator](const record_field &f) { return f.separator == separator; }));
}

namespace record_layout_detail {
constexpr bool rows_in_order() {
    for (const identity_record record : {request, marketing}) {
        const std::span<const record_field> rows = fields_of(record);
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].record != record || rows[i].index != i) {
                return false;
            }
        }
    }
    return true;
}

constexpr bool names_unique_and_sources_complete() {
    for (size_t i = 0; i < record_fields.size(); ++i) {
        const record_field &f = record_fields[i];
        const bool wmi_row = f.source == field_source::wmi;
        if (f.name.empty() || f.label.empty() || (f.separator != '#' && f.separator != '&') ||
            wmi_row != !f.wmi_query.empty() || wmi_row != !f.wmi_property.empty() ||
            (wmi_row && !f.wmi_query.starts_with(wmi_query_head))) {
            return false;
        }
        // The reader takes the query and the property as C texts.
        if (wmi_row && (f.wmi_query.data()[f.wmi_query.size()] != '\0' ||
                        f.wmi_property.data()[f.wmi_property.size()] != '\0')) {
            return false;
        }
        for (size_t j = i + 1; j < record_fields.size(); ++j) {
            if (record_fields[j].name == f.name) {
                return false;
            }
        }
    }
    return true;
}

constexpr size_t count_of(identity_record record, field_source source) {
    const std::span<const record_field> rows = fields_of(record);
    return static_cast<size_t>(std::count_if(
        rows.begin(), rows.end(), [source](const record_field &f) { return f.source == source; }));
}

} // namespace record_layout_detail

static_assert(request_field_count + marketing_field_count == record_fields.size(),
              "every row belongs to one record");
static_assert(record_layout_detail::rows_in_order(),
              "rows of each record stand together, in record order, with their index");
static_assert(
    record_layout_detail::names_unique_and_sources_complete(),
    "each row has a unique name, a label, a separator, and a whole query where it is read");
static_assert(record_fields[0].source == field_source::prefix &&
                  record_fields[1].source == field_source::digest,
              "the prefix and the digest stand first, at fixed places");
static_assert(record_layout_detail::count_of(identity_record::request, field_source::wmi) +
                      record_layout_detail::count_of(identity_record::marketing,
                                                     field_source::wmi) ==
                  12,
              "twelve property reads make the two records");
static_assert(separators_in(identity_record::request, '#') == 9 &&
                  separators_in(identity_record::request, '&') == 4 &&
                  separators_in(identity_record::marketing, '#') == 3,
              "nine '#' and four '&' in the request record, three '#' in the marketing record");
static_assert(fields_of(identity_record::request).back().separator == '#' &&
                  fields_of(identity_record::marketing).back().separator == '#',
              "both records end with '#'");
static_assert(fields_of(identity_record::marketing).back().source == field_source::clock,
              "the time is the marketing record's last field");
static_assert(request_fixed_units == 90, "the request record's fixed part");

#endif
