/*
 * Turns accepted registrations into support requests, and serves the console's reads and writes of
 * requests, notes, events, key features and issued keys over a store that runs on SQLite or
 * PostgreSQL. The intake walks registrations above a stored high-water mark in batches, each batch
 * one writing transaction. Each row either joins the lowest-numbered open request of a machine
 * that shares its digest or one of its identifying values, or opens a new request. A new request
 * is flagged first when neither its machine nor its email domain was seen before. Writes on an
 * existing request go through change_request, which checks that the request exists inside the same
 * transaction that applies the change, and each such change also appends a console_events row.
 */
#include "request_store.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "ascii_text.h"
#include "console_db.h"
#include "console_records.h"
#include "key/key_format.h"
#include "schema_steps.h"
#include "store_backend.h"
#include "utc_dates.h"

namespace {

// The lock that makes one console at a time take registrations in (PostgreSQL).
constexpr const char *intake_lock_key = "7362291";
// Registrations taken in by one transaction, short so that the store's other writers (the
// registrations' among them, on SQLite) come between two.
constexpr int intake_batch = 50;
// The sleep between two full batches on a connection the caller holds; take_in_registrations,
// which takes a new lease for each batch, does not pause.
constexpr std::chrono::milliseconds intake_pause{20};
// On PostgreSQL a row's id is drawn before its transaction commits, so a row may appear below
// ids seen already. The stored high-water mark stays this far behind the receiving times, and
// the rows above it that no request holds are looked at again.
constexpr time_t intake_lag_seconds = 10 * 60;

// Formats when as a UTC stamp in a buffer of utc_stamp_chars plus the terminating NUL. This is the
// text form compared with received_utc and written to the at_utc columns.
std::string stamp_of(time_t when) {
    char text[utc_stamp_chars + 1];
    format_utc_stamp(when, text);
    return text;
}

// The receiving time of a stored row, "YYYY-MM-DDThh:mm:ssZ"; fallback for another form.
time_t time_of_stamp(const std::string &stamp, time_t fallback) {
    // Zero-initialised, so fields that strptime does not set carry no garbage into timegm.
    struct tm t {};
    // 20 is the exact length of the expected form. strptime may stop before the end of the string,
    // so without this check a longer text, such as one with fractional seconds, could still parse
    // as a prefix.
    if (stamp.size() != 20 || strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &t) == nullptr) {
        return fallback;
    }
    // timegm reads the fields as UTC, where mktime would apply the local time zone.
    return timegm(&t);
}

bool begin_writing(console_db *db, std::string *error) {
    // SQLite's BEGIN IMMEDIATE takes the write lock at the start, so a transaction that reads and
    // then writes cannot fail later when it tries to upgrade its lock. PostgreSQL has no IMMEDIATE
    // form.
    return console_db_exec(db, console_db_is_postgres(db) ? "BEGIN" : "BEGIN IMMEDIATE", error);
}

// Reads the first column of the first row into *out. *out stays empty both when no row comes back
// and when the value is NULL, so callers cannot tell those two cases apart. It returns false only
// when the query itself fails.
bool single_value(console_db *db, std::string_view sql, const std::vector<sql_param> &params,
                  std::optional<std::string> *out, std::string *error) {
    out->reset();
    return console_db_run(
        db, sql, params,
        [&](const sql_row &row) {
            if (!row.is_null(0)) {
                *out = row.string(0);
            }
            // Returning false ends the read after this row; the single-row lookups in this file
            // rely on that.
            return false;
        },
        error);
}

std::string domain_of(std::string_view email) {
    const size_t at = email.find('@');
    return at == std::string_view::npos ? "" : lower_ascii(email.substr(at + 1));
}

// What identifies the machine of a row: its digest, and its identifying fields that are no
// placeholders, as (field, value) pairs of request_machines.
std::vector<std::pair<std::string, std::string>> machine_values(const std::string &digest,
                                                                const std::string &record) {
    // The digest always comes first, so the list is never empty and the UNION built in take_in
    // always has at least one branch.
    std::vector<std::pair<std::string, std::string>> values{{"digest", digest}};
    stored_request fields;
    // When the record does not split, the digest alone identifies the machine.
    if (split_stored_request(record, &fields)) {
        for (size_t place : console_identifying_fields) {
            if (!is_placeholder_identifier(fields[place])) {
                values.emplace_back(identifier_column_of(place), std::string(fields[place]));
            }
        }
    }
    return values;
}

