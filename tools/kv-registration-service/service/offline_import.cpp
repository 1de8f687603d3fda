/*
 * Runs the --import command, which turns offline request files into registration rows.
 * run_import_command parses the arguments and checks the sender once. Unless --check is given, it
 * opens the store for starting. It then reads each file's bytes, passes them to
 * import_offline_file, prints one outcome line and counts the outcome by kind. import_offline_file
 * reads and checks the content, and judge_offline_request turns the file and the sender into a
 * judgement: UTF-8 records, content digest, hardware digest and a free-mail or accepted verdict.
 * That judgement is stored, and a repeat of the same file becomes a replay row. A store failure
 * ends the loop; the totals and, when a recorder is given, its summary come last.
 */
#include "offline_import.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "enrol/registration_verdict.h"
#include "identity/record_layout.h"
#include "kv_version.h"
#include "offline_file_reader.h"
#include "registration_store.h"
#include "text_output.h"

namespace {

// These numbers are the process's exit status, with the meanings that usage() prints.
enum import_exit {
    import_ok = 0,
    import_usage = 1,
    import_no_database = 2,
    import_refused = 3,
};

// Distinguishes a file's digest from every online form's (those hash the five form values).
constexpr char digest_tag[] = "offline request file";

// Where the hardware digest sits in the request record: after the prefix and its separator.
constexpr size_t digest_start = request_record_prefix.size() + 1;
constexpr size_t digest_units = hardware_digest_chars;

// The database defaults to store_default_target; sender and date_text stay null until given, and a
// null date_text means each file's name supplies its sealing date.
struct import_options {
    const char *db = store_default_target;
    const char *sender = nullptr;
    const char *date_text = nullptr;
    bool check = false;
    bool help = false;    // --help or -h: the usage on standard output
    bool version = false; // --version
    std::vector<const char *> files;
};

void usage(FILE *out) {
    fputs("usage: kv-registration-service --import FILE... --sender ADDRESS [--date YYYY-MM-DD]\n"
          "           [--check] [--db FILE|postgresql://...]\n"
          "Stores offline request files as registrations from the sender's address (the one\n"
          "the mail came from). The sealing date comes from each file's name unless --date\n"
          "gives it for all. --check opens and judges the files but stores nothing.\n"
          "Exit codes: 0 every file stored or a replay; 1 usage; 2 the database cannot be\n"
          "used; 3 a file or the sender was refused.\n",
          out);
}

// File names are collected only after --import, up to the next argument that begins with '-'. For
// example, "--import a b --sender x c" takes a and b, and then refuses c as unexpected. An option
// given last without its value also falls through to the refusal.
bool parse_import_options(int argc, char **argv, import_options *out) {
    bool in_files = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--import") {
            in_files = true;
            continue;
        }
        // A file whose name begins with '-' can therefore never be imported.
        if (arg.rfind("-", 0) != 0 && in_files) {
            out->files.push_back(argv[i]);
            continue;
        }
        in_files = false;
        if (arg == "--db" && has_value) {
            out->db = argv[++i];
        } else if (arg == "--sender" && has_value) {
            out->sender = argv[++i];
        } else if (arg == "--date" && has_value) {
            out->date_text = argv[++i];
        } else if (arg == "--check") {
            out->check = true;
        } else if (arg == "--help" || arg == "-h" || arg == "--version") {
            (arg == "--version" ? out->version : out->help) = true;
            return true;
        } else {
            fprintf(stderr, "kv-registration-service: unexpected argument %s\n", argv[i]);
            return false;
        }
    }
    if (out->files.empty()) {
        fputs("kv-registration-service: --import wants at least one file\n", stderr);
        return false;
    }
    if (out->sender == nullptr) {
        fputs("kv-registration-service: --import wants --sender ADDRESS, the address the mail "
              "came from\n",
              stderr);
        return false;
    }
    return true;
}

// SHA-256 of what makes a file this file: the bytes its two Base64 lines decode to, its two
// lengths and its sealing date. Line ends, which mail changes, take no part.
bool file_content_digest(const offline_request &file, uint8_t digest[32]) {
    // The tag's sizeof includes its terminating NUL. Each length is followed by a NUL, so lengths
    // 12 and 3 ("12\0" "3\0") hash differently from 1 and 23. Any change to these parts or their
    // order changes every digest, and files stored before the change would no longer be found as
    // replays.
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) {
        return false;
    }
    char date[utc_date_chars + 1];
    format_utc_date(file.date, date);
    const std::string lengths =
        std::to_string(file.request_bytes) + '\0' + std::to_string(file.marketing_bytes) + '\0';
    unsigned int n = 0;
    const bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, digest_tag, sizeof digest_tag) == 1 &&
                    EVP_DigestUpdate(ctx, file.request_share, file.request_carried) == 1 &&
                    EVP_DigestUpdate(ctx, file.marketing_share, file.marketing_carried) == 1 &&
                    EVP_DigestUpdate(ctx, lengths.data(), lengths.size()) == 1 &&
                    EVP_DigestUpdate(ctx, date, 10) == 1 &&
                    EVP_DigestFinal_ex(ctx, digest, &n) == 1 && n == 32;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// The record as UTF-8, and the units that the stored text lacks: a cut record may end in the
