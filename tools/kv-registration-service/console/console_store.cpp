#include "console_store.h"

#include <sodium.h>

#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "address_search.h"
#include "console_db.h"
#include "console_records.h"
#include "registration_store.h"
#include "request_store.h"
#include "schema_steps.h"
#include "store_backend.h"
#include "utc_dates.h"

namespace {

// One kind of connection (read-only or writing), opened when first needed and kept.
struct connection_pool {
    std::mutex lock;
    std::condition_variable returned;
    std::vector<console_db *> idle;
    int open = 0;
    int most = 1;
};

} // namespace

struct console_store {
    std::string target;
    bool postgres = false;
    connection_pool readers;
    connection_pool writers;
};

namespace {

constexpr int pool_wait_seconds = 10;

console_db *take(console_store *store, connection_pool *pool, console_access access,
                 std::string *error) {
    std::unique_lock<std::mutex> hold(pool->lock);
    if (!pool->returned.wait_for(hold, std::chrono::seconds(pool_wait_seconds),
                                 [&] { return !pool->idle.empty() || pool->open < pool->most; })) {
        *error = "every console connection stayed busy";
        return nullptr;
    }
    if (!pool->idle.empty()) {
        console_db *db = pool->idle.back();
        pool->idle.pop_back();
        if (console_db_usable(db)) {
            return db;
        }
        console_db_close(db);
        --pool->open;
    }
    ++pool->open;
    hold.unlock();
    console_db *db = console_db_open(store->target.c_str(), access, error);
    if (db == nullptr) {
        hold.lock();
        --pool->open;
        pool->returned.notify_one();
    }
    return db;
}

void give_back(connection_pool *pool, console_db *db) {
    const std::lock_guard<std::mutex> hold(pool->lock);
    pool->idle.push_back(db);
    pool->returned.notify_one();
}

void close_pool(connection_pool *pool) {
    const std::lock_guard<std::mutex> hold(pool->lock);
    for (console_db *db : pool->idle) {
        console_db_close(db);
    }
    pool->idle.clear();
}

// A connection for the time of one call.
class lease {
  public:
    lease(console_store *store, bool writing, std::string *error)
        : pool_(writing ? &store->writers : &store->readers),
          db_(take(store, pool_, writing ? console_read_write : console_read_only, error)) {}
    lease(const lease &) = delete;
    lease &operator=(const lease &) = delete;
    ~lease() {
        release();
    }
    console_db *get() const {
        return db_;
    }
    // Gives the connection back before the lease ends.
    void release() {
        if (db_ != nullptr) {
            console_db_roll_back(db_);
            give_back(pool_, db_);
            db_ = nullptr;
        }
    }
    explicit operator bool() const {
        return db_ != nullptr;
    }

  private:
    connection_pool *pool_;
    console_db *db_;
};

bool begin_writing(console_db *db, std::string *error) {
    return console_db_exec(db, console_db_is_postgres(db) ? "BEGIN" : "BEGIN IMMEDIATE", error);
}

std::string now_text(time_t now) {
    char when[utc_stamp_chars + 1];
    format_utc_stamp(now, when);
    return when;
}

std::optional<std::string> optional_text(const sql_row &row, size_t i) {
    if (row.is_null(i)) {
        return std::nullopt;
    }
    return row.string(i);
}

constexpr const char *registration_columns =
    "id, received_utc, client_address, verdict, reason, sealing_date, email, hardware_digest,"
    " request_record, marketing_record, replay_of, source, missing_units";

console_registration registration_of(const sql_row &row) {
    console_registration r;
    r.id = row.integer(0);
    r.received_utc = row.string(1);
    r.client_address = row.string(2);
    r.verdict = static_cast<int>(row.integer(3));
    r.reason = optional_text(row, 4);
    r.sealing_date = optional_text(row, 5);
    r.email = optional_text(row, 6);
    r.hardware_digest = optional_text(row, 7);
    r.request_record = optional_text(row, 8);
    r.marketing_record = optional_text(row, 9);
    if (!row.is_null(10)) {
        r.replay_of = row.integer(10);
    }
    r.source = row.string(11);
    if (!row.is_null(12)) {
        r.missing_units = row.integer(12);
    }
    return r;
}

// A single value of a query ("" when there is no row).
bool query_value(console_db *db, std::string_view sql, const std::vector<sql_param> &params,
                 std::string *value, std::string *error) {
    value->clear();
    return console_db_run(
        db, sql, params,
        [&](const sql_row &row) {
            *value = row.string(0);
            return false;
        },
        error);
}

std::string hash_password(std::string_view password, std::string *error) {
    char hashed[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hashed, password.data(), password.size(),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        *error = "cannot hash the password (out of memory)";
        return "";
    }
    return hashed;
}

// The day after d, as "YYYY-MM-DD".
std::string day_after(utc_date d) {
    struct tm t {};
    t.tm_year = d.year - 1900;
    t.tm_mon = d.month - 1;
    t.tm_mday = d.day + 1;
    const time_t when = timegm(&t);
    char out[utc_date_chars + 1];
    format_utc_date(utc_date_of(when), out);
    return out;
}

std::string next_day(const std::string &date) {
    utc_date d{};
    return parse_utc_date(date, true, &d) ? day_after(d) : date;
}

// text as one FTS5 phrase.
std::string fts_phrase(std::string_view text) {
    std::string phrase = "\"";
    for (char c : text) {
        phrase += c;
        if (c == '"') {
            phrase += '"';
        }
    }
    return phrase + '"';
}

// The receiving time of row (a table's name) plus the fold's window, as SQL text of the
// stored form.
std::string fold_window_end(bool postgres, const std::string &row) {
    const std::string window = std::to_string(console_waiting_fold_seconds);
    return postgres ? "to_char(" + row + ".received_utc::timestamp + interval '" + window +
                          " seconds', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')"
                    : "strftime('%Y-%m-%dT%H:%M:%SZ', " + row + ".received_utc, '+" + window +
                          " seconds')";
}

// Whether the waiting row (verdict -3) of the outer query's registrations folds into a later
// registration of its run (console_filter); SQL, true or false.
std::string waiting_row_folds(bool postgres) {
    return "(registrations.verdict = -3 AND registrations.hardware_digest IS NOT NULL AND EXISTS"
           " (SELECT 1 FROM registrations f WHERE f.hardware_digest ="
           " registrations.hardware_digest AND f.sealing_date = registrations.sealing_date AND"
           " f.verdict <> -3 AND f.id > registrations.id AND f.received_utc <= " +
           fold_window_end(postgres, "registrations") + "))";
}

// The WHERE clause of a filter, its parameters appended to params. An address part is looked
// up in the trigram index (trigram_index), else tested on each row.
std::string filter_clause(bool postgres, const console_filter &filter,
                          std::vector<sql_param> *params, bool trigram_index = true) {
    std::string where = " WHERE 1 = 1";
    auto next = [&](std::string value) {
        params->push_back(std::move(value));
        return "$" + std::to_string(params->size());
    };
    if (filter.from.has_value()) {
        where += " AND received_utc >= " + next(utc_date_text(*filter.from));
    }
    if (filter.to.has_value()) {
        where += " AND received_utc < " + next(day_after(*filter.to));
    }
    if (filter.verdict.has_value()) {
        where += " AND verdict = " + next(std::to_string(*filter.verdict));
    }
    if (!filter.email_part.empty()) {
        const std::string &part = filter.email_part;
        if (postgres && trigram_index) {
            std::string pattern = "%";
            for (char c : part) {
                if (c == '%' || c == '_' || c == '\\') {
                    pattern += '\\';
                }
                pattern += c;
            }
            pattern += '%';
            where +=
                " AND email IS NOT NULL AND lower(email) LIKE " + next(pattern) + " ESCAPE '\\'";
        } else if (postgres) {
            where += " AND strpos(lower(email), " + next(part) + ") > 0";
        } else {
            // The trigram table finds the candidates (a part of three or more characters),
            // with the rows it does not hold yet; instr keeps only the rows that hold the part
            // as it is.
            if (trigram_index && part.size() >= 3) {
                next(fts_phrase(part));
                where += " AND id IN (" +
                         address_search_candidates(static_cast<int>(params->size())) + ")";
            }
            where += " AND instr(lower(email), " + next(part) + ") > 0";
        }
    }
    if (!filter.digest_prefix.empty()) {
        // Hex digits sort below "g": the prefix's range is [prefix, prefix + "g").
        where += " AND hardware_digest >= " + next(filter.digest_prefix) +
                 " AND hardware_digest < " + next(filter.digest_prefix + "g");
    }
    if (!filter.client_address.empty()) {
        where += " AND client_address = " + next(filter.client_address);
    }
    if (filter.folded_waiting_only) {
        where += " AND " + waiting_row_folds(postgres);
    } else if (filter.fold_waiting && filter.verdict != -3) {
        where += " AND NOT " + waiting_row_folds(postgres);
    }
    return where;
}

} // namespace