bool insert_event(console_db *db, int64_t request_id, const std::string &kind,
                  const request_actor &who, const std::string &detail, std::string *error) {
    // A request_id of zero or less is stored as NULL, which leaves the event tied to no request.
    // The empty callback reads nothing, because the INSERT returns no rows.
    return console_db_run(db,
                          "INSERT INTO console_events (at_utc, kind, account, client_address,"
                          " detail, request_id) VALUES ($1, $2, $3, $4, $5, $6)",
                          {who.at_utc, kind, who.account, who.client_address, detail,
                           request_id > 0 ? sql_param(std::to_string(request_id)) : std::nullopt},
                          {}, error);
}

// A registration waiting for intake, holding the columns take_in_batch selects, in the same order.
struct intake_row {
    int64_t id;
    std::string received;
    std::string email;
    std::string digest;
    std::string record;
};

// Takes one row in; *opened tells which way.
bool take_in(console_db *db, const intake_row &r, time_t now, bool *opened, std::string *error) {
    const auto values = machine_values(r.digest, r.record);
    std::vector<sql_param> params;
    std::string requests_of_machine;
    // Builds one SELECT per (field, value) pair, with parameters numbered in pairs. For a digest
    // plus one identifier this gives "...field = $1 AND value = $2 UNION ...field = $3 AND value =
    // $4", with params digest, the digest, the column name, the value.
    for (const auto &[field, value] : values) {
        params.emplace_back(field);
        params.emplace_back(value);
        requests_of_machine += std::string(requests_of_machine.empty() ? "" : " UNION ") +
                               "SELECT request_id FROM request_machines WHERE field = $" +
                               std::to_string(params.size() - 1) + " AND value = $" +
                               std::to_string(params.size());
    }
    // The machine's requests, open ones first.
    int64_t open_request = 0;
    // Set when any request, open or closed, holds one of the values. A known machine never counts
    // as a first request and skips the domain lookup.
    bool machine_known = false;
    if (!console_db_run(
            db,
            "SELECT q.id, q.state FROM (" + requests_of_machine +
                ") m JOIN requests q ON q.id = m.request_id ORDER BY CASE WHEN"
                " q.state = 'closed' THEN 1 ELSE 0 END, q.id LIMIT 1",
            params,
            [&](const sql_row &row) {
                machine_known = true;
                // Closed requests sort last, so a closed first row means the machine has no open
                // request; open_request then stays 0 and the row opens a new request.
                open_request = row.text(1) != "closed" ? row.integer(0) : 0;
                return false;
            },
            error)) {
        return false;
    }
    // The request that the row joins knows its machine's values from now on.
    auto remember = [&](const std::string &request_id) {
        // ON CONFLICT DO NOTHING leaves in place a pair that the table already holds under its
        // constraint, so the row does not fail the whole batch.
        for (const auto &[field, value] : values) {
            if (!console_db_run(db,
                                "INSERT INTO request_machines (field, value, request_id) VALUES"
                                " ($1, $2, $3) ON CONFLICT DO NOTHING",
                                {field, value, request_id}, {}, error)) {
                return false;
            }
        }
        return true;
    };
    // The intake acts as an account-less actor with account id 0. Its stamp is the intake's now,
    // not the registration's receiving time.
    const request_actor system{stamp_of(now), "", 0, ""};
    const std::string registration = "registration " + std::to_string(r.id);
    // Joining path: the registration is linked to the open request, that request learns any new
    // values of the machine, and a "request joined" event names the registration.
    if (open_request > 0) {
        *opened = false;
        return console_db_run(db,
                              "INSERT INTO request_registrations (registration_id, request_id)"
                              " VALUES ($1, $2)",
                              {std::to_string(r.id), std::to_string(open_request)}, {}, error) &&
               remember(std::to_string(open_request)) &&
               insert_event(db, open_request, "request joined", system, registration, error);
    }
    const std::string domain = domain_of(r.email);
    std::optional<std::string> earlier;
    // The domain is looked up only for an unknown machine, because a known machine already rules
    // out a first request.
    if (!machine_known &&
        !single_value(db, "SELECT id FROM requests WHERE email_domain = $1 LIMIT 1", {domain},
                      &earlier, error)) {
        return false;
    }
    const bool first = !machine_known && !earlier.has_value();
    // The request's due time counts from when the registration arrived, not from when the intake
    // ran; for example, received at 1000 gives due 1000 + request_due_seconds. An unparseable
    // stamp falls back to now.
    const time_t opened_at = time_of_stamp(r.received, now);
    std::optional<std::string> id;
    if (!single_value(db,
                      "INSERT INTO requests (opened, due, email, email_domain, first_request)"
                      " VALUES ($1, $2, $3, $4, $5) RETURNING id",
                      {std::to_string(opened_at), std::to_string(opened_at + request_due_seconds),
                       r.email, domain, first ? "1" : "0"},
                      &id, error)) {
        return false;
    }
    // Covers an INSERT that reported success but returned no id. The batch then fails as a whole.
    if (!id.has_value()) {
        *error = "the new request got no id";
        return false;
    }
    *opened = true;
    return console_db_run(db,
                          "INSERT INTO request_registrations (registration_id, request_id)"
                          " VALUES ($1, $2)",
                          {std::to_string(r.id), *id}, {}, error) &&
           remember(*id) &&
           insert_event(db, std::stoll(*id), "request opened", system,
                        registration + (first ? ", first request" : ""), error);
}

