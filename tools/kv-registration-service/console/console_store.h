// The console's view of the store: its accounts, sessions, login attempts and events, and the
// read-only queries of its pages. It keeps connections of its own (read-only ones for the
// pages, a writing one for its own tables and erasure), never the registration workers', so
// that a long export never holds up a registration. The schema must be at the service's
// version already (the service migrates it at its start, and so do the account commands).
//
// Every function is safe to call from many threads at once; each takes a connection for the
// time of its call. Failures return false (or the failed outcome) with the store's reason in
// *error.
#ifndef KV_TOOLS_CONSOLE_STORE_H
#define KV_TOOLS_CONSOLE_STORE_H

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "enrol/verdict_names.h"
#include "utc_dates.h"

struct console_store;
struct console_db;

// Opens the console's connections to target lazily, at most readers read-only ones (at least
// one); checks now that the store opens and has the console's tables. Null with *error.
console_store *open_console_store(const char *target, int readers, std::string *error);
void close_console_store(console_store *store);

// Outcomes of the account commands.
enum console_account_result {
    console_account_done,
    console_account_exists,    // adding a name that is taken
    console_account_not_found, // changing or removing a name that is not there
    console_account_bad_input, // a name that is empty, too long or not printable ASCII
    console_account_failed,    // the store failed (*error) or libsodium did
};

// A name: 1 to 64 printable ASCII characters without blanks.
bool is_console_account_name(std::string_view name);

console_account_result console_add_account(console_store *store, std::string_view name,
                                           std::string_view password, time_t now,
                                           std::string *error);
// Also ends the account's sessions.
console_account_result console_set_password(console_store *store, std::string_view name,
                                            std::string_view password, std::string *error);
// Ends the account and its sessions.
console_account_result console_remove_account(console_store *store, std::string_view name,
                                              std::string *error);

struct console_account {
    std::string name;
    std::string created_utc;
    int64_t sessions; // sessions open now (not yet ended; some may have run out)
};
bool console_list_accounts(console_store *store, std::vector<console_account> *out,
                           std::string *error);

// The login throttle. Failures of one account from one client network (an IPv4 /24, an IPv6
// /64): after max_failures within window, that account's logins from that network are refused
// for lock_seconds from the last of them. Failures from everywhere slow that account's logins
// by a growing delay but never refuse them, so that nobody outside can lock the staff out.
struct console_login_policy {
    int max_failures = 5;
    time_t window_seconds = 15 * 60;
    time_t lock_seconds = 15 * 60;
};

// Whether the failures of one account from one network (times in any order) lock it at now.
bool console_login_locked(std::vector<time_t> failures, time_t now,
                          const console_login_policy &policy);
// The delay before answering a login of an account with failures recent failures from all
// networks: none below max_failures, then doubling from 250 ms, at most 8 s.
int console_login_delay_ms(int64_t failures, const console_login_policy &policy);

// The network of a client address, the unit of the throttle: "192.0.2.0/24",
// "2001:db8:1:2::/64"; the address itself when it is neither form.
std::string console_client_network(std::string_view address);

enum console_login_outcome {
    console_login_accepted,
    console_login_refused,   // no such account or a wrong password
    console_login_throttled, // locked for this network; the password was not checked
    console_login_failed,    // the store failed
};

struct console_login {
    console_login_outcome outcome;
    int64_t account_id;
    int delay_ms; // to wait before answering
};

// Checks a login and records the attempt and an event. A name that fails
// is_console_account_name is refused at once, with nothing stored or hashed. The lock check and
// the recording of this attempt as a failure are one transaction, before the password is
// checked (on PostgreSQL under an advisory lock of the account and network, for instances that
// share the store), so logins in parallel get no more checks than logins one at a time; the
// attempt counts as a success once the password matched.
console_login console_check_login(console_store *store, std::string_view name,
                                  std::string_view password, std::string_view client_address,
                                  time_t now, const console_login_policy &policy,
                                  std::string *error);