void set_filter_email_part(console_filter *f, std::string_view asked) {
    f->email_part = lower_ascii(asked);
}

console_store *open_console_store(const char *target, int readers, std::string *error) {
    if (sodium_init() < 0) {
        *error = "libsodium cannot start";
        return nullptr;
    }
    auto *store = new console_store;
    store->target = target;
    store->postgres = is_postgres_target(target);
    store->readers.most = std::max(readers, 1);
    store->writers.most = 1;
    std::string version;
    bool ok = false;
    {
        lease db(store, false, error);
        ok = db &&
             query_value(db.get(), "SELECT max(version) FROM schema_version", {}, &version, error);
    }
    if (ok && version != std::to_string(store_schema_version)) {
        *error = "the database has schema version " + (version.empty() ? "none" : version) +
                 ", not this service's " + std::to_string(store_schema_version);
        ok = false;
    }
    if (!ok) {
        close_console_store(store);
        return nullptr;
    }
    return store;
}

void close_console_store(console_store *store) {
    if (store != nullptr) {
        close_pool(&store->readers);
        close_pool(&store->writers);
        delete store;
    }
}

bool is_console_account_name(std::string_view name) {
    return !name.empty() && name.size() <= 64 &&
           std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

console_account_result console_add_account(console_store *store, std::string_view name,
                                           std::string_view password, time_t now,
                                           std::string *error) {
    if (!is_console_account_name(name)) {
        return console_account_bad_input;
    }
    const std::string hashed = hash_password(password, error);
    if (hashed.empty()) {
        return console_account_failed;
    }
    lease db(store, true, error);
    if (!db) {
        return console_account_failed;
    }
    bool inserted = false;
    if (!console_db_run(
            db.get(),
            "INSERT INTO console_accounts (name, password_hash, created_utc)"
            " VALUES ($1, $2, $3) ON CONFLICT (name) DO NOTHING RETURNING id",
            {std::string(name), hashed, now_text(now)},
            [&](const sql_row &) {
                inserted = true;
                return true;
            },
            error)) {
        return console_account_failed;
    }
    return inserted ? console_account_done : console_account_exists;
}

console_account_result console_set_password(console_store *store, std::string_view name,
                                            std::string_view password, std::string *error) {
    const std::string hashed = hash_password(password, error);
    if (hashed.empty()) {
        return console_account_failed;
    }
    lease db(store, true, error);
    std::string id;
    const bool ok = db && begin_writing(db.get(), error) &&
                    query_value(db.get(),
                                "UPDATE console_accounts SET password_hash = $1 WHERE name = $2"
                                " RETURNING id",
                                {hashed, std::string(name)}, &id, error) &&
                    (id.empty() ||
                     console_db_run(db.get(), "DELETE FROM console_sessions WHERE account_id = $1",
                                    {id}, {}, error)) &&
                    console_db_exec(db.get(), "COMMIT", error);
    if (!ok) {
        return console_account_failed;
    }
    return id.empty() ? console_account_not_found : console_account_done;
}

console_account_result console_remove_account(console_store *store, std::string_view name,
                                              std::string *error) {
    lease db(store, true, error);
    std::string id;
    const bool ok = db && begin_writing(db.get(), error) &&
                    query_value(db.get(), "SELECT id FROM console_accounts WHERE name = $1",
                                {std::string(name)}, &id, error) &&
                    (id.empty() ||
                     (console_db_run(db.get(), "DELETE FROM console_sessions WHERE account_id = $1",
                                     {id}, {}, error) &&
                      console_db_run(db.get(), "DELETE FROM console_accounts WHERE id = $1", {id},
                                     {}, error))) &&
                    console_db_exec(db.get(), "COMMIT", error);
    if (!ok) {
        return console_account_failed;
    }
    return id.empty() ? console_account_not_found : console_account_done;
}

bool console_list_accounts(console_store *store, std::vector<console_account> *out,
                           std::string *error) {
    out->clear();
    lease db(store, false, error);
    return db && console_db_run(
                     db.get(),
                     "SELECT name, created_utc, (SELECT count(*) FROM console_sessions"
                     " s WHERE s.account_id = a.id) FROM console_accounts a"
                     " ORDER BY name",
                     {},
                     [&](const sql_row &row) {
                         out->push_back({row.string(0), row.string(1), row.integer(2)});
                         return true;
                     },
                     error);
}

bool console_login_locked(std::vector<time_t> failures, time_t now,
                          const console_login_policy &policy) {
    std::sort(failures.begin(), failures.end());
    const size_t n = static_cast<size_t>(policy.max_failures);
    for (size_t last = n - 1; n > 0 && last < failures.size(); ++last) {
        const bool within_window = failures[last] - failures[last + 1 - n] < policy.window_seconds;
        if (within_window && now < failures[last] + policy.lock_seconds) {
            return true;
        }
    }
    return false;
}

int console_login_delay_ms(int64_t failures, const console_login_policy &policy) {
    const int64_t beyond = failures - policy.max_failures;
    if (beyond < 0) {
        return 0;
    }
    return beyond >= 5 ? 8000 : static_cast<int>(250 << beyond);
}

std::string console_client_network(std::string_view address) {
    const std::string text(address);
    unsigned char bytes[16];
    char out[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
        bytes[3] = 0;
        inet_ntop(AF_INET, bytes, out, sizeof out);
        return std::string(out) + "/24";
    }
    if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
        memset(bytes + 8, 0, 8);
        inet_ntop(AF_INET6, bytes, out, sizeof out);
        return std::string(out) + "/64";
    }
    return text;
}