// The column order must match the indexes read in summary_of. The registration count and the
// digest of the newest linked registration come from correlated subqueries. The LEFT JOIN keeps
// requests with no owner, giving them a NULL owner name.
constexpr const char *summary_columns =
    "q.id, q.opened, q.due, q.email, q.state, q.close_reason, a.name, q.owner_id,"
    " q.first_request,"
    " (SELECT count(*) FROM request_registrations c WHERE c.request_id = q.id),"
    " (SELECT r.hardware_digest FROM request_registrations c JOIN registrations r"
    " ON r.id = c.registration_id WHERE c.request_id = q.id ORDER BY r.id DESC LIMIT 1)";
constexpr const char *summary_tables =
    " FROM requests q LEFT JOIN console_accounts a ON a.id = q.owner_id";

// Reads by position, following summary_columns.
request_summary summary_of(const sql_row &row) {
    request_summary s;
    s.id = row.integer(0);
    s.opened = static_cast<time_t>(row.integer(1));
    s.due = static_cast<time_t>(row.integer(2));
    s.email = row.string(3);
    s.state = row.string(4);
    s.close_reason = row.string(5);
    s.owner = row.string(6);
    s.owner_id = row.integer(7);
    s.first = row.integer(8) != 0;
    s.registrations = row.integer(9);
    s.digest = row.string(10);
    return s;
}

// Splits on commas and keeps empty pieces between them: "a,,b" gives "a", "", "b". A trailing
// comma adds nothing, because the loop stops once the rest is empty, so "a," gives only "a". Empty
// text gives no features.
std::vector<std::string> split_features(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        out.emplace_back(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return out;
}

// The column order must match the indexes read in key_of. features holds the comma-joined text
// that store_issued_key writes and split_features reads back.
constexpr const char *key_columns =
    "key_id, request_id, registration_id, hardware_digest, kind, features, last_day, issued_utc,"
    " account, digest_only, key_text";

stored_key key_of(const sql_row &row) {
    stored_key k;
    k.key_id = row.string(0);
    k.request_id = row.integer(1);
    k.registration_id = row.integer(2);
    k.digest = row.string(3);
    k.kind = row.string(4);
    k.features = split_features(row.text(5));
    k.last_day = row.string(6);
    k.issued_utc = row.string(7);
    k.account = row.string(8);
    k.digest_only = row.integer(9) != 0;
    k.text = row.string(10);
    return k;
}

// Runs change in a writing transaction on a request that must exist.
request_change_result change_request(console_store *store, int64_t id,
                                     const std::function<bool(console_db *, std::string *)> &change,
                                     std::string *error) {
    // Starts as failed, so any error path inside the lease ends in request_change_failed.
    request_change_result result = request_change_failed;
    const bool ok = console_with_connection(
        store, true,
        [&](console_db *db, std::string *e) {
            std::optional<std::string> found;
            if (!begin_writing(db, e) || !single_value(db, "SELECT id FROM requests WHERE id = $1",
                                                       {std::to_string(id)}, &found, e)) {
                return false;
            }
            // Returning true keeps the lease call successful, so the not_found result is what the
            // caller sees.
            if (!found.has_value()) {
                result = request_change_not_found;
                return true;
            }
            // The change runs in the same transaction as the existence check, and the commit comes
            // only after the change succeeds.
            if (!change(db, e) || !console_db_exec(db, "COMMIT", e)) {
                return false;
            }
            result = request_change_done;
            return true;
        },
        error);
    return ok ? result : request_change_failed;
}

} // namespace

