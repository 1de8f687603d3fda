/*
 * Turns an offline request file, read from disk or handed over as content, into an exit code and
 * one-line messages. Both entry points first settle the sealing date through sealing_date_of,
 * which also resets *out to a usage result. They then pass the bytes to open_content, which calls
 * open_offline_request and maps its status onto an offline_file_code. For records that opened,
 * including damaged ones whose fields were set, judge_opened_records lists damage before missing
 * parts. Every message is built with formatted, a printf into a string sized to fit.
 */
#include "offline_file_reader.h"

#include <cstdarg>
#include <cstdio>

namespace {

// The format attribute makes the compiler check each call's arguments against its format string,
// as it does for printf.
std::string formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));

// printf into a string of whatever length the text needs (paths have no bound).
std::string formatted(const char *format, ...) {
    va_list args;
    va_start(args, format);
    // vsnprintf uses up a va_list, so a copy is kept: the first call only measures the text, and
    // the second writes it with the copy.
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // The string is sized to n. The second call is given n + 1 so that its terminating zero falls
    // on the string's own terminator and the last character is kept. A negative n gives an empty
    // string.
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) {
        vsnprintf(text.data(), text.size() + 1, format, again);
    }
    va_end(again);
    return text;
}

} // namespace

bool read_offline_file_bytes(const char *path, std::string *out, std::string *message) {
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        *message = formatted("cannot open %s", path);
        return false;
    }
    // One byte more than the longest valid file is read, so a longer file arrives with
    // max_offline_file_bytes + 1 bytes and split_lines rejects it as too long; the rest of such a
    // file is never read.
    char buffer[max_offline_file_bytes + 1];
    const size_t n = fread(buffer, 1, sizeof buffer, file);
    // ferror is read before fclose ends the stream. A short read that stops at end of file is not
    // a failure, and n then holds the whole file.
    const bool failed = ferror(file) != 0;
    fclose(file);
    if (failed) {
        *message = formatted("cannot read %s", path);
        return false;
    }
    out->assign(buffer, n);
    return true;
}

namespace {

// What a length line gives, and how long the sealed record in the line above it is.
std::string length_report(uint32_t claimed, const sealed_extent &extent, size_t carried, int line) {
    const auto bytes = static_cast<unsigned>(claimed);
    // There are three wordings: the end is not found in the carried bytes, the end is exact, or
    // the end is a range (min 100 and max 110 gives "100 to 110 bytes long").
    if (!extent.found) {
        return formatted("  line %d gives %u bytes; the %zu bytes that the file carries do not "
                         "show where the sealed record ends",
                         line, bytes, carried);
    }
    if (extent.min_bytes == extent.max_bytes) {
        return formatted("  line %d gives %u bytes; the sealed record is %u bytes long", line,
                         bytes, static_cast<unsigned>(extent.max_bytes));
    }
    return formatted("  line %d gives %u bytes; the sealed record is %u to %u bytes long", line,
                     bytes, static_cast<unsigned>(extent.min_bytes),
                     static_cast<unsigned>(extent.max_bytes));
}

// The code and messages of a file whose records opened: damage first, then what is missing.
void judge_opened_records(offline_file_reading *out) {
    const offline_request &file = out->file;
    const opened_record *records[2] = {&file.request, &file.marketing};
    const char *names[2] = {"request", "marketing"};
    // Carried counts are in bytes of the area; halving gives UTF-16 units, the unit of
    // missing_units. A 768-byte request share carries 384 units.
    const size_t carried[2] = {file.request_carried / 2, file.marketing_carried / 2};
    const uint32_t bytes[2] = {file.request_bytes, file.marketing_bytes};
    const char *damage[2] = {file.request_damage, file.marketing_damage};
    out->code = offline_file_ok;
    for (int i = 0; i < 2; ++i) {
        if (damage[i] != nullptr) {
            out->messages.push_back(formatted(
                "the %s record is damaged: it fails the registration service's checks (%s)",
                names[i], damage[i]));
            out->code = offline_file_damaged;
        }
        if (records[i]->state == record_state::incomplete) {
            out->messages.push_back(
                formatted("the %s record is longer than the part the file carries: %zu units "
                          "missing (the file carries %zu of its %u units)",
                          names[i], records[i]->missing_units, carried[i],
                          static_cast<unsigned>(bytes[i] / 2)));
            // Damaged outranks incomplete: the code turns incomplete only while still ok. A
            // damaged request record beside an incomplete marketing one stays damaged, and both
            // messages are kept.
            out->code = out->code == offline_file_ok ? offline_file_incomplete : out->code;
        }
    }
}

} // namespace

