// The SQLite store: one file, in WAL mode with synchronous=FULL, so that a committed row
// survives a power loss and readers never block the writer. A file takes one writing
// transaction at a time, each synced to disk (a few milliseconds), so one connection serves
// all of the service's threads and commits their requests in groups. Writers take the file's
// write lock at the start of each transaction (BEGIN IMMEDIATE) and wait for it (another
// process holding it) up to busy_timeout_ms.
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "store_backend.h"

namespace {

constexpr int busy_timeout_ms = 5000;

constexpr const char *schema =
    "CREATE TABLE IF NOT EXISTS registrations ("
    " id INTEGER PRIMARY KEY,"
    " received_utc TEXT NOT NULL,"
    " client_address TEXT NOT NULL,"
    " verdict INTEGER NOT NULL,"
    " reason TEXT,"
    " sealing_date TEXT,"
    " email TEXT,"
    " hardware_digest TEXT,"
    " request_record TEXT,"
    " marketing_record TEXT,"
    " content_digest BLOB,"
    " replay_of INTEGER REFERENCES registrations(id),"
    " " KV_SOURCE_COLUMN ","
    " " KV_MISSING_UNITS_COLUMN ");"
    "CREATE UNIQUE INDEX IF NOT EXISTS registrations_content"
    " ON registrations(content_digest)"
    " WHERE content_digest IS NOT NULL;"
    "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);";

// The content row, or nothing when the same content is stored already (the unique index).
constexpr const char *insert_content =
    "INSERT INTO registrations (received_utc, client_address, verdict, reason, sealing_date,"
    " email, hardware_digest, request_record, marketing_record, content_digest)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"
    " ON CONFLICT (content_digest) WHERE content_digest IS NOT NULL DO NOTHING RETURNING id";
constexpr const char *insert_plain =
    "INSERT INTO registrations (received_utc, client_address, verdict, reason, sealing_date,"
    " replay_of) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// One request waiting for its rows to be committed.
struct write_job {
    const registration_judgement *judgement;
    time_t received;
    const char *client_address;
    int verdict;
    std::string error;
    bool done;
};

// The connection, shared by every thread of the service (see sqlite_store).
struct sqlite_connection {
    sqlite3 *db = nullptr;
    std::mutex lock;
    std::condition_variable finished;
    std::vector<write_job *> queue;
    bool busy = false; // a thread is using db
};

void set_error(sqlite3 *db, std::string *error) {
    *error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
}

bool exec(sqlite3 *db, const char *sql, std::string *error) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        set_error(db, error);
        return false;
    }
    return true;
}

