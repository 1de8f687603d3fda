// ucid-open: opens an offline request file (UCID_YYYYMMDD.txt) that a user has sent to the
// vendor, and prints both identity records field by field, in UTF-8 or as one JSON object.
//
//   ucid-open [--json] [--date YYYY-MM-DD] FILE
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
#include "offline_request_file.h"
#include "text_output.h"

namespace {

enum exit_code {
    exit_ok = 0,
    exit_usage = 1,
    exit_unreadable = 2,
    exit_malformed = 3,
    exit_wrong_key = 4,
    exit_incomplete = 5,
    exit_damaged = 6,
};

struct options {
    bool json = false;
    const char *date_text = nullptr;
    const char *path = nullptr;
};

void usage() {
    fputs("usage: ucid-open [--json] [--date YYYY-MM-DD] FILE\n"
          "Opens an offline request file (UCID_YYYYMMDD.txt) and prints both records.\n"
          "The sealing date comes from the file name unless --date gives it.\n"
          "Exit codes: 0 opened; 1 usage; 2 unreadable; 3 not an offline request file;\n"
          "4 the date's key does not open it; 5 a record is longer than the file carries;\n"
          "6 damaged (a wrong length line, or a record that fails the service's checks).\n",
          stderr);
}

bool parse_options(int argc, char **argv, options *out) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--json") {
            out->json = true;
        } else if (arg == "--date" && i + 1 < argc) {
            out->date_text = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            return false;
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

// Reads the whole file; false with a message when it cannot be read or is too long.
bool read_file(const char *path, std::string *out) {
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        fprintf(stderr, "ucid-open: cannot open %s\n", path);
        return false;
    }
    char buffer[max_offline_file_bytes + 1];
    const size_t n = fread(buffer, 1, sizeof buffer, file);
    const bool failed = ferror(file) != 0;
    fclose(file);
    if (failed) {
        fprintf(stderr, "ucid-open: cannot read %s\n", path);
        return false;
    }
    out->assign(buffer, n);
    return true;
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

// Prints the opened records; returns the exit code (damaged records give exit_damaged,
// incomplete ones exit_incomplete).
int print_records(const offline_request &file, bool json) {
    request_fields request{};
    marketing_fields marketing{};
    const bool request_split = file.request.state == record_state::whole &&
                               split_request_record(file.request.units, &request);
    const bool marketing_split = file.marketing.state == record_state::whole &&
                                 split_marketing_record(file.marketing.units, &marketing);
    char date_text[11];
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

    int code = exit_ok;
    const opened_record *records[2] = {&file.request, &file.marketing};
    const bool split[2] = {request_split, marketing_split};
    const char *names[2] = {"request", "marketing"};
    const size_t carried[2] = {file.request_carried / 2, file.marketing_carried / 2};
    const uint32_t bytes[2] = {file.request_bytes, file.marketing_bytes};
    const char *damage[2] = {file.request_damage, file.marketing_damage};
    for (int i = 0; i < 2; ++i) {
        if (damage[i] != nullptr) {
            fprintf(stderr,
                    "ucid-open: the %s record is damaged: it fails the registration service's "
                    "checks (%s); what the file holds is printed, but do not rely on it\n",
                    names[i], damage[i]);
            code = exit_damaged;
        }
        if (records[i]->state == record_state::incomplete) {
            fprintf(stderr,
                    "ucid-open: the %s record is longer than the part the file carries: "
                    "%zu units missing (the file carries %zu of its %u units)\n",
                    names[i], records[i]->missing_units, carried[i],
                    static_cast<unsigned>(bytes[i] / 2));
            code = code == exit_ok ? exit_incomplete : code;
        } else if (!split[i] && damage[i] == nullptr) {
            fprintf(stderr,
                    "ucid-open: note: the %s record's fields cannot be told apart (a value "
                    "holds a separator); printed whole\n",
                    names[i]);
        }
    }
    return code;
}

// Says what a length line gives and how long the sealed record in the line above it is.
void report_length(uint32_t claimed, const sealed_extent &extent, size_t carried, int line) {
    if (!extent.found) {
        fprintf(stderr,
                "ucid-open:   line %d gives %u bytes; the %zu bytes that the file carries do "
                "not show where the sealed record ends\n",
                line, static_cast<unsigned>(claimed), carried);
    } else if (extent.min_bytes == extent.max_bytes) {
        fprintf(stderr, "ucid-open:   line %d gives %u bytes; the sealed record is %u bytes long\n",
                line, static_cast<unsigned>(claimed), static_cast<unsigned>(extent.max_bytes));
    } else {
        fprintf(stderr,
                "ucid-open:   line %d gives %u bytes; the sealed record is %u to %u bytes "
                "long\n",
                line, static_cast<unsigned>(claimed), static_cast<unsigned>(extent.min_bytes),
                static_cast<unsigned>(extent.max_bytes));
    }
}

} // namespace

int main(int argc, char **argv) {
    options opts;
    if (!parse_options(argc, argv, &opts)) {
        usage();
        return exit_usage;
    }
    utc_date date{};
    if (opts.date_text != nullptr) {
        if (!parse_utc_date(opts.date_text, true, &date)) {
            fprintf(stderr, "ucid-open: --date wants a date YYYY-MM-DD, got \"%s\"\n",
                    opts.date_text);
            return exit_usage;
        }
    } else if (!date_from_offline_file_name(opts.path, &date)) {
        fputs("ucid-open: the file name does not tell the sealing date (UCID_YYYYMMDD.txt); "
              "give it with --date YYYY-MM-DD\n",
              stderr);
        return exit_usage;
    }
    std::string content;
    if (!read_file(opts.path, &content)) {
        return exit_unreadable;
    }
    offline_request file{};
    offline_status status{};
    const char *reason = "";
    if (!open_offline_request(content, date, &file, &status, &reason)) {
        fputs("ucid-open: out of memory\n", stderr);
        return exit_unreadable;
    }
    char date_text[11];
    format_utc_date(date, date_text);
    switch (status) {
    case offline_status::opened:
        return print_records(file, opts.json);
    case offline_status::wrong_length:
        fprintf(stderr, "ucid-open: %s is damaged: %s\n", opts.path, reason);
        report_length(file.request_bytes, file.request_extent, file.request_carried, 2);
        report_length(file.marketing_bytes, file.marketing_extent, file.marketing_carried, 4);
        return exit_damaged;
    case offline_status::malformed:
        fprintf(stderr, "ucid-open: %s is not an offline request file: %s\n", opts.path, reason);
        return exit_malformed;
    case offline_status::damaged:
        if (file.request_damage != nullptr || file.marketing_damage != nullptr) {
            return print_records(file, opts.json);
        }
        fprintf(stderr, "ucid-open: %s is damaged: %s\n", opts.path, reason);
        return exit_damaged;
    case offline_status::wrong_key:
        fprintf(stderr,
                "ucid-open: the sealing key of %s does not open %s; the file name names the "
                "UTC date of sealing: if it was renamed, give that date with --date "
                "YYYY-MM-DD\n",
                date_text, opts.path);
        return exit_wrong_key;
    case offline_status::no_key:
        break;
    }
    fputs("ucid-open: this build's sealing-key format does not give a 32-character key\n", stderr);
    return exit_usage;
}