bool offline_file_is_storable(offline_file_code code) {
    return code == offline_file_ok || code == offline_file_incomplete;
}

namespace {

// The date of a file: *date when given, else from path's name; false with out's usage message.
bool sealing_date_of(const char *path, const utc_date *date, utc_date *sealing_date,
                     offline_file_reading *out) {
    // Every output field is reset first, so *out is fully set on each early return. Usage is the
    // code left when no date is found.
    out->code = offline_file_usage;
    out->records_opened = false;
    out->file = offline_request{};
    out->messages.clear();
    // A given date wins over the name, so a renamed file can still be opened.
    if (date != nullptr) {
        *sealing_date = *date;
    } else if (!date_from_offline_file_name(path, sealing_date)) {
        out->messages.emplace_back("the file name does not tell the sealing date "
                                   "(UCID_YYYYMMDD.txt); give it with --date YYYY-MM-DD");
        return false;
    }
    return true;
}

void open_content(const char *path, const std::string &content, const utc_date &sealing_date,
                  offline_file_reading *out);

} // namespace

void read_offline_request_file(const char *path, const utc_date *date, offline_file_reading *out) {
    utc_date sealing_date{};
    if (!sealing_date_of(path, date, &sealing_date, out)) {
        return;
    }
    std::string content;
    std::string message;
    // The date is settled before the file is read, so a name without a date is reported as usage
    // and the file is not opened.
    if (!read_offline_file_bytes(path, &content, &message)) {
        out->code = offline_file_unreadable;
        out->messages.push_back(message);
        return;
    }
    open_content(path, content, sealing_date, out);
}

void read_offline_request_content(const char *name, std::string_view content, const utc_date *date,
                                  offline_file_reading *out) {
    utc_date sealing_date{};
    if (!sealing_date_of(name, date, &sealing_date, out)) {
        return;
    }
    // As a file read from disk: at most one byte more than the longest file is looked at.
    open_content(name, std::string(content.substr(0, max_offline_file_bytes + 1)), sealing_date,
                 out);
}

namespace {

void open_content(const char *path, const std::string &content, const utc_date &sealing_date,
                  offline_file_reading *out) {
    // Usage is the default again, and it stays for no_key, which breaks out of the switch to the
    // last message.
    out->code = offline_file_usage;
    offline_status status{};
    const char *reason = "";
    // Every status comes back with true; false means OpenSSL or the heap failed, and that is
    // reported as unreadable.
    if (!open_offline_request(content, sealing_date, &out->file, &status, &reason)) {
        out->code = offline_file_unreadable;
        out->messages.emplace_back("out of memory");
        return;
    }
    const offline_request &file = out->file;
    char date_text[utc_date_chars + 1];
    format_utc_date(sealing_date, date_text);
    switch (status) {
    case offline_status::opened:
        out->records_opened = true;
        judge_opened_records(out);
        return;
    case offline_status::wrong_length:
        out->code = offline_file_damaged;
        out->messages.push_back(formatted("%s is damaged: %s", path, reason));
        out->messages.push_back(
            length_report(file.request_bytes, file.request_extent, file.request_carried, 2));
        out->messages.push_back(
            length_report(file.marketing_bytes, file.marketing_extent, file.marketing_carried, 4));
        return;
    case offline_status::malformed:
        out->code = offline_file_malformed;
        out->messages.push_back(formatted("%s is not an offline request file: %s", path, reason));
        return;
    case offline_status::damaged:
        // Damaged comes in two forms. In the first, the records split but fail the field checks;
        // request_damage or marketing_damage is set, and the records are judged like opened ones.
        // In the second, a record's content does not match its length, and the whole file is
        // reported as damaged with the reason.
        if (file.request_damage != nullptr || file.marketing_damage != nullptr) {
            out->records_opened = true;
            judge_opened_records(out);
            return;
        }
        out->code = offline_file_damaged;
        out->messages.push_back(formatted("%s is damaged: %s", path, reason));
        return;
    case offline_status::wrong_key:
        out->code = offline_file_wrong_key;
        out->messages.push_back(
            formatted("the sealing key of %s does not open %s; the file name names the UTC date "
                      "of sealing: if it was renamed, give that date with --date YYYY-MM-DD",
                      date_text, path));
        return;
    case offline_status::no_key:
        break;
    }
    out->code = offline_file_usage;
    out->messages.emplace_back("this build's sealing-key format does not give a 32-character key");
}

} // namespace