const char *console_role_name(console_role role) {
    // A value outside the three roles falls through to "viewer".
    switch (role) {
    case console_role_viewer:
        return "viewer";
    case console_role_staff:
        return "staff";
    case console_role_issuer:
        return "issuer";
    }
    return "viewer";
}

// Matches the exact, case-sensitive name of each role. *out is left untouched when nothing
// matches.
bool parse_console_role(std::string_view text, console_role *out) {
    constexpr console_role roles[] = {console_role_viewer, console_role_staff, console_role_issuer};
    const auto *found = std::find_if(std::begin(roles), std::end(roles),
                                     [&](console_role r) { return text == console_role_name(r); });
    if (found == std::end(roles)) {
        return false;
    }
    *out = *found;
    return true;
}

bool console_account_role(console_store *store, int64_t account_id, console_role *out,
                          std::string *error) {
    // Cleared first so the caller can tell the cases apart: false with an empty error means no
    // such account, or a stored role that does not parse; false with a message means the query
    // failed.
    error->clear();
    std::optional<std::string> role;
    return console_with_connection(
               store, false,
               [&](console_db *db, std::string *e) {
                   return single_value(db, "SELECT role FROM console_accounts WHERE id = $1",
                                       {std::to_string(account_id)}, &role, e);
               },
               error) &&
           role.has_value() && parse_console_role(*role, out);
}

console_account_result console_set_role(console_store *store, std::string_view name,
                                        console_role role, std::string *error) {
    bool changed = false;
    const bool ok = console_with_connection(
        store, true,
        [&](console_db *db, std::string *e) {
            // RETURNING id yields a row only when a name matched, so changed separates done from
            // not_found without a second query.
            return console_db_run(
                db,
                "UPDATE console_accounts SET role = $2 WHERE name = $1"
                " RETURNING id",
                {std::string(name), std::string(console_role_name(role))},
                [&](const sql_row &) {
                    changed = true;
                    return true;
                },
                e);
        },
        error);
    if (!ok) {
        return console_account_failed;
    }
    return changed ? console_account_done : console_account_not_found;
}

