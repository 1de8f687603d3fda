// ucid-open: opens an offline request file (UCID_YYYYMMDD.txt) that a user has sent to the
// vendor, and prints both identity records field by field, in UTF-8 or as one JSON object.
//
//   ucid-open [--json] [--date YYYY-MM-DD] FILE
//   ucid-open --help | -h | --version
//
// The file holds four lines: the first 1024 Base64 characters of the sealed request area, the
// request record's length in bytes, the first 512 characters of the sealed marketing area and
// the marketing record's length. So it carries 768 of the 1024 request bytes and 384 of the
// 512 marketing bytes: records longer than 384 and 192 units cannot be read whole from it.
// (Lines that hold the whole Base64 texts, 1368 and 684 characters, are read as well.)
//
// Exit codes: 0 both records opened whole; 1 usage; 2 the file cannot be read; 3 the file is
// not an offline request file (its form); 4 the key of the date does not open it; 5 a record
// is longer than the part the file carries; 6 the key opens it, but it is damaged: a length
// line does not fit its record, a record does not match its length, or a record fails the
// registration service's checks (then both records are printed, the damage marked).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "identity/record_layout.h"
#include "kv_version.h"
#include "offline_file_reader.h"
#include "text_output.h"

namespace {

struct options {
    bool json = false;
    const char *date_text = nullptr;
    const char *path = nullptr;
    bool help = false;    // --help or -h: the usage on standard output
    bool version = false; // --version
};

void usage(FILE *out) {
    fputs("usage: ucid-open [--json] [--date YYYY-MM-DD] FILE\n"
          "       ucid-open --help | --version\n"
          "Opens an offline request file (UCID_YYYYMMDD.txt) and prints both records.\n"
          "The sealing date comes from the file name unless --date gives it.\n"
          "Exit codes: 0 opened; 1 usage; 2 unreadable; 3 not an offline request file;\n"
          "4 the date's key does not open it; 5 a record is longer than the file carries;\n"
          "6 damaged (a wrong length line, or a record that fails the service's checks).\n",
          out);
}

bool parse_options(int argc, char **argv, options *out) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--json") {
            out->json = true;
        } else if (arg == "--date" && i + 1 < argc) {
            out->date_text = argv[++i];
        } else if (arg == "--help" || arg == "-h" || arg == "--version") {
            (arg == "--version" ? out->version : out->help) = true;
            return true;
        } else if (!arg.empty() && arg[0] == '-') {
            fprintf(stderr, "ucid-open: unknown option %s\n", argv[i]);
            return false;
        } else if (out->path == nullptr) {
            out->path = argv[i];
        } else {
            fputs("ucid-open: give one file\n", stderr);
            return false;
        }
    }
    return out->path != nullptr;
}

// One record in the plain form: a title line, then a line per field under its label, or the
// whole text on one line when its fields cannot be told apart.
void append_plain_record(std::string &out, const char *title, const opened_record &record,
                         uint32_t bytes, identity_record which, const std::u16string_view *fields,
                         bool split, const char *damage) {
    out += title;
    out += " record (" + std::to_string(bytes / 2) + " units)";
    if (record.state == record_state::incomplete) {
        out += ", incomplete: " + std::to_string(record.missing_units) + " units missing";
    }
    if (damage != nullptr) {
        out += ", DAMAGED (";
        out += damage;
        out += ')';
    }
    out += ":\n";
    if (!split) {
        out += "  Text: ";
        append_printable_utf16(out, record.units, printable_form::text);
        out += '\n';
        return;
    }
    for (const record_field &row : fields_of(which)) {
        out += "  ";
        out += row.label;
        out += ": ";
        append_printable_utf16(out, fields[row.index], printable_form::text);
        out += '\n';
    }
}

