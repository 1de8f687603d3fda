// kv-identity: shows what this machine sends as its identity, for support staff comparing a
// machine's digest with the one the registration service holds. Output, UTF-8, one per line:
//   fingerprint: <the 71-character fingerprint text>
//   digest: <its SHA-256, 64 lowercase hexadecimal digits>
//   request.<name>: <value>                     (13 lines, in record order)
//   marketing.<name>: <value>                   (3 lines)
// with <name> the field's stable name of record_layout.h (the key of ucid-open --json), and
// for a value read through management instrumentation its source behind it, as in
// "request.system_type [Win32_ComputerSystem.SystemType]: x64-based PC". Values are printed
// with the tools' one escaping (text_output.h), so that each field stays on its line and shows
// what it holds; an unpaired surrogate is written as U+FFFD. Exit code 0, or 1 when the digest
// cannot be made (no memory).
//
// Where a value is empty or "N/A", and on the fingerprint line when a hardware value could not
// be read (it then counts as zero), the line goes on with "  (why: ...)": the step of the
// platform layer that failed and its result code, as the platform's failure notes give them
// (for example "Get: 0x80041002", "ConnectServer: 0x80041003", "GetAdaptersInfo: 232"), or
// "no object delivered" when the query ran and found nothing. The program itself never turns
// these notes on.
#include "enrol/vendor_constants.h"
#include "identity/hardware_digest.h"
#include "identity/identity_records.h"
#include "identity/record_builder.h"
#include "identity/record_layout.h"
#include "platform/failure_notes.h"
#include "text_output.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct field_line {
    std::string name;
    std::string value;
};

// The platform's notes since the last call, as the line's "  (why: ...)" part; fallback when
// there are none, and nothing when fallback is null too.
std::string take_reason(const char *fallback) {
    char notes[1024];
    platform_take_notes(notes, sizeof notes);
    const char *why = notes[0] != '\0' ? notes : fallback;
    if (why == nullptr) {
        return {};
    }
    std::string reason = "  (why: ";
    append_printable_utf8(reason, why, printable_form::text);
    return reason + ")";
}

// Each field's reads come just before its callback, so the notes taken here are its own.
void collect(void *context, const identity_field *field) {
    auto *lines = static_cast<std::vector<field_line> *>(context);
    const record_field &row = *field->layout;
    std::string name = row.record == identity_record::request ? "request." : "marketing.";
    name += row.name;
    if (row.source == field_source::wmi) {
        name += " [";
        name += wmi_class_of(row);
        name += '.';
        name += row.wmi_property;
        name += ']';
    }
    const std::u16string units(field->units, field->units + field->length);
    std::string value;
    append_printable_utf16(value, units, printable_form::text);
    if (value.empty()) {
        value += take_reason("no object delivered");
    } else if (value == "N/A") {
        value += take_reason(nullptr);
    } else {
        take_reason(nullptr);
    }
    lines->push_back({name, value});
}

} // namespace

int main() {
    platform_notes_enable(true);
    hardware_info info{};
    read_hardware_info(&info);
    const std::string hardware_reason = take_reason(nullptr);
    char fingerprint[hardware_fingerprint_length + 1];
    format_hardware_fingerprint(&info, fingerprint);
    char *digest = digest_hardware_fingerprint(fingerprint, hardware_fingerprint_length);
    if (digest == nullptr) {
        fputs("kv-identity: out of memory\n", stderr);
        return 1;
    }
    printf("fingerprint: %s%s\ndigest: %s\n", fingerprint, hardware_reason.c_str(), digest);
    free(digest);

    std::vector<uint16_t> request(KV_REQUEST_BUFFER_UNITS, 0);
    std::vector<uint16_t> marketing(KV_MARKETING_BUFFER_UNITS, 0);
    // The record's third field, as the program passes it (with its terminator).
    const std::u16string_view product_name = kv_product_display_name_utf16;
    std::vector<uint16_t> product(product_name.begin(), product_name.end());
    product.push_back(0);
    std::vector<field_line> lines;
    build_identity_records(request.data(), marketing.data(), product.data(), collect, &lines);
    for (const field_line &line : lines)
        printf("%s: %s\n", line.name.c_str(), line.value.c_str());
    return fflush(stdout) == 0 ? 0 : 1;
}