namespace {

// One batch of the intake, as one transaction on db; *taken is how many rows it took in.
bool take_in_batch(console_db *db, time_t now, request_intake_counts *out, size_t *taken,
                   std::string *e) {
    // One batch locks, reads the mark, selects up to intake_batch pending rows above it, takes
    // each one in, moves the mark and commits, all in one transaction.
    const bool postgres = console_db_is_postgres(db);
    std::optional<std::string> through;
    // pg_advisory_xact_lock is held until commit or rollback, so on PostgreSQL two consoles run
    // their batches one after the other. On SQLite, BEGIN IMMEDIATE already lets only one writer
    // in at a time.
    if (!begin_writing(db, e) ||
        (postgres &&
         !console_db_run(db, std::string("SELECT pg_advisory_xact_lock(") + intake_lock_key + ")",
                         {}, {}, e)) ||
        !single_value(db, "SELECT through FROM request_intake", {}, &through, e)) {
        return false;
    }
    std::vector<intake_row> rows;
    // Only accepted, non-replayed registrations that have both an email and a digest qualify. NOT
    // EXISTS skips rows already linked to a request, so rows above the lagging mark can be scanned
    // again without being taken in twice.
    if (!console_db_run(
            db,
            "SELECT r.id, r.received_utc, r.email, r.hardware_digest,"
            " r.request_record FROM registrations r WHERE r.id > $1 AND"
            " r.verdict = 1 AND r.replay_of IS NULL AND r.email IS NOT NULL AND"
            " r.hardware_digest IS NOT NULL AND NOT EXISTS (SELECT 1 FROM"
            " request_registrations rr WHERE rr.registration_id = r.id)"
            " ORDER BY r.id LIMIT $2",
            {through.value_or("0"), std::to_string(intake_batch)},
            [&](const sql_row &row) {
                rows.push_back(
                    {row.integer(0), row.string(1), row.string(2), row.string(3), row.string(4)});
                return true;
            },
            e)) {
        return false;
    }
    for (const intake_row &r : rows) {
        bool opened = false;
        if (!take_in(db, r, now, &opened, e)) {
            return false;
        }
        // The counts in *out add up across batches; callers reset *out once before the loop.
        ++(opened ? out->opened : out->joined);
    }
    *taken = rows.size();
    // Below the lag every row has committed: the mark moves up to there, but never
    // past a row that a full batch left for the next one.
    std::optional<std::string> settled;
    // settled is the id of the newest registration received more than intake_lag_seconds before
    // now, the point below which every row has committed.
    if (!single_value(db,
                      "SELECT id FROM registrations WHERE received_utc < $1"
                      " ORDER BY received_utc DESC LIMIT 1",
                      {stamp_of(now - intake_lag_seconds)}, &settled, e)) {
        return false;
    }
    // Example: mark 100, settled 180 and a full batch ending at id 150 give next 150, so the mark
    // becomes 150 and ids 151 to 180 stay for the next batch. A batch that is not full gives 180.
    // A settled id below 100 leaves the mark at 100, because the mark only rises.
    int64_t mark = std::stoll(through.value_or("0"));
    // With no settled row, next is 0 and the max keeps the old mark.
    int64_t next = settled.has_value() ? std::stoll(*settled) : 0;
    if (*taken == static_cast<size_t>(intake_batch)) {
        next = std::min(next, rows.back().id);
    }
    mark = std::max(mark, next);
    return console_db_run(db, "UPDATE request_intake SET through = $1", {std::to_string(mark)}, {},
                          e) &&
           console_db_exec(db, "COMMIT", e);
}

} // namespace

// Runs batches on a connection the caller already holds, with one now for every batch. A failed
// batch is rolled back here, since take_in_batch can stop with its transaction open. The loop ends
// at the first batch that takes fewer than intake_batch rows.
bool take_in_registrations_on(console_db *db, time_t now, request_intake_counts *out,
                              std::string *error) {
    *out = {};
    for (;;) {
        size_t taken = 0;
        if (!take_in_batch(db, now, out, &taken, error)) {
            console_db_roll_back(db);
            return false;
        }
        if (taken < static_cast<size_t>(intake_batch)) {
            return true;
        }
        // A backlog (the first start after many rows were stored) leaves the store's lock to
        // the other writers between two batches: SQLite's waiting writers poll for it.
        std::this_thread::sleep_for(intake_pause);
    }
}

// The same loop as take_in_registrations_on, but each batch takes its own writing lease, and there
// is no sleep between batches.
bool take_in_registrations(console_store *store, time_t now, request_intake_counts *out,
                           std::string *error) {
    *out = {};
    for (;;) {
        size_t taken = 0;
        // A lease for each batch, so that the console's other writes come between them.
        if (!console_with_connection(
                store, true,
                [&](console_db *db, std::string *e) {
                    return take_in_batch(db, now, out, &taken, e);
                },
                error)) {
            return false;
        }
        if (taken < static_cast<size_t>(intake_batch)) {
            return true;
        }
    }
}

bool is_request_state(std::string_view state) {
    // Exact, case-sensitive match against the request_states table.
    return std::any_of(std::begin(request_states), std::end(request_states),
                       [&](const char *s) { return state == s; });
}

bool is_close_reason(std::string_view reason) {
    // Exact, case-sensitive match against the request_close_reasons table.
    return std::any_of(std::begin(request_close_reasons), std::end(request_close_reasons),
                       [&](const char *s) { return reason == s; });
}

