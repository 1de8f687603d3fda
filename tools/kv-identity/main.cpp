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
//
// kv-identity --check-key FILE --verifying-key HEX [--date YYYY-MM-DD] checks a product or
// evaluation key (the text in FILE, at most KV_KEY_MAX_TEXT_BYTES) against this machine's
// request record with kv_key (key/kv_key.h), the product's own check, on the UTC date today or
// the one given. It prints "verdict: " and the status's name, then for a key signed by the
// vendor its kind, id, dates, features and binding, and a line for each field the key binds:
//   agrees: request.<name>
//   differs: request.<name>: key <value>, this machine <value>
// Exit code 0 for a valid key, 1 for any other verdict, 2 when the arguments or the file
// cannot be used.
#include "ascii_text.h"
#include "enrol/vendor_constants.h"
#include "identity/hardware_digest.h"
#include "identity/identity_records.h"
#include "identity/machine_identifiers.h"
#include "identity/record_builder.h"
#include "identity/record_layout.h"
#include "key/kv_key.h"
#include "kv_version.h"
#include "platform/failure_notes.h"
#include "text_output.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The request record's third field, the product's display name, as the program passes it
// (with its terminator).
std::vector<uint16_t> product_units() {
    const std::u16string_view name = kv_product_display_name_utf16;
    std::vector<uint16_t> units(name.begin(), name.end());
    units.push_back(0);
    return units;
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

bool parse_date(std::string_view text, kv_key_date *out) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return false;
    }
    int parts[3] = {0, 0, 0};
    const size_t starts[3] = {0, 5, 8};
    const size_t lengths[3] = {4, 2, 2};
    for (size_t p = 0; p < 3; ++p) {
        for (size_t i = starts[p]; i < starts[p] + lengths[p]; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return false;
            }
            parts[p] = parts[p] * 10 + (text[i] - '0');
        }
    }
    *out = {static_cast<uint16_t>(parts[0]), static_cast<uint8_t>(parts[1]),
            static_cast<uint8_t>(parts[2])};
    return true;
}

std::string date_text(kv_key_date d) {
    char text[16];
    snprintf(text, sizeof text, "%04u-%02u-%02u", d.year, d.month, d.day);
    return text;
}

std::string printable(std::string_view utf8) {
    std::string out;
    append_printable_utf8(out, utf8, printable_form::text);
    return out;
}