namespace {

// The advisory lock of one account and network: instances over one PostgreSQL store take
// turns on each pair's throttle, and only on it. The key is the first 8 bytes of a SHA-256
// (a clash only makes two pairs take turns), and never the schema steps' key in practice.
std::string login_lock_key(const std::string &account, const std::string &network) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    const std::string text = "kv-console-login\n" + account + "\n" + network;
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    int64_t key = 0;
    memcpy(&key, digest, sizeof key);
    return std::to_string(key);
}

// Limits an event's texts before they are stored: the events page bounds what it shows too,
// but the store need not keep more than a reader could use.
constexpr size_t event_text_bytes = 1024;

std::string bounded(std::string_view text) {
    if (text.size() <= event_text_bytes) {
        return std::string(text);
    }
    size_t cut = event_text_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut; // not inside a character
    }
    return std::string(text.substr(0, cut)) + "...";
}

bool insert_event(console_db *db, const console_event &event, std::string *error) {
    return console_db_run(db,
                          "INSERT INTO console_events (at_utc, kind, account,"
                          " client_address, detail) VALUES ($1, $2, $3, $4, $5)",
                          {bounded(event.at_utc), bounded(event.kind), bounded(event.account),
                           bounded(event.client_address), bounded(event.detail)},
                          {}, error);
}

} // namespace

console_login console_check_login(console_store *store, std::string_view name,
                                  std::string_view password, std::string_view client_address,
                                  time_t now, const console_login_policy &policy,
                                  std::string *error) {
    console_login result{console_login_failed, 0, 0};
    const std::string account(name);
    if (!is_console_account_name(account)) {
        // Nothing of it is stored or hashed: no account can have that name.
        result.outcome = console_login_refused;
        return result;
    }
    const std::string network = console_client_network(client_address);
    const std::string since = std::to_string(now - policy.window_seconds - policy.lock_seconds);
    std::string hashed;
    std::string id;
    std::string attempt;
    console_event event{now_text(now), "", account, std::string(client_address), ""};
    {
        // The lock check and the taking of this attempt's slot (counted as a failure until the
        // password is found right) are one transaction, before the hash: guesses in parallel
        // count as guesses one at a time do.
        std::vector<time_t> from_network;
        int64_t recent_failures = 0;
        lease db(store, true, error);
        bool ok = db && begin_writing(db.get(), error) &&
                  (!store->postgres ||
                   console_db_run(db.get(), "SELECT pg_advisory_xact_lock($1::bigint)",
                                  {login_lock_key(account, network)}, {}, error));
        ok = ok &&
             console_db_run(
                 db.get(),
                 "SELECT at FROM console_login_attempts WHERE account_name = $1 AND"
                 " network = $2 AND failed = 1 AND at >= $3",
                 {account, network, since},
                 [&](const sql_row &row) {
                     from_network.push_back(static_cast<time_t>(row.integer(0)));
                     return true;
                 },
                 error) &&
             console_db_run(
                 db.get(),
                 "SELECT count(*) FROM console_login_attempts WHERE account_name = $1"
                 " AND failed = 1 AND at >= $2",
                 {account, std::to_string(now - policy.window_seconds)},
                 [&](const sql_row &row) {
                     recent_failures = row.integer(0);
                     return false;
                 },
                 error);
        if (!ok) {
            return result;
        }
        result.delay_ms = console_login_delay_ms(recent_failures, policy);
        if (console_login_locked(from_network, now, policy)) {
            event.kind = "login throttled";
            event.detail = "too many failed logins from " + network;
            if (!insert_event(db.get(), event, error) ||
                !console_db_exec(db.get(), "COMMIT", error)) {
                return {console_login_failed, 0, 0};
            }
            result.outcome = console_login_throttled;
            return result;
        }
        ok = console_db_run(
                 db.get(),
                 "INSERT INTO console_login_attempts (account_name, network, at,"
                 " failed) VALUES ($1, $2, $3, 1) RETURNING id",
                 {account, network, std::to_string(now)},
                 [&](const sql_row &row) {
                     attempt = row.string(0);
                     return false;
                 },
                 error) &&
             // Attempts older than any rule looks at are of no further use.
             console_db_run(db.get(), "DELETE FROM console_login_attempts WHERE at < $1", {since},
                            {}, error) &&
             console_db_run(
                 db.get(), "SELECT id, password_hash FROM console_accounts WHERE name = $1",
                 {account},
                 [&](const sql_row &row) {
                     id = row.string(0);
                     hashed = row.string(1);
                     return false;
                 },
                 error) &&
             console_db_exec(db.get(), "COMMIT", error);
        if (!ok) {
            return {console_login_failed, 0, 0};
        }
    }
    // An unknown name costs the same work as a known one, so that timing does not tell names.
    static const std::string unknown = hash_password("unknown account", error);
    const std::string &against = id.empty() ? unknown : hashed;
    const bool matches =
        !against.empty() &&
        crypto_pwhash_str_verify(against.c_str(), password.data(), password.size()) == 0 &&
        !id.empty();
    result.outcome = matches ? console_login_accepted : console_login_refused;
    result.account_id = matches ? std::stoll(id) : 0;
    event.kind = matches ? "login" : "login refused";
    event.detail = matches ? "" : id.empty() ? "no such account" : "wrong password";
    lease db(store, true, error);
    const bool recorded =
        db && begin_writing(db.get(), error) &&
        (!matches ||
         console_db_run(db.get(), "UPDATE console_login_attempts SET failed = 0 WHERE id = $1",
                        {attempt}, {}, error)) &&
        insert_event(db.get(), event, error) && console_db_exec(db.get(), "COMMIT", error);
    return recorded ? result : console_login{console_login_failed, 0, 0};
}