bool list_requests(console_store *store, const request_filter &filter, time_t now, int limit,
                   std::vector<request_summary> *out, std::string *error) {
    // Parameters are numbered by their position after each push. For example, no state, owner 7
    // and overdue give params [7, now, limit] and "q.state <> 'closed' AND q.owner_id = $1 AND
    // q.due < $2 ... LIMIT $3". An empty state lists every request that is not closed.
    out->clear();
    std::vector<sql_param> params;
    std::string where;
    if (filter.state == "closed") {
        where = "q.state = 'closed'";
    } else if (!filter.state.empty()) {
        params.emplace_back(filter.state);
        where = "q.state = $1";
    } else {
        where = "q.state <> 'closed'";
    }
    if (filter.owner_id > 0) {
        params.emplace_back(std::to_string(filter.owner_id));
        where += " AND q.owner_id = $" + std::to_string(params.size());
    }
    if (filter.overdue) {
        params.emplace_back(std::to_string(now));
        where += " AND q.due < $" + std::to_string(params.size());
    }
    if (filter.first) {
        where += " AND q.first_request = 1";
    }
    params.emplace_back(std::to_string(limit));
    const std::string sql = std::string("SELECT ") + summary_columns + summary_tables + " WHERE " +
                            where + " ORDER BY q.due, q.id LIMIT $" + std::to_string(params.size());
    return console_with_connection(
        store, false,
        [&](console_db *db, std::string *e) {
            return console_db_run(
                db, sql, params,
                [&](const sql_row &row) {
                    out->push_back(summary_of(row));
                    return true;
                },
                e);
        },
        error);
}

bool count_requests(console_store *store, time_t now, int64_t *open, int64_t *overdue,
                    std::string *error) {
    return console_with_connection(
        store, false,
        [&](console_db *db, std::string *e) {
            return console_db_run(
                db,
                "SELECT count(*), COALESCE(sum(CASE WHEN due < $1 THEN 1 ELSE 0 END), 0)"
                " FROM requests WHERE state <> 'closed'",
                {std::to_string(now)},
                [&](const sql_row &row) {
                    *open = row.integer(0);
                    *overdue = row.integer(1);
                    return false;
                },
                e);
        },
        error);
}

bool read_request(console_store *store, int64_t id, request_detail *out, bool *found,
                  std::string *error) {
    *out = {};
    *found = false;
    const std::string key = std::to_string(id);
    return console_with_connection(
        store, false,
        [&](console_db *db, std::string *e) {
            if (!console_db_run(
                    db,
                    std::string("SELECT ") + summary_columns + summary_tables + " WHERE q.id = $1",
                    {key},
                    [&](const sql_row &row) {
                        out->summary = summary_of(row);
                        *found = true;
                        return false;
                    },
                    e)) {
                return false;
            }
            // A missing request returns true with *found still false; the four follow-up queries
            // run only for a request that exists.
            if (!*found) {
                return true;
            }
            // Registrations, notes and history come oldest first, while keys come newest first.
            // All four reads use one connection and no explicit transaction.
            return console_db_run(
                       db,
                       "SELECT registration_id FROM request_registrations WHERE"
                       " request_id = $1 ORDER BY registration_id",
                       {key},
                       [&](const sql_row &row) {
                           out->registration_ids.push_back(row.integer(0));
                           return true;
                       },
                       e) &&
                   console_db_run(
                       db,
                       "SELECT at_utc, account, body FROM request_notes WHERE"
                       " request_id = $1 ORDER BY id",
                       {key},
                       [&](const sql_row &row) {
                           out->notes.push_back({row.string(0), row.string(1), row.string(2)});
                           return true;
                       },
                       e) &&
                   console_db_run(
                       db,
                       "SELECT at_utc, kind, account, client_address, detail FROM"
                       " console_events WHERE request_id = $1 ORDER BY id",
                       {key},
                       [&](const sql_row &row) {
                           out->history.push_back({row.string(0), row.string(1), row.string(2),
                                                   row.string(3), row.string(4)});
                           return true;
                       },
                       e) &&
                   console_db_run(
                       db,
                       std::string("SELECT ") + key_columns +
                           " FROM product_keys WHERE request_id = $1 ORDER BY id DESC",
                       {key},
                       [&](const sql_row &row) {
                           out->keys.push_back(key_of(row));
                           return true;
                       },
                       e);
        },
        error);
}