// Sessions: ended after idle_seconds without a request or total_seconds after the login.
struct console_session_lifetimes {
    time_t idle_seconds = 30 * 60;
    time_t total_seconds = 12 * 60 * 60;
};

// A new session for account_id: its token (32 random bytes), "" on failure. Only the token's
// SHA-256 is stored.
std::string console_start_session(console_store *store, int64_t account_id, time_t now,
                                  std::string *error);

struct console_session {
    int64_t account_id = 0;
    std::string account;
};
// The live session of token, its idle time restarted; false when there is none (also for an
// expired one, which is deleted) or the store failed (then *error is set, else it is empty).
bool console_find_session(console_store *store, std::string_view token, time_t now,
                          const console_session_lifetimes &lifetimes, console_session *out,
                          std::string *error);
bool console_end_session(console_store *store, std::string_view token, std::string *error);
// Deletes every session that has run out by now (idle or total), presented or not.
bool console_sweep_sessions(console_store *store, time_t now,
                            const console_session_lifetimes &lifetimes, std::string *error);

// SHA-256 in lower-case hex.
std::string console_sha256_hex(std::string_view bytes);
// bytes in lower-case hex, in constant time (tokens and their MACs are secrets).
std::string hex_of(std::string_view bytes);

struct console_event {
    std::string at_utc;
    std::string kind; // "login", "login refused", "login throttled", "export", "erasure"
    std::string account;
    std::string client_address;
    std::string detail;
};
bool console_record_event(console_store *store, const console_event &event, std::string *error);
// The newest limit events, newest first.
bool console_list_events(console_store *store, int limit, std::vector<console_event> *out,
                         std::string *error);

// Verdict places in the overview's counts: those of the service, in the order of its table
// (accepted, malformed, free mail, waiting for an address).
constexpr std::array<int, service_verdict_count> console_verdicts = [] {
    std::array<int, service_verdict_count> verdicts{};
    for (size_t i = 0; i < service_verdict_count; ++i) {
        verdicts[i] = service_verdicts[i].verdict;
    }
    return verdicts;
}();
int console_verdict_place(int verdict); // -1 for a verdict not in console_verdicts

struct console_day {
    std::string date; // "YYYY-MM-DD" (UTC)
    int64_t by_verdict[service_verdict_count] = {};
    int64_t digests = 0; // distinct hardware digests that day
};

struct console_overview {
    std::vector<console_day> days; // every day of the period, oldest first, today last
    std::vector<std::pair<std::string, int64_t>> top_domains; // accepted, most first, ten
};
// The last days UTC days up to now's.
bool console_read_overview(console_store *store, int days, time_t now, console_overview *out,
                           std::string *error);

// A filter of the registrations page, parsed once from the page's query; the page, its links
// and the store's query all read it as it is. Empty members do not filter.
struct console_filter {
    std::optional<utc_date> from; // UTC days, both included
    std::optional<utc_date> to;
    std::optional<int> verdict; // one of console_verdicts
    // Any part of the address or domain, compared without regard to ASCII case: lower-case
    // (set_filter_email_part).
    std::string email_part;
    std::string digest_prefix; // lower-case hex
    std::string client_address;
    // A run of the program stores a "waiting for an address" row (-3) before its registration.
    // Such a row folds into the run's registration: the next row of its digest and sealing date
    // with another verdict, received within console_waiting_fold_seconds after it.
    // fold_waiting leaves folded rows out (unless verdict asks for -3); folded_waiting_only
    // keeps only them.
    bool fold_waiting = false;
    bool folded_waiting_only = false;
};

// Sets f's address part from what was asked, its ASCII letters lower-cased (once, here).
void set_filter_email_part(console_filter *f, std::string_view asked);

constexpr int console_waiting_fold_seconds = 60 * 60;