// first half of a surrogate pair, which has no UTF-8 form and is left out (and counted).
bool record_text(const opened_record &record, std::string *out, long *missing) {
    // Only an incomplete record may lose a trailing high surrogate. For example, 5 missing units
    // plus a dropped lone 0xD800 gives 6. A complete record ending that way reaches utf8_of_utf16
    // whole, and a false result there is reported as an unpaired surrogate.
    std::u16string_view units = record.units;
    *missing = static_cast<long>(record.missing_units);
    if (record.state == record_state::incomplete && !units.empty() && units.back() >= 0xD800 &&
        units.back() <= 0xDBFF) {
        units.remove_suffix(1);
        ++*missing;
    }
    return utf8_of_utf16(units, out);
}

using file_outcome = offline_import_outcome;

// The path is escaped like stored text, because a file name can hold control characters. A replay
// reports the row holding the first copy's content. Missing units are shown only for kinds other
// than replay, because a replay row stores none of them.
void print_outcome(const char *path, const file_outcome &o) {
    std::string line;
    append_printable_utf8(line, path, printable_form::text);
    line += ": ";
    switch (o.kind) {
    case file_outcome::stored:
        line += "stored (row " + std::to_string(o.row.id) + ")";
        break;
    case file_outcome::replay:
        line += "replay of (row " + std::to_string(o.row.replay_of) + ")";
        break;
    case file_outcome::checked:
        line += "can be stored";
        break;
    case file_outcome::refused:
        line += "refused (" + o.why + ")";
        break;
    case file_outcome::store_failed:
        line += "not stored (the store failed: " + o.why + ")";
        break;
    case file_outcome::store_unknown:
        line += "perhaps stored (" + o.why + "; importing it again tells: a replay if it was)";
        break;
    }
    if (o.kind == file_outcome::stored || o.kind == file_outcome::replay ||
        o.kind == file_outcome::checked) {
        line += ", verdict ";
        line += verdict_text(o.verdict);
        if (o.kind != file_outcome::replay && o.missing_units >= 0) {
            line += ", incomplete: " + std::to_string(o.missing_units) + " units missing";
        }
    }
    line += '\n';
    fwrite(line.data(), 1, line.size(), stdout);
}

} // namespace

// Both outputs are reset first, so a refusal, returned as a non-null reason, leaves an empty
// judgement and missing_units at -1. Among the checks, the sender is judged first, before anything
// in the file.
const char *judge_offline_request(const offline_request &file, std::string_view sender,
                                  registration_judgement *out, long *missing_units) {
    *out = registration_judgement{};
    *missing_units = -1;
    if (!is_plausible_business_address(sender)) {
        return "the sender's address is not one a business can be reached at";
    }
    const std::u16string_view request = file.request.units;
    // This guarantees that the later substr yields all digest_units units of the hardware digest
    // rather than a shorter tail.
    if (request.size() < digest_start + digest_units) {
        return "the request record is too short to hold the hardware digest";
    }
    long request_missing = 0;
    long marketing_missing = 0;
    if (!record_text(file.request, &out->request_utf8, &request_missing) ||
        !record_text(file.marketing, &out->marketing_utf8, &marketing_missing)) {
        return "a record holds an unpaired surrogate";
    }
    if (!file_content_digest(file, out->content_digest)) {
        return "out of memory";
    }
    const std::u16string_view digest = request.substr(digest_start, digest_units);
    out->hardware_digest.assign(digest.begin(), digest.end()); // lowercase hex, checked
    // Stays -1 when both records are whole; otherwise it is the sum of both records' missing
    // units, e.g. 3 for a cut request and a whole marketing record.
    if (file.request.state == record_state::incomplete ||
        file.marketing.state == record_state::incomplete) {
        *missing_units = request_missing + marketing_missing;
    }
    out->email = sender;
    out->sealing_date = file.date;
    out->records_valid = true;
    // An offline file gets only two verdicts: free-mail or accepted. An accepted row's reason is
    // null.
    if (is_free_mail_domain(sender)) {
        out->verdict = KV_VERDICT_FREE_MAIL;
        out->reason = "free-mail address";
    } else {
        out->verdict = KV_VERDICT_ACCEPTED;
        out->reason = nullptr;
    }
    return nullptr;
}