// Ends a failed transaction, keeping the error that made it fail.
void roll_back(sqlite3 *db) {
    if (sqlite3_get_autocommit(db) == 0) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

bool bind_text(sqlite3_stmt *stmt, int index, const char *text) {
    return (text != nullptr ? sqlite3_bind_text(stmt, index, text, -1, SQLITE_TRANSIENT)
                            : sqlite3_bind_null(stmt, index)) == SQLITE_OK;
}

bool bind_string(sqlite3_stmt *stmt, int index, const std::string &text) {
    return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK;
}

// Creates or migrates the schema in one transaction and records its version.
bool migrate(sqlite3 *db, std::string *error) {
    if (!exec(db, "BEGIN IMMEDIATE", error)) {
        return false;
    }
    sqlite3_stmt *stmt = nullptr;
    bool existed = false;
    bool ok = sqlite3_prepare_v2(db,
                                 "SELECT count(*) FROM sqlite_master"
                                 " WHERE type = 'table' AND name = 'registrations'",
                                 -1, &stmt, nullptr) == SQLITE_OK &&
              sqlite3_step(stmt) == SQLITE_ROW;
    existed = ok && sqlite3_column_int(stmt, 0) == 1;
    sqlite3_finalize(stmt);
    stmt = nullptr;
    if (!ok) {
        set_error(db, error);
    }
    ok = ok && exec(db, schema, error);
    int version = 0;
    if (ok &&
        sqlite3_prepare_v2(db, "SELECT max(version) FROM schema_version", -1, &stmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        version = sqlite3_column_int(stmt, 0);
    } else if (ok) {
        set_error(db, error);
        ok = false;
    }
    sqlite3_finalize(stmt);
    if (ok && version > store_schema_version) {
        *error = "the database has schema version " + std::to_string(version) +
                 ", newer than this service's " + std::to_string(store_schema_version);
        ok = false;
    }
    if (ok && version < store_schema_version) {
        // A new database was made at this version above. An older one (without a version: the
        // first, 1) takes each step after its version.
        for (const schema_step &step : schema_steps) {
            ok = ok &&
                 (!existed || step.version <= std::max(version, 1) || exec(db, step.sql, error));
        }
        const std::string record =
            "DELETE FROM schema_version; INSERT INTO schema_version VALUES (" +
            std::to_string(store_schema_version) + ")";
        ok = ok && exec(db, record.c_str(), error);
    }
    ok = ok && exec(db, "COMMIT", error);
    if (!ok) {
        roll_back(db);
    }
    return ok;
}

// Writes a trial row and rolls it back: proves that the file, its directory (for the
// write-ahead log) and the lock can be written now.
bool try_write(sqlite3 *db, std::string *error) {
    const bool ok = exec(db, "BEGIN IMMEDIATE", error) &&
                    exec(db,
                         "INSERT INTO registrations (received_utc, client_address, verdict)"
                         " VALUES ('', '', 0)",
                         error);
    roll_back(db);
    return ok;
}

void *sqlite_open(const char *target, store_purpose purpose, std::string *error) {
    sqlite3 *db = nullptr;
    const int flags = purpose != store_for_listing ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                                   : SQLITE_OPEN_READONLY;
    if (sqlite3_open_v2(target, &db, flags, nullptr) != SQLITE_OK) {
        set_error(db, error);
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, busy_timeout_ms);
    bool ok = true;
    if (purpose != store_for_listing) {
        if (sqlite3_db_readonly(db, "main") == 1) {
            *error = sqlite3_errstr(SQLITE_READONLY);
            ok = false;
        }
        // WAL keeps committed rows through a crash of the process; synchronous=FULL syncs the
        // log at every commit, which keeps them through a power loss too.
        sqlite3_stmt *stmt = nullptr;
        if (ok &&
            (sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &stmt, nullptr) != SQLITE_OK ||
             sqlite3_step(stmt) != SQLITE_ROW)) {
            set_error(db, error);
            ok = false;
        } else if (ok) {
            const auto *mode = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
            if (mode == nullptr || strcmp(mode, "wal") != 0) {
                *error = std::string("the file stays in journal mode ") +
                         (mode != nullptr ? mode : "unknown") + ", not WAL";
                ok = false;
            }
        }
        sqlite3_finalize(stmt);
        ok = ok && exec(db, "PRAGMA synchronous=FULL", error);
    }
    if (purpose == store_for_starting) {
        ok = ok && migrate(db, error) && try_write(db, error);
    }
    if (!ok) {
        sqlite3_close(db);
        return nullptr;
    }
    auto *c = new sqlite_connection;
    c->db = db;
    return c;
}

void sqlite_close(void *connection) {
    auto *c = static_cast<sqlite_connection *>(connection);
    sqlite3_close(c->db);
    delete c;
}

// The first row that holds this content: its id and verdict.
bool find_first_row(sqlite3 *db, const uint8_t digest[32], sqlite3_int64 *id, int *verdict) {
    sqlite3_stmt *stmt = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(db, "SELECT id, verdict FROM registrations WHERE content_digest = ?1",
                           -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_bind_blob(stmt, 1, digest, 32, SQLITE_STATIC) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        *id = sqlite3_column_int64(stmt, 0);
        *verdict = sqlite3_column_int(stmt, 1);
        found = true;
    }
    sqlite3_finalize(stmt);
    return found;
}

// Writes the rows of one request inside the open transaction; its verdict, or 0 with *error.
int store_one(sqlite3 *db, const registration_judgement &judgement, time_t received,
              const char *client_address, std::string *error) {
    char when[21];
    format_received_time(received, when);
    char date[11];
    format_utc_date(judgement.sealing_date, date);
    const char *sealing_date = judgement.records_valid ? date : nullptr;

    int verdict = judgement.verdict;
    bool replay = false;
    sqlite3_int64 first_id = 0;
    bool ok = true;
    sqlite3_stmt *stmt = nullptr;
    if (judgement.records_valid) {
        ok = sqlite3_prepare_v2(db, insert_content, -1, &stmt, nullptr) == SQLITE_OK &&
             bind_text(stmt, 1, when) && bind_text(stmt, 2, client_address) &&
             sqlite3_bind_int(stmt, 3, verdict) == SQLITE_OK &&
             bind_text(stmt, 4, judgement.reason) && bind_text(stmt, 5, sealing_date) &&
             bind_string(stmt, 6, judgement.email) &&
             bind_string(stmt, 7, judgement.hardware_digest) &&
             bind_string(stmt, 8, judgement.request_utf8) &&
             bind_string(stmt, 9, judgement.marketing_utf8) &&
             sqlite3_bind_blob(stmt, 10, judgement.content_digest, 32, SQLITE_TRANSIENT) ==
                 SQLITE_OK;
        const int step = ok ? sqlite3_step(stmt) : SQLITE_ERROR;
        if (step == SQLITE_DONE) {
            // No row returned: the content is stored already, so this is a replay.
            replay = find_first_row(db, judgement.content_digest, &first_id, &verdict);
            ok = replay;
        } else {
            ok = step == SQLITE_ROW && sqlite3_step(stmt) == SQLITE_DONE;
        }
        if (!ok) {
            set_error(db, error);
        }
        sqlite3_finalize(stmt);
        stmt = nullptr;
    }
    if (ok && (!judgement.records_valid || replay)) {
        ok = sqlite3_prepare_v2(db, insert_plain, -1, &stmt, nullptr) == SQLITE_OK &&
             bind_text(stmt, 1, when) && bind_text(stmt, 2, client_address) &&
             sqlite3_bind_int(stmt, 3, verdict) == SQLITE_OK &&
             bind_text(stmt, 4, replay ? "replay" : judgement.reason) &&
             bind_text(stmt, 5, sealing_date) &&
             (replay ? sqlite3_bind_int64(stmt, 6, first_id) : sqlite3_bind_null(stmt, 6)) ==
                 SQLITE_OK &&
             sqlite3_step(stmt) == SQLITE_DONE;
        if (!ok) {
            set_error(db, error);
        }
        sqlite3_finalize(stmt);
    }
    return ok ? verdict : 0;
}

// Writes a batch of requests in one transaction, each under a savepoint of its own (a request
// whose rows fail is rolled back alone), and commits them with one sync of the log.
void write_batch(sqlite3 *db, const std::vector<write_job *> &batch) {
    std::string error;
    if (!exec(db, "BEGIN IMMEDIATE", &error)) {
        for (write_job *job : batch) {
            job->error = error;
        }
        return;
    }
    for (write_job *job : batch) {
        if (!exec(db, "SAVEPOINT request", &job->error)) {
            continue;
        }
        job->verdict =
            store_one(db, *job->judgement, job->received, job->client_address, &job->error);
        std::string ignored;
        if (job->verdict == 0) {
            exec(db, "ROLLBACK TO request", &ignored);
        }
        exec(db, "RELEASE request", &ignored);
    }
    if (!exec(db, "COMMIT", &error)) {
        roll_back(db);
        for (write_job *job : batch) {
            job->verdict = 0;
            job->error = error;
        }
    }
}

// Group commit: the thread that finds the connection free writes every request queued by then
// (its own among them) in one transaction, while requests arriving meanwhile queue for the
// next one. Each caller returns once the transaction holding its rows has committed.
int sqlite_store(void *connection, const registration_judgement &judgement, time_t received,
                 const char *client_address, std::string *error) {
    auto *c = static_cast<sqlite_connection *>(connection);
    write_job own{&judgement, received, client_address, 0, {}, false};
    std::unique_lock<std::mutex> hold(c->lock);
    c->queue.push_back(&own);
    while (!own.done) {
        if (c->busy) {
            c->finished.wait(hold);
            continue;
        }
        c->busy = true;
        std::vector<write_job *> batch;
        batch.swap(c->queue);
        hold.unlock();
        write_batch(c->db, batch);
        hold.lock();
        c->busy = false;
        for (write_job *job : batch) {
            job->done = true;
        }
        c->finished.notify_all();
    }
    *error = own.error;
    return own.verdict;
}

// A whole batch in one transaction, once the connection is free (requests that callers of
// sqlite_store queued meanwhile go into the next one).
void sqlite_store_many(void *connection, store_request *requests, size_t n) {
    auto *c = static_cast<sqlite_connection *>(connection);
    std::vector<write_job> jobs;
    jobs.reserve(n);
    std::vector<write_job *> batch;
    for (size_t i = 0; i < n; ++i) {
        jobs.push_back({requests[i].judgement,
                        requests[i].received,
                        requests[i].client_address,
                        0,
                        {},
                        false});
        batch.push_back(&jobs.back());
    }
    std::unique_lock<std::mutex> hold(c->lock);
    c->finished.wait(hold, [&] { return !c->busy; });
    c->busy = true;
    hold.unlock();
    write_batch(c->db, batch);
    hold.lock();
    c->busy = false;
    c->finished.notify_all();
    hold.unlock();
    for (size_t i = 0; i < n; ++i) {
        requests[i].verdict = jobs[i].verdict;
        requests[i].error = std::move(jobs[i].error);
    }
}

bool sqlite_answers(void *connection, std::string *error) {
    auto *c = static_cast<sqlite_connection *>(connection);
    std::unique_lock<std::mutex> hold(c->lock);
    c->finished.wait(hold, [&] { return !c->busy; });
    c->busy = true;
    hold.unlock();
    sqlite3_stmt *stmt = nullptr;
    const bool ok = sqlite3_prepare_v2(c->db, "SELECT max(version) FROM schema_version", -1, &stmt,
                                       nullptr) == SQLITE_OK &&
                    sqlite3_step(stmt) == SQLITE_ROW;
    if (!ok) {
        set_error(c->db, error);
    }
    sqlite3_finalize(stmt);
    hold.lock();
    c->busy = false;
    c->finished.notify_all();
    return ok;
}

bool sqlite_list(void *connection, bool json, FILE *out, std::string *error) {
    sqlite3 *db = static_cast<sqlite_connection *>(connection)->db;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, listing_select, -1, &stmt, nullptr) != SQLITE_OK) {
        set_error(db, error);
        return false;
    }
    zk_str_builder_t *line = zk_str_builder_new();
    int step = SQLITE_ROW;
    while (line != nullptr && (step = sqlite3_step(stmt)) == SQLITE_ROW) {
        listing_cell cells[listing_column_count];
        for (int i = 0; i < listing_column_count; ++i) {
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
            cells[i] = {sqlite3_column_type(stmt, i) == SQLITE_NULL ? nullptr : text,
                        static_cast<size_t>(sqlite3_column_bytes(stmt, i))};
        }
        zk_str_builder_clear(line);
        format_listing_row(line, cells, json);
        fwrite(zk_str_builder_peek(line), 1, zk_str_builder_len(line), out);
    }
    const bool ok = line != nullptr && step == SQLITE_DONE;
    if (!ok) {
        line != nullptr ? set_error(db, error) : void(*error = "out of memory");
    }
    zk_str_builder_destroy(line);
    sqlite3_finalize(stmt);
    return ok;
}

} // namespace

bool sqlite_run_alone(void *connection, bool (*work)(sqlite3 *db, void *context), void *context) {
    auto *c = static_cast<sqlite_connection *>(connection);
    std::unique_lock<std::mutex> hold(c->lock);
    c->finished.wait(hold, [&] { return !c->busy; });
    c->busy = true;
    hold.unlock();
    const bool ok = work(c->db, context);
    hold.lock();
    c->busy = false;
    c->finished.notify_all();
    return ok;
}

const store_backend sqlite_store_backend = {sqlite_open,       sqlite_close,        sqlite_store,
                                            sqlite_answers,    sqlite_list,         true,
                                            sqlite_store_many, sqlite_store_offline};