bool request_of_registration(console_store *store, int64_t registration_id, int64_t *request_id,
                             std::string *error) {
    *request_id = 0;
    return console_with_connection(
        store, false,
        [&](console_db *db, std::string *e) {
            std::optional<std::string> value;
            if (!single_value(db,
                              "SELECT request_id FROM request_registrations WHERE"
                              " registration_id = $1",
                              {std::to_string(registration_id)}, &value, e)) {
                return false;
            }
            *request_id = value.has_value() ? std::stoll(*value) : 0;
            return true;
        },
        error);
}

request_change_result claim_request(console_store *store, int64_t id, bool claim,
                                    const request_actor &who, std::string *error) {
    return change_request(
        store, id,
        [&](console_db *db, std::string *e) {
            // Releasing stores NULL as the owner. The event records the acting account, not the
            // previous owner.
            return console_db_run(
                       db, "UPDATE requests SET owner_id = $2 WHERE id = $1",
                       {std::to_string(id),
                        claim ? sql_param(std::to_string(who.account_id)) : std::nullopt},
                       {}, e) &&
                   insert_event(db, id, claim ? "request claimed" : "request released", who, "", e);
        },
        error);
}

request_change_result set_request_state(console_store *store, int64_t id, std::string_view state,
                                        std::string_view reason, const request_actor &who,
                                        std::string *error) {
    // closed needs a listed reason, and every other state needs an empty reason. For example,
    // "closed" with "" is bad input, and so is any other state that comes with a reason. When the
    // request is not closing, close_reason is stored as NULL.
    const bool closing = state == "closed";
    if (!is_request_state(state) || closing != !reason.empty() ||
        (closing && !is_close_reason(reason))) {
        return request_change_bad_input;
    }
    return change_request(
        store, id,
        [&](console_db *db, std::string *e) {
            return console_db_run(db,
                                  "UPDATE requests SET state = $2, close_reason = $3 WHERE id = $1",
                                  {std::to_string(id), std::string(state),
                                   closing ? sql_param(std::string(reason)) : std::nullopt},
                                  {}, e) &&
                   insert_event(
                       db, id, "request state", who,
                       std::string(state) + (closing ? " (" + std::string(reason) + ")" : ""), e);
        },
        error);
}

request_change_result add_request_note(console_store *store, int64_t id, std::string_view text,
                                       const request_actor &who, std::string *error) {
    // Rejects an empty note, one over request_note_max_bytes and one holding a NUL byte, before
    // any connection is taken.
    if (text.empty() || text.size() > request_note_max_bytes ||
        text.find('\0') != std::string_view::npos) {
        return request_change_bad_input;
    }
    return change_request(
        store, id,
        [&](console_db *db, std::string *e) {
            // The body lives only in request_notes; the matching event carries no text.
            return console_db_run(db,
                                  "INSERT INTO request_notes (request_id, at_utc, account, body)"
                                  " VALUES ($1, $2, $3, $4)",
                                  {std::to_string(id), who.at_utc, who.account, std::string(text)},
                                  {}, e) &&
                   insert_event(db, id, "request note", who, "", e);
        },
        error);
}

bool is_key_feature_name(std::string_view name) {
    // Passes the name's bytes unchanged as an unsigned byte span; no copy is made.
    return key_feature_name_is_valid({reinterpret_cast<const uint8_t *>(name.data()), name.size()});
}

console_account_result add_key_feature(console_store *store, std::string_view name, time_t now,
                                       std::string *error) {
    if (!is_key_feature_name(name)) {
        return console_account_bad_input;
    }
    bool inserted = false;
    const bool ok = console_with_connection(
        store, true,
        [&](console_db *db, std::string *e) {
            // RETURNING yields a row only when the INSERT actually added one, so a name already
            // present reads as exists rather than done.
            return console_db_run(
                db,
                "INSERT INTO key_features (name, added_utc) VALUES ($1, $2)"
                " ON CONFLICT (name) DO NOTHING RETURNING name",
                {std::string(name), stamp_of(now)},
                [&](const sql_row &) {
                    inserted = true;
                    return true;
                },
                e);
        },
        error);
    if (!ok) {
        return console_account_failed;
    }
    return inserted ? console_account_done : console_account_exists;
}