// One record as a JSON member: its length, state, damage, text and, when they can be told
// apart, its fields under their stable names.
void append_json_record(std::string &out, const char *key, const opened_record &record,
                        uint32_t bytes, identity_record which, const std::u16string_view *fields,
                        bool split, const char *damage) {
    out += '"';
    out += key;
    out += "\":{\"length_bytes\":" + std::to_string(bytes);
    out += ",\"complete\":";
    out += record.state == record_state::whole ? "true" : "false";
    out += ",\"missing_units\":" + std::to_string(record.missing_units);
    out += ",\"damage\":";
    if (damage != nullptr) {
        append_json_string(out, std::string_view(damage));
    } else {
        out += "null";
    }
    out += ",\"text\":";
    append_json_string(out, std::u16string_view(record.units));
    if (split) {
        out += ",\"fields\":{";
        for (const record_field &row : fields_of(which)) {
            if (row.index > 0) {
                out += ',';
            }
            append_json_string(out, row.name);
            out += ':';
            append_json_string(out, fields[row.index]);
        }
        out += '}';
    }
    out += '}';
}

// Prints the opened records, and a note for a record whose fields cannot be told apart.
void print_records(const offline_request &file, bool json) {
    request_fields request{};
    marketing_fields marketing{};
    const bool request_split = file.request.state == record_state::whole &&
                               split_request_record(file.request.units, &request);
    const bool marketing_split = file.marketing.state == record_state::whole &&
                                 split_marketing_record(file.marketing.units, &marketing);
    char date_text[utc_date_chars + 1];
    format_utc_date(file.date, date_text);
    std::string out;
    if (json) {
        out += "{\"sealing_date\":\"";
        out += date_text;
        out += "\",";
        append_json_record(out, "request", file.request, file.request_bytes,
                           identity_record::request, request.field, request_split,
                           file.request_damage);
        out += ',';
        append_json_record(out, "marketing", file.marketing, file.marketing_bytes,
                           identity_record::marketing, marketing.field, marketing_split,
                           file.marketing_damage);
        out += "}\n";
    } else {
        out += "Sealing date (UTC): ";
        out += date_text;
        out += '\n';
        append_plain_record(out, "Request", file.request, file.request_bytes,
                            identity_record::request, request.field, request_split,
                            file.request_damage);
        append_plain_record(out, "Marketing", file.marketing, file.marketing_bytes,
                            identity_record::marketing, marketing.field, marketing_split,
                            file.marketing_damage);
    }
    fwrite(out.data(), 1, out.size(), stdout);

    const bool whole_unsplit[2] = {
        file.request.state == record_state::whole && !request_split && !file.request_damage,
        file.marketing.state == record_state::whole && !marketing_split && !file.marketing_damage};
    const char *names[2] = {"request", "marketing"};
    for (int i = 0; i < 2; ++i) {
        if (whole_unsplit[i]) {
            fprintf(stderr,
                    "ucid-open: note: the %s record's fields cannot be told apart (a value "
                    "holds a separator); printed whole\n",
                    names[i]);
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    options opts;
    if (!parse_options(argc, argv, &opts)) {
        usage(stderr);
        return offline_file_usage;
    }
    if (opts.help) {
        usage(stdout);
        return 0;
    }
    if (opts.version) {
        printf("ucid-open %s\n", KV_VERSION);
        return 0;
    }
    utc_date date{};
    if (opts.date_text != nullptr && !parse_utc_date(opts.date_text, true, &date)) {
        fprintf(stderr, "ucid-open: --date wants a date YYYY-MM-DD, got \"%s\"\n", opts.date_text);
        return offline_file_usage;
    }
    offline_file_reading reading;
    read_offline_request_file(opts.path, opts.date_text != nullptr ? &date : nullptr, &reading);
    if (reading.records_opened) {
        print_records(reading.file, opts.json);
    }
    for (const std::string &message : reading.messages) {
        fprintf(stderr, "ucid-open: %s\n", message.c_str());
    }
    if (reading.records_opened && reading.code == offline_file_damaged) {
        fputs("ucid-open: what the file holds is printed, but do not rely on it\n", stderr);
    }
    return reading.code;
}
