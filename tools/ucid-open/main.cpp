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

#include "offline_file_reader.h"
#include "sealed_records.h"
#include "zk_str_builder.h"

namespace {

constexpr const char *request_field_labels[13] = {
    "Prefix",
    "Hardware digest",
    "Product",
    "System type",
    "System product name",
    "System product UUID",
    "Processor name",
    "Processor ID",
    "Total physical memory",
    "Board maker",
    "Board serial number",
    "Firmware maker",
    "Firmware serial number",
};
constexpr const char *marketing_field_labels[3] = {"Owner name", "Host name", "UTC time"};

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

void append_record_text(zk_str_builder_t *sb, std::u16string_view units) {
    append_utf8(sb, units, true, true);
}

void append_plain_record(zk_str_builder_t *sb, const char *title, const opened_record &record,
                         uint32_t bytes, const char *const *labels,
                         const std::u16string_view *fields, size_t n_fields, bool split,
                         const char *damage) {
    zk_str_builder_add_str(sb, title, 0);
    zk_str_builder_add_str(sb, " record (", 0);
    zk_str_builder_add_int(sb, static_cast<int32_t>(bytes / 2));
    zk_str_builder_add_str(sb, " units)", 0);
    if (record.state == record_state::incomplete) {
        zk_str_builder_add_str(sb, ", incomplete: ", 0);
        zk_str_builder_add_int(sb, static_cast<int32_t>(record.missing_units));
        zk_str_builder_add_str(sb, " units missing", 0);
    }
    if (damage != nullptr) {
        zk_str_builder_add_str(sb, ", DAMAGED (", 0);
        zk_str_builder_add_str(sb, damage, 0);
        zk_str_builder_add_char(sb, ')');
    }
    zk_str_builder_add_str(sb, ":\n", 0);
    if (!split) {
        zk_str_builder_add_str(sb, "  Text: ", 0);
        append_record_text(sb, record.units);
        zk_str_builder_add_char(sb, '\n');
        return;
    }
    for (size_t i = 0; i < n_fields; ++i) {
        zk_str_builder_add_str(sb, "  ", 0);
        zk_str_builder_add_str(sb, labels[i], 0);
        zk_str_builder_add_str(sb, ": ", 0);
        append_record_text(sb, fields[i]);
        zk_str_builder_add_char(sb, '\n');
    }
}

void append_json_record(zk_str_builder_t *sb, const char *key, const opened_record &record,
                        uint32_t bytes, const char *const *names, const std::u16string_view *fields,
                        size_t n_fields, bool split, const char *damage) {
    zk_str_builder_add_char(sb, '"');
    zk_str_builder_add_str(sb, key, 0);
    zk_str_builder_add_str(sb, "\":{\"length_bytes\":", 0);
    zk_str_builder_add_int(sb, static_cast<int32_t>(bytes));
    zk_str_builder_add_str(sb, ",\"complete\":", 0);
    zk_str_builder_add_str(sb, record.state == record_state::whole ? "true" : "false", 0);
    zk_str_builder_add_str(sb, ",\"missing_units\":", 0);
    zk_str_builder_add_int(sb, static_cast<int32_t>(record.missing_units));
    zk_str_builder_add_str(sb, ",\"damage\":", 0);
    if (damage != nullptr) {
        append_json_string(sb, damage);
    } else {
        zk_str_builder_add_str(sb, "null", 0);
    }
    zk_str_builder_t *text = zk_str_builder_new();
    append_utf8(text, record.units, true, false);
    zk_str_builder_add_str(sb, ",\"text\":", 0);
    append_json_string(sb, std::string_view(zk_str_builder_peek(text), zk_str_builder_len(text)));
    if (split) {
        zk_str_builder_add_str(sb, ",\"fields\":{", 0);
        for (size_t i = 0; i < n_fields; ++i) {
            zk_str_builder_clear(text);
            append_utf8(text, fields[i], true, false);
            if (i > 0) {
                zk_str_builder_add_char(sb, ',');
            }
            append_json_string(sb, names[i]);
            zk_str_builder_add_char(sb, ':');
            append_json_string(
                sb, std::string_view(zk_str_builder_peek(text), zk_str_builder_len(text)));
        }
        zk_str_builder_add_char(sb, '}');
    }
    zk_str_builder_destroy(text);
    zk_str_builder_add_char(sb, '}');
}

// Prints the opened records; false when the heap fails.
bool print_records(const offline_request &file, bool json) {
    request_fields request{};
    marketing_fields marketing{};
    const bool request_split = file.request.state == record_state::whole &&
                               split_request_record(file.request.units, &request);
    const bool marketing_split = file.marketing.state == record_state::whole &&
                                 split_marketing_record(file.marketing.units, &marketing);
    char date_text[11];
    format_utc_date(file.date, date_text);
    zk_str_builder_t *sb = zk_str_builder_new();
    if (sb == nullptr) {
        fputs("ucid-open: out of memory\n", stderr);
        return false;
    }
    if (json) {
        zk_str_builder_add_str(sb, "{\"sealing_date\":\"", 0);
        zk_str_builder_add_str(sb, date_text, 0);
        zk_str_builder_add_str(sb, "\",", 0);
        append_json_record(sb, "request", file.request, file.request_bytes, request_field_names,
                           request.field, 13, request_split, file.request_damage);
        zk_str_builder_add_char(sb, ',');
        append_json_record(sb, "marketing", file.marketing, file.marketing_bytes,
                           marketing_field_names, marketing.field, 3, marketing_split,
                           file.marketing_damage);
        zk_str_builder_add_str(sb, "}\n", 0);
    } else {
        zk_str_builder_add_str(sb, "Sealing date (UTC): ", 0);
        zk_str_builder_add_str(sb, date_text, 0);
        zk_str_builder_add_char(sb, '\n');
        append_plain_record(sb, "Request", file.request, file.request_bytes, request_field_labels,
                            request.field, 13, request_split, file.request_damage);
        append_plain_record(sb, "Marketing", file.marketing, file.marketing_bytes,
                            marketing_field_labels, marketing.field, 3, marketing_split,
                            file.marketing_damage);
    }
    fwrite(zk_str_builder_peek(sb), 1, zk_str_builder_len(sb), stdout);
    zk_str_builder_destroy(sb);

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
    return true;
}

} // namespace

int main(int argc, char **argv) {
    options opts;
    if (!parse_options(argc, argv, &opts)) {
        usage();
        return offline_file_usage;
    }
    utc_date date{};
    if (opts.date_text != nullptr && !parse_utc_date(opts.date_text, true, &date)) {
        fprintf(stderr, "ucid-open: --date wants a date YYYY-MM-DD, got \"%s\"\n", opts.date_text);
        return offline_file_usage;
    }
    offline_file_reading reading;
    read_offline_request_file(opts.path, opts.date_text != nullptr ? &date : nullptr, &reading);
    if (reading.records_opened && !print_records(reading.file, opts.json)) {
        return offline_file_unreadable;
    }
    for (const std::string &message : reading.messages) {
        fprintf(stderr, "ucid-open: %s\n", message.c_str());
    }
    if (reading.records_opened && reading.code == offline_file_damaged) {
        fputs("ucid-open: what the file holds is printed, but do not rely on it\n", stderr);
    }
    return reading.code;
}
