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
// cannot be made (no memory) or for an argument other than --help, -h and --version (which
// print the usage and the version on standard output and exit 0).
//
// Where a value is empty or "N/A", and on the fingerprint line when a hardware value could not
// be read (it then counts as zero), the line goes on with "  (why: ...)": the step of the
// platform layer that failed and its result code, as the platform's failure notes give them
// (for example "Get: 0x80041002", "ConnectServer: 0x80041003", "GetAdaptersInfo: 232"), or
// "no object delivered" when the query ran and found nothing. The program itself never turns
// these notes on.
#include "identity/hardware_digest.h"
#include "identity/identity_records.h"
#include "identity/record_builder.h"
#include "identity/record_layout.h"
#include "kv_version.h"
#include "platform/failure_notes.h"
#include "text_output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The product display name that the program passes for the record's third field.
constexpr char16_t product_display_name[] = u"KESTRA/VONIX";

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

void usage(FILE *out) {
    fputs("usage: kv-identity\n"
          "       kv-identity --help | --version\n"
          "Prints this machine's fingerprint text, hardware digest and both identity records,\n"
          "field by field, with the reason beside a value that could not be read.\n"
          "Exit codes: 0 printed; 1 usage, or the digest cannot be made.\n",
          out);
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1) {
        if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
            usage(stdout);
            return 0;
        }
        if (strcmp(argv[1], "--version") == 0) {
            printf("kv-identity %s\n", KV_VERSION);
            return 0;
        }
        fprintf(stderr, "kv-identity: unknown option %s\n", argv[1]);
        usage(stderr);
        return 1;
    }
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
    std::vector<uint16_t> product(std::begin(product_display_name), std::end(product_display_name));
    std::vector<field_line> lines;
    build_identity_records(request.data(), marketing.data(), product.data(), collect, &lines);
    for (const field_line &line : lines)
        printf("%s: %s\n", line.name.c_str(), line.value.c_str());
    return fflush(stdout) == 0 ? 0 : 1;
}