int check_key(const char *path, const char *verifying_hex, const char *date) {
    uint8_t verifying_key[KV_KEY_VERIFYING_KEY_BYTES];
    if (!bytes_of_hex(verifying_hex, verifying_key, KV_KEY_VERIFYING_KEY_BYTES)) {
        fputs("kv-identity: --verifying-key wants 64 hex digits\n", stderr);
        return 2;
    }
    kv_key_date today{};
    if (date != nullptr) {
        if (!parse_date(date, &today)) {
            fputs("kv-identity: --date wants YYYY-MM-DD\n", stderr);
            return 2;
        }
    } else {
        const time_t now = time(nullptr);
        const tm *utc = gmtime(&now);
        if (utc == nullptr) {
            fputs("kv-identity: cannot read the clock\n", stderr);
            return 2;
        }
        today = {static_cast<uint16_t>(utc->tm_year + 1900), static_cast<uint8_t>(utc->tm_mon + 1),
                 static_cast<uint8_t>(utc->tm_mday)};
    }
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        fprintf(stderr, "kv-identity: cannot open %s: %s\n", path, strerror(errno));
        return 2;
    }
    std::string text(KV_KEY_MAX_TEXT_BYTES + 1, '\0');
    text.resize(fread(text.data(), 1, text.size(), file));
    fclose(file);
    if (text.empty() || text.size() > KV_KEY_MAX_TEXT_BYTES) {
        fprintf(stderr, "kv-identity: %s is empty or longer than %d bytes\n", path,
                KV_KEY_MAX_TEXT_BYTES);
        return 2;
    }

    std::vector<uint16_t> request(KV_REQUEST_BUFFER_UNITS, 0);
    std::vector<uint16_t> marketing(KV_MARKETING_BUFFER_UNITS, 0);
    std::vector<uint16_t> product = product_units();
    build_identity_records(request.data(), marketing.data(), product.data(), nullptr, nullptr);
    kv_key_result r;
    const int status = kv_key_check(text.data(), text.size(), request.data(), request.size(),
                                    verifying_key, today, &r);
    printf("verdict: %s\n", kv_key_status_name(status));
    if (status >= KV_KEY_OTHER_PRODUCT || status == KV_KEY_VALID) {
        printf("kind: %s\nkey id: %s\nfor: %s/%s\naddress: %s\nissued: %s\n",
               r.kind == KV_KEY_KIND_EVALUATION ? "evaluation key" : "product key",
               hex_of(r.key_id, sizeof r.key_id).c_str(), printable(r.product).c_str(),
               printable(r.edition).c_str(), printable(r.address).c_str(),
               date_text(r.issued).c_str());
        if (r.kind == KV_KEY_KIND_EVALUATION) {
            printf("last day: %s (today: %s)\n", date_text(r.last_day).c_str(),
                   date_text(today).c_str());
        }
        std::string features;
        for (uint32_t i = 0; i < r.feature_count; ++i) {
            features += (i > 0 ? ", " : "") + std::string(r.features[i]);
        }
        printf("features: %s\n", features.c_str());
    }
    if (status == KV_KEY_VALID || status == KV_KEY_OTHER_MACHINE) {
        printf("binding: %s\n", r.digest_only != 0
                                    ? "hardware digest alone"
                                    : "hardware digest, or 2 of the identifiers it holds");
        const size_t length = static_cast<size_t>(
            std::find(request.begin(), request.end(), uint16_t{0}) - request.begin());
        const std::u16string record(request.begin(), request.begin() + static_cast<long>(length));
        std::u16string_view fields[request_field_count];
        const bool split =
            split_record_fields(std::u16string_view(record), identity_record::request, fields);
        for (size_t i = 0; i <= KV_KEY_IDENTIFIER_COUNT; ++i) {
            const uint32_t bit = 1u << i;
            if ((r.bound_fields & bit) == 0) {
                continue;
            }
            const record_field &row = i == 0 ? *find_record_field("hardware_digest")
                                             : record_fields[machine_identifier_places[i - 1]];
            if ((r.agreeing_fields & bit) != 0) {
                printf("agrees: request.%.*s\n", static_cast<int>(row.name.size()),
                       row.name.data());
                continue;
            }
            const std::string key_value =
                i == 0 ? hex_of(r.digest, sizeof r.digest) : printable(r.key_identifiers[i - 1]);
            std::string mine;
            if (split) {
                append_printable_utf16(mine, fields[row.index], printable_form::text);
            } else {
                mine = "(the record does not split into its fields)";
            }
            printf("differs: request.%.*s: key %s, this machine %s\n",
                   static_cast<int>(row.name.size()), row.name.data(), key_value.c_str(),
                   mine.c_str());
        }
    }
    if (fflush(stdout) != 0) {
        return 2;
    }
    return status == KV_KEY_VALID ? 0 : 1;
}

void usage(FILE *out) {
    fputs("usage: kv-identity\n"
          "       kv-identity --check-key FILE --verifying-key HEX [--date YYYY-MM-DD]\n"
          "       kv-identity --help | --version\n"
          "Prints this machine's fingerprint text, hardware digest and both identity records,\n"
          "field by field, with the reason beside a value that could not be read.\n"
          "--check-key checks a product or evaluation key against this machine and prints the\n"
          "verdict, with the identifiers that agree and those that differ (--date: today, UTC).\n"
          "Exit codes: 0 printed, or the key is valid here; 1 the digest cannot be made, or the\n"
          "key is not valid here; 2 usage, or the key file cannot be read.\n",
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
        const char *key_file = nullptr;
        const char *verifying = nullptr;
        const char *date = nullptr;
        const char *unknown = nullptr;
        for (int i = 1; i < argc; i += 2) {
            const std::string_view arg = argv[i];
            const char **slot = arg == "--check-key"       ? &key_file
                                : arg == "--verifying-key" ? &verifying
                                : arg == "--date"          ? &date
                                                           : nullptr;
            if (slot == nullptr) {
                unknown = argv[i];
                break;
            }
            if (i + 1 < argc) {
                *slot = argv[i + 1];
            }
        }
        if (unknown != nullptr || argc % 2 == 0 || key_file == nullptr || verifying == nullptr) {
            if (unknown != nullptr) {
                fprintf(stderr, "kv-identity: unknown option %s\n", unknown);
            }
            usage(stderr);
            return 2;
        }
        return check_key(key_file, verifying, date);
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
    std::vector<uint16_t> product = product_units();
    std::vector<field_line> lines;
    build_identity_records(request.data(), marketing.data(), product.data(), collect, &lines);
    for (const field_line &line : lines)
        printf("%s: %s\n", line.name.c_str(), line.value.c_str());
    return fflush(stdout) == 0 ? 0 : 1;
}