struct console_registration {
    int64_t id = 0;
    std::string received_utc;
    std::string client_address;
    int verdict = 0;
    std::optional<std::string> reason;
    std::optional<std::string> sealing_date;
    std::optional<std::string> email;
    std::optional<std::string> hardware_digest;
    std::optional<std::string> request_record;
    std::optional<std::string> marketing_record;
    std::optional<int64_t> replay_of;
    std::string source = "online";        // or "offline": taken from an offline request file
    std::optional<int64_t> missing_units; // an offline file's units missing from cut records
    // The waiting rows folded into this one (set by console_list_registrations only), oldest
    // first.
    std::vector<int64_t> folded_waiting;
};

// Rows that match filter, newest first (by id), with ids below before_id (0: from the
// newest), at most limit of them; *more tells whether further rows follow. With
// filter.fold_waiting, each row's folded_waiting is filled.
bool console_list_registrations(console_store *store, const console_filter &filter,
                                int64_t before_id, int limit,
                                std::vector<console_registration> *out, bool *more,
                                std::string *error);

// Every row that matches filter among those up to the largest id at the call's start, newest
// first, one at a time; on_row returns false to stop. The rows are read in batches of
// batch_rows by id, each batch in a short read transaction of its own that has ended before
// on_row sees its rows, so a slow on_row holds no snapshot of the store. Hence rows still being
// committed at the start (a lower id than one already there) and an erasure made meanwhile
// may show or not.
constexpr int console_export_batch_rows = 1000;
bool console_each_registration(console_store *store, const console_filter &filter,
                               const std::function<bool(const console_registration &)> &on_row,
                               std::string *error, int batch_rows = console_export_batch_rows);

// On SQLite, checkpoints the log and truncates it (after a long export, so that the log goes
// back to its usual size); *shrunk false when a reader or writer kept it from that. Nothing on
// PostgreSQL, where *shrunk is true (there is no such log to leave large).
bool console_shrink_log(console_store *store, bool *shrunk, std::string *error);

// One row; *found false when there is none.
bool console_read_registration(console_store *store, int64_t id, console_registration *out,
                               bool *found, std::string *error);

// The rows of these ids that exist, in any order (one query; at most a page of ids).
bool console_read_registrations(console_store *store, const std::vector<int64_t> &ids,
                                std::vector<console_registration> *out, std::string *error);

// One hardware digest's registrations (newest first), and the registrations under other
// digests that agree with one of them on an identifying field whose value is not a
// placeholder (at most limit of each).
struct console_machine {
    std::vector<console_registration> own;
    std::vector<console_registration> others;
};
bool console_read_machine(console_store *store, std::string_view digest, int limit,
                          console_machine *out, std::string *error);

// The identifying values of the rows with an id above after_id that have a request record and
// a digest, in the order of their ids: the id, the receiving time, the digest and the values
// of console_identifying_fields (as stored, placeholders included; all empty for a record
// that does not split into the layout's fields). on_row returns false to
// stop.
struct console_identity_row {
    int64_t id = 0;
    std::string received_utc;
    std::string digest;
    std::vector<std::string> identifiers;
};
bool console_each_identity(console_store *store, int64_t after_id,
                           const std::function<bool(const console_identity_row &)> &on_row,
                           std::string *error);

// Erases the personal data of every row with this address (compared without regard to ASCII
// case): the address, and the owner and host names of the marketing record; the rows stay.
// Records an "erasure" event (without the address). *rows receives the count.
bool console_erase_email(console_store *store, std::string_view address, const console_event &who,
                         int64_t *rows, std::string *error);

// Runs work on one of the store's connections for the time of the call: a read-only one, or
// (writing) the store's one writing connection. A transaction that work leaves open is rolled
// back. False with *error when no connection can be had or work returns false.
bool console_with_connection(console_store *store, bool writing,
                             const std::function<bool(console_db *db, std::string *error)> &work,
                             std::string *error);

#endif