bool list_key_features(console_store *store, std::vector<std::string> *out, std::string *error) {
    out->clear();
    return console_with_connection(
        store, false,
        [&](console_db *db, std::string *e) {
            return console_db_run(
                db, "SELECT name FROM key_features ORDER BY name", {},
                [&](const sql_row &row) {
                    out->push_back(row.string(0));
                    return true;
                },
                e);
        },
        error);
}

bool store_issued_key(console_store *store, const stored_key &key, const request_actor &who,
                      std::string *error) {
    std::string features;
    // Joined with commas, the form that split_features reads back.
    for (const std::string &f : key.features) {
        features += (features.empty() ? "" : ",") + f;
    }
    return console_with_connection(
        store, true,
        [&](console_db *db, std::string *e) {
            // The key row, the request's move to 'keyed' and the event are committed together. A
            // closed request keeps its state, although the key is still stored. An empty last_day
            // is stored as NULL.
            return begin_writing(db, e) &&
                   console_db_run(
                       db,
                       "INSERT INTO product_keys (key_id, request_id, registration_id,"
                       " hardware_digest, kind, features, last_day, issued_utc, account,"
                       " digest_only, key_text) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9,"
                       " $10, $11)",
                       {key.key_id, std::to_string(key.request_id),
                        std::to_string(key.registration_id), key.digest, key.kind, features,
                        key.last_day.empty() ? std::nullopt : sql_param(key.last_day),
                        key.issued_utc, key.account, key.digest_only ? "1" : "0", key.text},
                       {}, e) &&
                   console_db_run(db,
                                  "UPDATE requests SET state = 'keyed' WHERE id = $1 AND"
                                  " state <> 'closed'",
                                  {std::to_string(key.request_id)}, {}, e) &&
                   insert_event(db, key.request_id, "key issued", who,
                                key.kind + " key " + key.key_id + " for registration " +
                                    std::to_string(key.registration_id) +
                                    (key.digest_only ? ", bound by the digest alone" : ""),
                                e) &&
                   console_db_exec(db, "COMMIT", e);
        },
        error);
}

bool list_keys(console_store *store, key_owner by, std::string_view value,
               std::vector<stored_key> *out, std::string *error) {
    out->clear();
    // The column name comes from three fixed strings, and only value is passed as a parameter. The
    // value is bound as text even when it is an id.
    const char *column = by == key_owner::request        ? "request_id"
                         : by == key_owner::registration ? "registration_id"
                                                         : "hardware_digest";
    return console_with_connection(
        store, false,
        [&](console_db *db, std::string *e) {
            return console_db_run(
                db,
                std::string("SELECT ") + key_columns + " FROM product_keys WHERE " + column +
                    " = $1 ORDER BY id DESC",
                {std::string(value)},
                [&](const sql_row &row) {
                    out->push_back(key_of(row));
                    return true;
                },
                e);
        },
        error);
}

bool read_key(console_store *store, std::string_view key_id, stored_key *out, bool *found,
              std::string *error) {
    *found = false;
    return console_with_connection(
        store, false,
        [&](console_db *db, std::string *e) {
            return console_db_run(
                db, std::string("SELECT ") + key_columns + " FROM product_keys WHERE key_id = $1",
                {std::string(key_id)},
                [&](const sql_row &row) {
                    *out = key_of(row);
                    *found = true;
                    return false;
                },
                e);
        },
        error);
}

bool record_request_event(console_store *store, int64_t request_id, const std::string &kind,
                          const request_actor &who, const std::string &detail, std::string *error) {
    return console_with_connection(
        store, true,
        [&](console_db *db, std::string *e) {
            // A single INSERT with no explicit transaction; a request_id of zero or less stores
            // the event with no request.
            return insert_event(db, request_id, kind, who, detail, e);
        },
        error);
}

bool erase_request_addresses(console_db *db, const std::string &lowered_address,
                             std::string *error) {
    // Compares lower(email) with the address as given, so the caller must pass it already
    // lowercased. The request rows themselves are kept, with an empty email.
    return console_db_run(db, "UPDATE requests SET email = '' WHERE lower(email) = $1",
                          {lowered_address}, {}, error);
}