bool console_sweep_sessions(console_store *store, time_t now,
                            const console_session_lifetimes &lifetimes, std::string *error) {
    lease db(store, true, error);
    return db && console_db_run(db.get(),
                                "DELETE FROM console_sessions WHERE last_seen <= $1 OR"
                                " started <= $2",
                                {std::to_string(now - lifetimes.idle_seconds),
                                 std::to_string(now - lifetimes.total_seconds)},
                                {}, error);
}

std::string console_sha256_hex(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    return hex_of(std::string_view(reinterpret_cast<const char *>(digest), sizeof digest));
}

std::string hex_of(std::string_view bytes) {
    std::string hex(2 * bytes.size(), '\0');
    sodium_bin2hex(hex.data(), hex.size() + 1,
                   reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    return hex;
}

std::string console_start_session(console_store *store, int64_t account_id, time_t now,
                                  std::string *error) {
    std::string token(32, '\0');
    randombytes_buf(token.data(), token.size());
    lease db(store, true, error);
    const std::string at = std::to_string(now);
    if (!db ||
        !console_db_run(db.get(),
                        "INSERT INTO console_sessions (token_hash, account_id, started,"
                        " last_seen) VALUES ($1, $2, $3, $3)",
                        {console_sha256_hex(token), std::to_string(account_id), at}, {}, error)) {
        return "";
    }
    return token;
}

bool console_find_session(console_store *store, std::string_view token, time_t now,
                          const console_session_lifetimes &lifetimes, console_session *out,
                          std::string *error) {
    error->clear();
    if (token.size() != 32) {
        return false;
    }
    const std::string hashed = console_sha256_hex(token);
    bool found = false;
    int64_t started = 0;
    int64_t last_seen = 0;
    // Read where the pages read: the writing connection may be waiting for the store's lock.
    lease reader(store, false, error);
    if (!reader || !console_db_run(
                       reader.get(),
                       "SELECT s.account_id, a.name, s.started, s.last_seen FROM"
                       " console_sessions s JOIN console_accounts a ON a.id = s.account_id"
                       " WHERE s.token_hash = $1",
                       {hashed},
                       [&](const sql_row &row) {
                           found = true;
                           out->account_id = row.integer(0);
                           out->account = row.string(1);
                           started = row.integer(2);
                           last_seen = row.integer(3);
                           return false;
                       },
                       error)) {
        return false;
    }
    if (!found) {
        return false;
    }
    reader.release();
    const bool live =
        now - last_seen < lifetimes.idle_seconds && now - started < lifetimes.total_seconds;
    // A page view a moment after the last restarts the idle clock by no more than that
    // moment: it is not written, so that most pages only read the store, whatever the
    // registrations are writing meanwhile.
    if (live && now - last_seen < std::min<time_t>(60, lifetimes.idle_seconds / 8)) {
        return true;
    }
    const char *sql = live ? "UPDATE console_sessions SET last_seen = $2 WHERE token_hash = $1"
                           : "DELETE FROM console_sessions WHERE token_hash = $1";
    std::vector<sql_param> params{hashed};
    lease db(store, true, error);
    if (!db) {
        return false;
    }
    if (live) {
        params.push_back(std::to_string(now));
    }
    // The idle clock's restart need not wait for the disk: lost in a crash, it costs at most
    // the minutes since the last one that was kept.
    const bool postgres = console_db_is_postgres(db.get());
    const bool ok =
        (!postgres || (console_db_exec(db.get(), "BEGIN", error) &&
                       console_db_exec(db.get(), "SET LOCAL synchronous_commit TO off", error))) &&
        console_db_run(db.get(), sql, params, {}, error) &&
        (!postgres || console_db_exec(db.get(), "COMMIT", error));
    return ok && live;
}

bool console_end_session(console_store *store, std::string_view token, std::string *error) {
    lease db(store, true, error);
    return db && console_db_run(db.get(), "DELETE FROM console_sessions WHERE token_hash = $1",
                                {console_sha256_hex(token)}, {}, error);
}

bool console_record_event(console_store *store, const console_event &event, std::string *error) {
    lease db(store, true, error);
    return db && insert_event(db.get(), event, error);
}

bool console_list_events(console_store *store, int limit, std::vector<console_event> *out,
                         std::string *error) {
    out->clear();
    lease db(store, false, error);
    return db && console_db_run(
                     db.get(),
                     "SELECT at_utc, kind, account, client_address, detail FROM"
                     " console_events ORDER BY id DESC LIMIT $1",
                     {std::to_string(limit)},
                     [&](const sql_row &row) {
                         out->push_back({row.string(0), row.string(1), row.string(2), row.string(3),
                                         row.string(4)});
                         return true;
                     },
                     error);
}

int console_verdict_place(int verdict) {
    for (size_t i = 0; i < console_verdicts.size(); ++i) {
        if (console_verdicts[i] == verdict) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

namespace {

// Counts the marked days before "through" again from their rows, then moves "through" up to
// the day that ended an hour ago, summarizing the days it passes; nothing when there is
// nothing to do (another instance may have done it).
bool bring_summaries_up(console_store *store, std::string *error) {
    std::string behind;
    {
        lease db(store, false, error);
        if (!db || !query_value(db.get(),
                                "SELECT CASE WHEN through < " + summary_cutoff(store->postgres) +
                                    " OR EXISTS (SELECT 1 FROM late_days) THEN 1 ELSE 0 END"
                                    " FROM summary_state",
                                {}, &behind, error)) {
            return false;
        }
    }
    if (behind != "1") {
        return true;
    }
    lease db(store, true, error);
    std::string through;
    std::string cutoff;
    std::set<std::string> marked;
    auto run_all = [&](const std::vector<std::string> &statements,
                       const std::vector<sql_param> &params) {
        return std::all_of(statements.begin(), statements.end(), [&](const std::string &sql) {
            return console_db_run(db.get(), sql, params, {}, error);
        });
    };
    if (!db || !begin_writing(db.get(), error) ||
        !console_db_run(
            db.get(),
            "SELECT through, " + summary_cutoff(store->postgres) + " FROM summary_state" +
                (store->postgres ? " FOR UPDATE" : ""),
            {},
            [&](const sql_row &row) {
                through = row.string(0);
                cutoff = row.string(1);
                return false;
            },
            error) ||
        // The marks taken are exactly those whose rows are committed (a mark and its row
        // commit together); a mark still being written stays for the next time.
        !console_db_run(
            db.get(), "DELETE FROM late_days RETURNING day", {},
            [&](const sql_row &row) {
                marked.insert(row.string(0));
                return true;
            },
            error)) {
        return false;
    }
    // Marked days are counted again in runs of consecutive days (a load of old rows marks
    // many), from the first day of a run up to the day after its last.
    std::vector<std::pair<std::string, std::string>> runs; // [from, to) of summarized days
    for (const std::string &day : marked) {
        if (day >= through) {
            break;
        }
        if (!runs.empty() && runs.back().second == day) {
            runs.back().second = next_day(day);
        } else {
            runs.emplace_back(day, next_day(day));
        }
    }
    const bool recounted = !runs.empty();
    for (const auto &[from, to] : runs) {
        if (!run_all({"UPDATE domain_totals SET registrations = domain_totals.registrations - o.n"
                      " FROM (SELECT domain, sum(registrations) AS n FROM day_domains WHERE"
                      " day >= $1 AND day < $2 GROUP BY domain) AS o"
                      " WHERE domain_totals.domain = o.domain",
                      "DELETE FROM day_verdicts WHERE day >= $1 AND day < $2",
                      "DELETE FROM day_digests WHERE day >= $1 AND day < $2",
                      "DELETE FROM day_domains WHERE day >= $1 AND day < $2"},
                     {from, to}) ||
            !run_all(summarize_days(store->postgres, "$1", "$2"), {from, to})) {
            return false;
        }
    }
    if (recounted && !run_all({"DELETE FROM domain_totals WHERE registrations <= 0"}, {})) {
        return false;
    }
    if (through < cutoff &&
        !(run_all(summarize_days(store->postgres, "$1", "$2"), {through, cutoff}) &&
          run_all({"UPDATE summary_state SET through = $1"}, {cutoff}))) {
        return false;
    }
    return console_db_exec(db.get(), "COMMIT", error);
}

// Periods with no more summarized days than this read their domain counts whole: a week of
// them is fewer rows than the visits of the bounded walk below.
constexpr int direct_domain_days = 10;

// The ten domains with the most accepted rows in the period, most first, ties by name.
// Summarized days come from day_domains, the rest (live) from the rows. Domains are visited
// in the order of their count over every summarized day, which bounds what they have on the
// summarized days of any period, in growing batches, until no domain left can reach the
// tenth place.
bool read_top_domains(console_db *db, bool postgres, const std::string &first,
                      const std::string &through, int summarized_days,
                      std::vector<std::pair<std::string, int64_t>> *out, std::string *error) {
    std::map<std::string, int64_t> live;
    if (!console_db_run(
            db,
            "SELECT " + email_domain_expression(postgres, "") +
                ", count(*) FROM registrations WHERE verdict = " +
                std::to_string(KV_VERDICT_ACCEPTED) + " AND " + has_email_domain(postgres, "") +
                " AND received_utc >= $1 GROUP BY 1",
            {std::max(first, through)},
            [&](const sql_row &row) {
                live[row.string(0)] = row.integer(1);
                return true;
            },
            error)) {
        return false;
    }
    std::map<std::string, int64_t> scored; // every domain visited, with its count
    auto ranked = [&] {
        std::vector<std::pair<std::string, int64_t>> all;
        for (const auto &[domain, n] : scored) {
            if (n > 0) {
                all.emplace_back(domain, n);
            }
        }
        std::sort(all.begin(), all.end(), [](const auto &a, const auto &b) {
            return a.second != b.second ? a.second > b.second : a.first < b.first;
        });
        if (all.size() > 10) {
            all.resize(10);
        }
        return all;
    };
    if (summarized_days <= direct_domain_days) {
        // A few days' counts are read whole.
        if (!console_db_run(
                db,
                "SELECT domain, sum(registrations) FROM day_domains WHERE day >= $1"
                " AND day < $2 GROUP BY domain",
                {first, through},
                [&](const sql_row &row) {
                    scored[row.string(0)] = row.integer(1);
                    return true;
                },
                error)) {
            return false;
        }
        for (const auto &[domain, n] : live) {
            scored[domain] += n;
        }
        *out = ranked();
        return true;
    }
    std::string after_total;
    std::string after_domain;
    bool exhausted = false;
    for (int batch = 8; !exhausted; batch = std::min(batch * 4, 1 << 16)) {
        std::vector<sql_param> params{first, through};
        std::string sql = "SELECT t.domain, t.registrations, (SELECT sum(d.registrations) FROM"
                          " day_domains d WHERE d.domain = t.domain AND d.day >= $1 AND"
                          " d.day < $2) FROM domain_totals t";
        if (!after_total.empty()) {
            params.push_back(after_total);
            params.push_back(after_domain);
            sql += " WHERE t.registrations < $3 OR (t.registrations = $3 AND t.domain > $4)";
        }
        params.push_back(std::to_string(batch));
        sql += " ORDER BY t.registrations DESC, t.domain LIMIT $" + std::to_string(params.size());
        int seen = 0;
        int64_t bound = 0; // the total of the last domain visited: none left has more
        if (!console_db_run(
                db, sql, params,
                [&](const sql_row &row) {
                    const std::string domain = row.string(0);
                    const auto in_live = live.find(domain);
                    scored[domain] = row.integer(2) + (in_live != live.end() ? in_live->second : 0);
                    after_total = row.string(1);
                    after_domain = domain;
                    bound = row.integer(1);
                    ++seen;
                    return true;
                },
                error)) {
            return false;
        }
        exhausted = seen < batch;
        // A domain not visited yet has at most bound on the summarized days, plus its rows on
        // the others.
        int64_t most_live = 0;
        for (const auto &[domain, n] : live) {
            if (n > most_live && scored.count(domain) == 0) {
                most_live = n;
            }
        }
        const auto top = ranked();
        if (!exhausted && top.size() == 10 && bound + most_live < top.back().second) {
            break;
        }
    }
    if (exhausted) {
        // Domains of live days only, which no summarized day has.
        for (const auto &[domain, n] : live) {
            scored.try_emplace(domain, n);
        }
    }
    *out = ranked();
    return true;
}

} // namespace

bool console_read_overview(console_store *store, int days, time_t now, console_overview *out,
                           std::string *error) {
    out->days.clear();
    out->top_domains.clear();
    utc_date day = utc_date_of(now);
    for (int i = 0; i < days; ++i) {
        char text[utc_date_chars + 1];
        format_utc_date(day, text);
        out->days.insert(out->days.begin(), console_day{text, {}, 0});
        day = previous_utc_date(day);
    }
    if (out->days.empty()) {
        return true;
    }
    if (!bring_summaries_up(store, error)) {
        return false;
    }
    const std::string first = out->days.front().date;
    auto day_of = [&](std::string_view date) -> console_day * {
        const auto found = std::find_if(out->days.begin(), out->days.end(),
                                        [&](const console_day &d) { return d.date == date; });
        return found != out->days.end() ? &*found : nullptr;
    };
    auto add_verdicts = [&](const sql_row &row) {
        console_day *d = day_of(row.text(0));
        const int place = console_verdict_place(static_cast<int>(row.integer(1)));
        if (d != nullptr && place >= 0) {
            d->by_verdict[place] += row.integer(2);
        }
        return true;
    };
    auto add_digests = [&](const sql_row &row) {
        if (console_day *d = day_of(row.text(0))) {
            d->digests += row.integer(1);
        }
        return true;
    };
    // One snapshot for the summaries and the rows after them.
    lease db(store, false, error);
    std::string through;
    if (!db ||
        !console_db_exec(
            db.get(), store->postgres ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" : "BEGIN",
            error) ||
        !query_value(db.get(), "SELECT through FROM summary_state", {}, &through, error)) {
        return false;
    }
    const std::string live_from = std::max(first, through);
    return console_db_run(db.get(),
                          "SELECT day, verdict, registrations FROM day_verdicts WHERE day >= $1"
                          " AND day < $2",
                          {first, through}, add_verdicts, error) &&
           console_db_run(db.get(),
                          "SELECT substr(received_utc, 1, 10), verdict, count(*) FROM"
                          " registrations WHERE received_utc >= $1 GROUP BY 1, 2",
                          {live_from}, add_verdicts, error) &&
           console_db_run(db.get(),
                          "SELECT day, digests FROM day_digests WHERE day >= $1 AND day < $2",
                          {first, through}, add_digests, error) &&
           console_db_run(db.get(),
                          "SELECT substr(received_utc, 1, 10), count(DISTINCT hardware_digest)"
                          " FROM registrations WHERE received_utc >= $1 AND hardware_digest IS"
                          " NOT NULL GROUP BY 1",
                          {live_from}, add_digests, error) &&
           read_top_domains(db.get(), store->postgres, first, through,
                            static_cast<int>(std::count_if(
                                out->days.begin(), out->days.end(),
                                [&](const console_day &d) { return d.date < through; })),
                            &out->top_domains, error) &&
           console_db_exec(db.get(), "COMMIT", error);
}

namespace {

// How a page's rows are found for an address part: tested on each row; only rows that the
// trigram index holds under each of some trigrams of it, then tested; or as the index holds
// the whole part.
enum class part_lookup { tested, trigrams, whole_part };

// Reads the rows of a page (newest first, ids below before_id when it is positive, from
// from_id on when that is) into out, up to limit of them; true in *more when more are left.
bool read_page(console_db *db, bool postgres, const console_filter &filter, int64_t before_id,
               int64_t from_id, int limit, part_lookup lookup,
               const std::vector<std::string> &trigrams, std::vector<console_registration> *out,
               bool *more, std::string *error) {
    std::vector<sql_param> params;
    std::string from = " FROM registrations";
    std::string order = " ORDER BY id DESC";
    if (lookup == part_lookup::trigrams && !postgres) {
        // The trigram table, newest first, leads: it stops as soon as the page is full.
        std::string query;
        for (const std::string &t : trigrams) {
            query += (query.empty() ? "" : " AND ") + fts_phrase(t);
        }
        params.push_back(query);
        from = " FROM (SELECT rowid AS match_id FROM registration_search WHERE"
               " registration_search MATCH $1";
        if (before_id > 0) {
            params.push_back(std::to_string(before_id));
            from += " AND rowid < $2";
        }
        from += " ORDER BY rowid DESC) AS m JOIN registrations ON registrations.id = m.match_id";
        order = " ORDER BY m.match_id DESC";
    }
    std::string sql = std::string("SELECT ") + registration_columns + from +
                      filter_clause(postgres, filter, &params, lookup == part_lookup::whole_part);
    if (lookup == part_lookup::trigrams && postgres) {
        for (const std::string &t : trigrams) {
            params.push_back("%" + t + "%");
            sql += " AND lower(email) LIKE $" + std::to_string(params.size());
        }
    }
    if (before_id > 0) {
        params.push_back(std::to_string(before_id));
        sql += " AND id < $" + std::to_string(params.size());
    }
    if (from_id > 0) {
        params.push_back(std::to_string(from_id));
        sql += " AND id >= $" + std::to_string(params.size());
    }
    params.push_back(std::to_string(limit + 1));
    sql += order + " LIMIT $" + std::to_string(params.size());
    int read = 0;
    return console_db_run(
        db, sql, params,
        [&](const sql_row &row) {
            if (read == limit) {
                *more = true;
                return false;
            }
            ++read;
            out->push_back(registration_of(row));
            return true;
        },
        error);
}

// Rows an address part is first tested on, newest first, before the trigram index is asked.
constexpr int address_scan_rows = 4000;

// The trigrams of a lower-case address part that the index is asked for: the letters and
// digits three at a time (both indexes hold these alike), the fewest in sample first, at most
// two, the second only when it is rare itself (a trigram that most addresses hold costs the
// index more than it saves). None when the part has no three letters or digits in a row.
std::vector<std::string> rare_trigrams(std::string_view part,
                                       const std::vector<std::string> &sample) {
    std::vector<std::pair<size_t, std::string>> counted;
    for (size_t i = 0; i + 3 <= part.size(); ++i) {
        const std::string t(part.substr(i, 3));
        if (!std::all_of(t.begin(), t.end(),
                         [](unsigned char c) { return isalnum(c) != 0 && c < 0x80; }) ||
            std::any_of(counted.begin(), counted.end(),
                        [&](const auto &c) { return c.second == t; })) {
            continue;
        }
        const size_t n = static_cast<size_t>(
            std::count_if(sample.begin(), sample.end(),
                          [&](const std::string &email) { return email.find(t) != email.npos; }));
        counted.emplace_back(n, t);
    }
    std::stable_sort(counted.begin(), counted.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<std::string> chosen;
    for (const auto &[n, t] : counted) {
        if (chosen.size() == 2 || (!chosen.empty() && n * 10 > sample.size())) {
            break;
        }
        chosen.push_back(t);
    }
    return chosen;
}

// The rows of console_list_registrations, without their folded rows.
bool list_registrations(console_store *store, console_db *db, const console_filter &filter,
                        int64_t before_id, int limit, std::vector<console_registration> *out,
                        bool *more, std::string *error) {
    if (filter.email_part.empty()) {
        return read_page(db, store->postgres, filter, before_id, 0, limit, part_lookup::tested, {},
                         out, more, error);
    }
    // A part that many addresses hold (a large customer's domain) fills a page from the newest
    // rows at once, while the trigram index would gather every row that holds it first; a rare
    // part is found through the index. So the newest rows are tested first, and the index is
    // asked only for the rest of a page that they leave, under the trigrams of the part that
    // those rows hold least: a part made of common trigrams (".example", "company") but rare
    // as a whole costs the index a walk through every row for each common one.
    console_filter others = filter;
    others.email_part.clear();
    std::vector<sql_param> params;
    std::string recent = "SELECT id, lower(email) FROM registrations" +
                         filter_clause(store->postgres, others, &params);
    if (before_id > 0) {
        params.push_back(std::to_string(before_id));
        recent += " AND id < $" + std::to_string(params.size());
    }
    params.push_back(std::to_string(address_scan_rows));
    recent += " ORDER BY id DESC LIMIT $" + std::to_string(params.size());
    int64_t lowest = 0;
    std::vector<std::string> sample;
    if (!console_db_run(
            db, recent, params,
            [&](const sql_row &row) {
                lowest = row.integer(0);
                sample.push_back(row.string(1));
                return true;
            },
            error)) {
        return false;
    }
    if (sample.empty()) {
        return true;
    }
    if (!read_page(db, store->postgres, filter, before_id, lowest, limit, part_lookup::tested, {},
                   out, more, error)) {
        return false;
    }
    if (*more || sample.size() < static_cast<size_t>(address_scan_rows)) {
        return true;
    }
    // On SQLite the rows above the trigram table's last batch that the newest rows leave are
    // tested too (address_search.h); the table is asked below them.
    int64_t indexed_below = lowest;
    if (!store->postgres) {
        std::string through;
        if (!query_value(db, address_search_through, {}, &through, error)) {
            return false;
        }
        indexed_below = std::min<int64_t>(lowest, strtoll(through.c_str(), nullptr, 10) + 1);
    }
    std::vector<console_registration> rest;
    if (indexed_below < lowest && !read_page(db, store->postgres, filter, lowest, indexed_below,
                                             limit - static_cast<int>(out->size()),
                                             part_lookup::tested, {}, &rest, more, error)) {
        return false;
    }
    out->insert(out->end(), rest.begin(), rest.end());
    if (*more) {
        return true;
    }
    const std::vector<std::string> trigrams = rare_trigrams(filter.email_part, sample);
    rest.clear();
    if (!read_page(db, store->postgres, filter, indexed_below, 0,
                   limit - static_cast<int>(out->size()),
                   trigrams.empty() ? part_lookup::whole_part : part_lookup::trigrams, trigrams,
                   &rest, more, error)) {
        return false;
    }
    out->insert(out->end(), rest.begin(), rest.end());
    return true;
}

// Fills folded_waiting of each row that is not itself a waiting row: the waiting rows of its
// digest and sealing date after the last other row before it, within the window. One query for
// the page, so that PostgreSQL is not asked once per row.
bool find_folded_waiting(console_db *db, bool postgres, std::vector<console_registration> *rows,
                         std::string *error) {
    std::vector<sql_param> params;
    std::string ids;
    for (const console_registration &r : *rows) {
        if (r.verdict != -3 && r.hardware_digest.has_value() && r.sealing_date.has_value()) {
            params.push_back(std::to_string(r.id));
            ids += (ids.empty() ? "$" : ", $") + std::to_string(params.size());
        }
    }
    if (params.empty()) {
        return true;
    }
    const std::string sql =
        "SELECT r.id, w.id FROM registrations r JOIN registrations w ON w.hardware_digest ="
        " r.hardware_digest AND w.sealing_date = r.sealing_date AND w.verdict = -3 AND w.id < r.id"
        " AND " +
        fold_window_end(postgres, "w") + " >= r.received_utc WHERE r.id IN (" + ids +
        ") AND NOT EXISTS (SELECT 1 FROM registrations p WHERE p.hardware_digest ="
        " r.hardware_digest AND p.sealing_date = r.sealing_date AND p.verdict <> -3 AND p.id >"
        " w.id AND p.id < r.id) ORDER BY w.id";
    return console_db_run(
        db, sql, params,
        [&](const sql_row &row) {
            const int64_t id = row.integer(0);
            const auto r = std::find_if(rows->begin(), rows->end(),
                                        [&](const console_registration &c) { return c.id == id; });
            if (r != rows->end()) {
                r->folded_waiting.push_back(row.integer(1));
            }
            return true;
        },
        error);
}

} // namespace

bool console_list_registrations(console_store *store, const console_filter &filter,
                                int64_t before_id, int limit,
                                std::vector<console_registration> *out, bool *more,
                                std::string *error) {
    out->clear();
    *more = false;
    lease db(store, false, error);
    return db && list_registrations(store, db.get(), filter, before_id, limit, out, more, error) &&
           (!filter.fold_waiting || find_folded_waiting(db.get(), store->postgres, out, error));
}

bool console_each_registration(console_store *store, const console_filter &filter,
                               const std::function<bool(const console_registration &)> &on_row,
                               std::string *error, int batch_rows) {
    std::string top;
    {
        lease db(store, false, error);
        if (!db || !query_value(db.get(), "SELECT max(id) FROM registrations", {}, &top, error)) {
            return false;
        }
    }
    // Each batch is read whole, and its transaction ended, before any row goes to on_row:
    // however slowly on_row takes them, no snapshot is held between batches.
    int64_t below = top.empty() ? 0 : std::stoll(top) + 1;
    std::vector<console_registration> batch;
    while (below > 0) {
        std::vector<sql_param> params;
        std::string sql = std::string("SELECT ") + registration_columns + " FROM registrations" +
                          filter_clause(store->postgres, filter, &params);
        params.push_back(std::to_string(below));
        sql += " AND id < $" + std::to_string(params.size());
        params.push_back(std::to_string(std::max(batch_rows, 1)));
        sql += " ORDER BY id DESC LIMIT $" + std::to_string(params.size());
        batch.clear();
        {
            lease db(store, false, error);
            if (!db || !console_db_run(
                           db.get(), sql, params,
                           [&](const sql_row &row) {
                               batch.push_back(registration_of(row));
                               return true;
                           },
                           error)) {
                return false;
            }
        }
        for (const console_registration &r : batch) {
            if (!on_row(r)) {
                return true;
            }
        }
        if (batch.size() < static_cast<size_t>(std::max(batch_rows, 1))) {
            break;
        }
        below = batch.back().id;
    }
    return true;
}

bool console_shrink_log(console_store *store, bool *shrunk, std::string *error) {
    *shrunk = store->postgres; // PostgreSQL keeps no such log of the console's to shrink
    if (store->postgres) {
        return true;
    }
    // A connection of its own: the checkpoint waits for the writers of the moment, and the
    // console's writing connection serves every page's session meanwhile.
    // A reader of an older snapshot keeps the log from being emptied: a few tries, apart.
    console_db *db = console_db_open(store->target.c_str(), console_read_write, error);
    bool ok = db != nullptr;
    for (int attempt = 0; ok && !*shrunk && attempt < 5; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        ok = console_db_run(
            db, "PRAGMA wal_checkpoint(TRUNCATE)", {},
            [&](const sql_row &row) {
                *shrunk = row.integer(0) == 0; // not busy: the log was emptied
                return false;
            },
            error);
    }
    console_db_close(db);
    return ok;
}

bool console_read_registration(console_store *store, int64_t id, console_registration *out,
                               bool *found, std::string *error) {
    *found = false;
    lease db(store, false, error);
    return db &&
           console_db_run(
               db.get(),
               std::string("SELECT ") + registration_columns + " FROM registrations WHERE id = $1",
               {std::to_string(id)},
               [&](const sql_row &row) {
                   *out = registration_of(row);
                   *found = true;
                   return false;
               },
               error);
}

bool console_read_registrations(console_store *store, const std::vector<int64_t> &ids,
                                std::vector<console_registration> *out, std::string *error) {
    out->clear();
    if (ids.empty()) {
        return true;
    }
    std::vector<sql_param> params;
    std::string list;
    for (const int64_t id : ids) {
        params.push_back(std::to_string(id));
        list += (list.empty() ? "$" : ", $") + std::to_string(params.size());
    }
    lease db(store, false, error);
    return db && console_db_run(
                     db.get(),
                     std::string("SELECT ") + registration_columns +
                         " FROM registrations WHERE id IN (" + list + ")",
                     params,
                     [&](const sql_row &row) {
                         out->push_back(registration_of(row));
                         return true;
                     },
                     error);
}

bool console_read_machine(console_store *store, std::string_view digest, int limit,
                          console_machine *out, std::string *error) {
    out->own.clear();
    out->others.clear();
    lease db(store, false, error);
    const std::string select =
        std::string("SELECT ") + registration_columns + " FROM registrations WHERE ";
    if (!db || !console_db_run(
                   db.get(), select + "hardware_digest = $1 ORDER BY id DESC LIMIT $2",
                   {std::string(digest), std::to_string(limit)},
                   [&](const sql_row &row) {
                       out->own.push_back(registration_of(row));
                       return true;
                   },
                   error)) {
        return false;
    }
    // The identifying values of every record under this digest, placeholders left out.
    std::vector<std::string> clauses;
    std::vector<sql_param> params{std::string(digest)};
    for (const size_t field : console_identifying_fields) {
        std::vector<std::string> values;
        for (const console_registration &r : out->own) {
            stored_request fields;
            if (r.request_record.has_value() && split_stored_request(*r.request_record, &fields) &&
                !is_placeholder_identifier(fields[field]) &&
                std::find(values.begin(), values.end(), fields[field]) == values.end()) {
                values.emplace_back(fields[field]);
            }
        }
        for (const std::string &v : values) {
            params.push_back(v);
            clauses.push_back(std::string(identifier_column_of(field)) + " = $" +
                              std::to_string(params.size()));
        }
    }
    if (clauses.empty()) {
        return true;
    }
    // One indexed lookup for each value, joined by UNION; the others are newest first. Each
    // branch reads its rows whole, so that no plan walks the table by id to meet them.
    std::string sql;
    for (size_t i = 0; i < clauses.size(); ++i) {
        sql += std::string(i > 0 ? " UNION " : "") + select + "hardware_digest <> $1 AND " +
               clauses[i];
    }
    params.push_back(std::to_string(limit));
    sql += " ORDER BY id DESC LIMIT $" + std::to_string(params.size());
    return console_db_run(
        db.get(), sql, params,
        [&](const sql_row &row) {
            out->others.push_back(registration_of(row));
            return true;
        },
        error);
}

bool console_erase_email(console_store *store, std::string_view address, const console_event &who,
                         int64_t *rows, std::string *error) {
    *rows = 0;
    lease db(store, true, error);
    if (!db || !begin_writing(db.get(), error)) {
        return false;
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> found;
    const std::string lowered = lower_ascii(address);
    if (!console_db_run(
            db.get(), "SELECT id, marketing_record FROM registrations WHERE lower(email) = $1",
            {lowered},
            [&](const sql_row &row) {
                found.emplace_back(row.string(0), optional_text(row, 1));
                return true;
            },
            error)) {
        return false;
    }
    // The erased rows' days are counted again without their domain.
    if (!found.empty() &&
        !console_db_run(db.get(),
                        "INSERT INTO late_days (day) SELECT DISTINCT substr(received_utc, 1, 10)"
                        " FROM registrations WHERE lower(email) = $1 AND"
                        " length(received_utc) >= 10",
                        {lowered}, {}, error)) {
        return false;
    }
    for (const auto &[id, marketing] : found) {
        std::optional<std::string> blanked = marketing;
        stored_marketing fields;
        if (marketing.has_value() && split_stored_marketing(*marketing, &fields)) {
            blanked = "##" + std::string(fields[2]) + "#";
        } else if (marketing.has_value()) {
            blanked = ""; // a record of another shape cannot keep anything safely
        }
        if (!console_db_run(db.get(),
                            "UPDATE registrations SET email = '', marketing_record = $2"
                            " WHERE id = $1",
                            {id, blanked}, {}, error)) {
            return false;
        }
    }
    if (!erase_request_addresses(db.get(), lowered, error)) {
        return false;
    }
    console_event event = who;
    event.kind = "erasure";
    event.detail = "erased an address from " + std::to_string(found.size()) + " rows";
    if (!console_db_run(
            db.get(),
            "INSERT INTO console_events (at_utc, kind, account, client_address,"
            " detail) VALUES ($1, $2, $3, $4, $5)",
            {event.at_utc, event.kind, event.account, event.client_address, event.detail}, {},
            error) ||
        !console_db_exec(db.get(), "COMMIT", error)) {
        return false;
    }
    *rows = static_cast<int64_t>(found.size());
    return true;
}

bool console_with_connection(console_store *store, bool writing,
                             const std::function<bool(console_db *db, std::string *error)> &work,
                             std::string *error) {
    lease db(store, writing, error);
    return db && work(db.get(), error);
}

bool console_each_identity(console_store *store, int64_t after_id,
                           const std::function<bool(const console_identity_row &)> &on_row,
                           std::string *error) {
    // The record is split here rather than in SQL: SQLite's expression for a field behind
    // several "&" repeats the record's text for each, and costs seconds on a large table.
    lease db(store, false, error);
    console_identity_row r;
    return db &&
           console_db_run(
               db.get(),
               "SELECT id, received_utc, hardware_digest, request_record FROM registrations"
               " WHERE id > $1 AND request_record IS NOT NULL AND hardware_digest IS NOT"
               " NULL ORDER BY id",
               {std::to_string(after_id)},
               [&](const sql_row &row) {
                   r.id = row.integer(0);
                   r.received_utc = row.string(1);
                   r.digest = row.string(2);
                   r.identifiers.resize(identifying_field_count);
                   stored_request fields;
                   const bool split = split_stored_request(row.text(3), &fields);
                   for (size_t i = 0; i < identifying_field_count; ++i) {
                       r.identifiers[i].assign(split ? fields[console_identifying_fields[i]] : "");
                   }
                   return on_row(r);
               },
               error);
}