// A null store means check only: the file is read and judged, and its outcome is checked rather
// than stored.
offline_import_outcome import_offline_file(const char *name, std::string_view content,
                                           const utc_date *date, std::string_view sender,
                                           registration_store *store, time_t received) {
    file_outcome o{};
    offline_file_reading reading;
    read_offline_request_content(name, content, date, &reading);
    if (!offline_file_is_storable(reading.code)) {
        o.kind = file_outcome::refused;
        // The reader's exit code and every message it gave are joined with "; " into one refusal
        // reason.
        o.why = "ucid-open exit code " + std::to_string(reading.code);
        for (const std::string &message : reading.messages) {
            o.why += "; " + message;
        }
        return o;
    }
    registration_judgement judgement{};
    if (const char *why =
            judge_offline_request(reading.file, sender, &judgement, &o.missing_units)) {
        o.kind = file_outcome::refused;
        o.why = why;
        return o;
    }
    o.verdict = judgement.verdict;
    if (store == nullptr) {
        o.kind = file_outcome::checked;
        return o;
    }
    // The store is given store_clock::now() plus store_default_timeout; o.row receives the row
    // ids.
    const store_result stored =
        store_offline_registration(store, judgement, o.missing_units, received,
                                   store_clock::now() + store_default_timeout, &o.row);
    // store_failed means nothing was committed; any other outcome that is not committed leaves
    // open whether the row was written, which print_outcome says can be learnt by importing the
    // file again.
    if (stored.outcome != store_committed) {
        o.kind = stored.outcome == store_failed ? file_outcome::store_failed
                                                : file_outcome::store_unknown;
        o.why = stored.error;
        return o;
    }
    // A non-zero replay_of marks a replay. The verdict is taken from the store, which for a replay
    // is the first row's verdict rather than this judgement's.
    o.kind = o.row.replay_of != 0 ? file_outcome::replay : file_outcome::stored;
    o.verdict = stored.verdict;
    return o;
}

// --import anywhere among the arguments selects this command.
bool is_import_command(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--import") == 0) {
            return true;
        }
    }
    return false;
}

int run_import_command(int argc, char **argv, const import_recorder &recorded) {
    import_options opts;
    if (!parse_import_options(argc, argv, &opts)) {
        usage(stderr);
        return import_usage;
    }
    if (opts.help) {
        usage(stdout);
        return import_ok;
    }
    if (opts.version) {
        printf("kv-registration-service %s\n", KV_VERSION);
        return import_ok;
    }
    utc_date date{};
    if (opts.date_text != nullptr && !parse_utc_date(opts.date_text, true, &date)) {
        fprintf(stderr, "kv-registration-service: --date wants a date YYYY-MM-DD, got \"%s\"\n",
                opts.date_text);
        return import_usage;
    }
    // The sender's address is checked before any file: it decides the verdict of every one, and
    // a row without it would keep nothing of the file.
    if (!is_plausible_business_address(opts.sender)) {
        // The sender comes straight from the command line, so it is escaped before it is printed.
        std::string sender;
        append_printable_utf8(sender, opts.sender, printable_form::text);
        fprintf(stderr,
                "kv-registration-service: the sender's address \"%s\" is not one a business can "
                "be reached at; nothing is imported\n",
                sender.c_str());
        return import_refused;
    }
    registration_store *store = nullptr;
    if (!opts.check) {
        std::string error;
        // Opening for starting creates or migrates the schema and proves that rows can be written,
        // so an import can target a database that the service has never opened.
        store = open_registration_store(opts.db, store_for_starting, &error);
        if (store == nullptr) {
            fprintf(stderr, "kv-registration-service: cannot use database %s: %s\n",
                    store_target_text(opts.db).c_str(), error.c_str());
            return import_no_database;
        }
    }
    // Indexed by file_outcome's kind, so there is one counter for each kind up to kind_count.
    int counts[file_outcome::kind_count] = {};
    int code = import_ok;
    for (const char *path : opts.files) {
        file_outcome o{};
        std::string content;
        std::string message;
        if (read_offline_file_bytes(path, &content, &message)) {
            o = import_offline_file(path, content, opts.date_text != nullptr ? &date : nullptr,
                                    opts.sender, store, time(nullptr));
        } else {
            o.kind = file_outcome::refused;
            o.why =
                "ucid-open exit code " + std::to_string(offline_file_unreadable) + "; " + message;
        }
        print_outcome(path, o);
        ++counts[o.kind];
        // A refusal sets exit status 3 and moves on to the next file; a store failure sets 2 and
        // stops. So a refused file followed by a failing store exits with 2, and the files after
        // it are counted nowhere.
        if (o.kind == file_outcome::refused) {
            code = import_refused;
        } else if (o.kind == file_outcome::store_failed || o.kind == file_outcome::store_unknown) {
            code = import_no_database;
            break;
        }
    }
    if (opts.check) {
        printf("%d can be stored, %d refused\n", counts[file_outcome::checked],
               counts[file_outcome::refused]);
    } else {
        printf("%d stored, %d replays, %d refused%s\n", counts[file_outcome::stored],
               counts[file_outcome::replay], counts[file_outcome::refused],
               code == import_no_database ? ", the rest not tried (the store failed)" : "");
    }
    // store is null under --check, which close_registration_store accepts.
    close_registration_store(store);
    // The summary is recorded only for a real import and only when a recorder is supplied; its
    // counts match the totals line printed above.
    if (!opts.check && recorded) {
        // The rows are stored whatever becomes of the record; a failure to record is told.
        recorded(opts.db, std::to_string(counts[file_outcome::stored]) + " stored, " +
                              std::to_string(counts[file_outcome::replay]) + " replays, " +
                              std::to_string(counts[file_outcome::refused]) + " refused" +
                              (code == import_no_database ? ", the store failed" : ""));
    }
    return code;
}
