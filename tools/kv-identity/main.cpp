// kv-identity: shows what this machine sends as its identity, for support staff comparing a
// machine's digest with the one the registration service holds. Output, UTF-8, one per line:
//   fingerprint: <the 71-character fingerprint text>
//   digest: <its SHA-256, 64 lowercase hexadecimal digits>
//   request.<field>: <value>     (13 lines, in record order)
//   marketing.<field>: <value>   (3 lines)
// Control characters and backslashes in values are written as \xHH and \\ so that each field
// stays on its line; an unpaired surrogate is written as U+FFFD. Exit code 0, or 1 when the
// digest cannot be made (no memory).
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
#include "platform/failure_notes.h"
#include "utf8.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The product display name that the program passes for the record's third field.
constexpr char16_t product_display_name[] = u"KESTRA/VONIX";

std::string printable_utf8(const uint16_t *units, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x20 || cp == 0x7F) {
            char escape[16];
            snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(cp));
            out += escape;
        } else if (cp == '\\') {
            out += "\\\\";
        } else {
            append_utf8(out, cp);
        }
    }
    return out;
}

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
    return why != nullptr ? std::string("  (why: ") + why + ")" : std::string();
}

// Each field's reads come just before its callback, so the notes taken here are its own.
void collect(void *context, const identity_field *field) {
    auto *lines = static_cast<std::vector<field_line> *>(context);
    std::string record = field->record == identity_record::request ? "request." : "marketing.";
    std::string value = printable_utf8(field->units, field->length);
    if (value.empty()) {
        value += take_reason("no object delivered");
    } else if (value == "N/A") {
        value += take_reason(nullptr);
    } else {
        take_reason(nullptr);
    }
    lines->push_back({record + field->name, value});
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
    std::vector<uint16_t> product(std::begin(product_display_name), std::end(product_display_name));
    std::vector<field_line> lines;
    build_identity_records(request.data(), marketing.data(), product.data(), collect, &lines);
    for (const field_line &line : lines)
        printf("%s: %s\n", line.name.c_str(), line.value.c_str());
    return fflush(stdout) == 0 ? 0 : 1;
}
