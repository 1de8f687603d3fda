// The SQLite store: one file, in WAL mode with synchronous=FULL, so that a committed row
// survives a power loss and readers never block the writer. A file takes one writing
// transaction at a time, each synced to disk (a few milliseconds), so one connection serves
// all of the service's threads and commits their requests in groups. Writers take the file's
// write lock at the start of each transaction (BEGIN IMMEDIATE) and wait for it (another
// process holding it) until the earliest deadline of the requests they write. The log's
// checkpoints run beside the writes, on a thread of their own (log_checkpointer).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "address_search.h"
#include "schema_steps.h"
#include "store_backend.h"

namespace {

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
    " replay_of INTEGER REFERENCES registrations(id));"
    "CREATE UNIQUE INDEX IF NOT EXISTS registrations_content"
    " ON registrations(content_digest)"
    " WHERE content_digest IS NOT NULL;"
    "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);"
    // One row, rewritten by each trial write (see trial_write).
    "CREATE TABLE IF NOT EXISTS store_probe (id INTEGER PRIMARY KEY CHECK (id = 1),"
    " written INTEGER NOT NULL);";

constexpr const char *insert_plain =
    "INSERT INTO registrations (received_utc, client_address, verdict, reason, sealing_date,"
    " replay_of, source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// The statements of the registration path, the health trial and the listing: each prepared at
// its first use on a connection and kept (SQLITE_PREPARE_PERSISTENT) until the connection
// closes, so that no request pays for SQLite's parser and code generator (nor for compiling
// the triggers that its insert fires) again.
enum statement_id {
    statement_insert_content,
    statement_insert_plain,
    statement_find_first,
    statement_probe,
    statement_begin,
    statement_commit,
    statement_savepoint,
    statement_roll_back_request,
    statement_release,
    statement_listing,
    statement_listing_newest,
    statement_search_through,
    statement_search_index,
    statement_search_advance,
    statement_count,
};
// The content row, or nothing when the same content is stored already (the unique index).
const std::string insert_content = content_insert_sql(false);

const char *const statement_text[statement_count] = {
    insert_content.c_str(),
    insert_plain,
    "SELECT id, verdict FROM registrations WHERE content_digest = ?1",
    "INSERT INTO store_probe (id, written) VALUES (1, ?1)"
    " ON CONFLICT (id) DO UPDATE SET written = excluded.written",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "SAVEPOINT request",
    "ROLLBACK TO request",
    "RELEASE request",
    listing_select(false).c_str(),
    listing_select(true).c_str(),
    address_search_through,
    address_search_index,
    address_search_advance,
};

// One request waiting for its rows to be committed: the caller's request as it came, and
// what became of it.
struct write_job {
    store_request request;
    const offline_part *offline; // null for an online request
    store_result result;
    bool done;
};

// Checkpoints of the write-ahead log, mostly on a thread and a connection of their own: copying
// the log's pages into the file and syncing both takes milliseconds, which SQLite would
// otherwise spend inside the commit that fills the log past its limit, with every writer
// waiting. A passive checkpoint takes no write lock, so commits go on meanwhile. But the log
// starts again from its beginning only at a write that finds it wholly copied, which a
// checkpoint running beside steady writes never leaves it: once a pass has copied all that
// was there when it began, the connection's writer copies the little written since, between two
// of its transactions (finish_checkpoint), and the log is begun again.
struct log_checkpointer {
    std::string target;
    std::mutex lock;
    std::condition_variable wake;
    bool due = false;
    bool finish_wanted = false; // a pass has copied the log up to the last few commits
    bool unavailable = false;   // no thread or no connection for it: the writer checkpoints all
    bool stopping = false;
    std::thread thread;
};

// The log's size, in pages, past which a commit asks for a checkpoint (SQLite's own default).
constexpr int checkpoint_pages = 1000;

void run_checkpoints(log_checkpointer *k) {
    sqlite3 *db = nullptr;
    // A read, so that the connection finds the file in WAL mode (it opens the log only then).
    if (sqlite3_open_v2(k->target.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
        fprintf(stderr,
                "kv-registration-service: warning: the store's log is checkpointed by its writer"
                " (%s): %s\n",
                k->target.c_str(), db != nullptr ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        const std::lock_guard<std::mutex> hold(k->lock);
        k->unavailable = true;
        k->finish_wanted = true;
        return;
    }
    bool failing = false;
    std::unique_lock<std::mutex> hold(k->lock);
    for (;;) {
        k->wake.wait(hold, [&] { return k->due || k->stopping; });
        if (k->stopping) {
            break;
        }
        k->due = false;
        hold.unlock();
        int pages = 0;
        int copied = 0;
        const int rc =
            sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &pages, &copied);
        // Busy: another checkpoint is under way (the writer's, or another process's).
        if (rc != SQLITE_OK && rc != SQLITE_BUSY && !failing) {
            fprintf(stderr, "kv-registration-service: warning: checkpoint of the store's log: %s\n",
                    sqlite3_errmsg(db));
        }
        failing = rc != SQLITE_OK && rc != SQLITE_BUSY;
        hold.lock();
        // Not when a reader kept some pages from being copied: the log cannot begin again
        // until it ends.
        k->finish_wanted = rc == SQLITE_OK && pages > 0 && copied == pages;
    }
    hold.unlock();
    sqlite3_close(db);
}

// SQLite's hook after each commit of the connection: pages is the log's size.
int ask_for_checkpoint(void *checkpointer, sqlite3 *, const char *, int pages) {
    auto *k = static_cast<log_checkpointer *>(checkpointer);
    if (pages < checkpoint_pages) {
        return SQLITE_OK;
    }
    const std::lock_guard<std::mutex> hold(k->lock);
    if (!k->unavailable && !k->thread.joinable()) {
        try {
            k->thread = std::thread(run_checkpoints, k);
        } catch (const std::system_error &) { // no thread now: no exception into SQLite
            k->unavailable = true;
        }
    }
    if (k->unavailable) {
        k->finish_wanted = true;
    } else {
        k->due = true;
        k->wake.notify_one();
    }
    return SQLITE_OK;
}

// Between two transactions of the connection's writer: copies what the last pass left, if it
// asked for that, so that the next transaction begins the log again (or all of the log, as
// SQLite would, when the thread has no connection).
void finish_checkpoint(log_checkpointer *k, sqlite3 *db) {
    {
        const std::lock_guard<std::mutex> hold(k->lock);
        if (!k->finish_wanted) {
            return;
        }
        k->finish_wanted = false;
    }
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

void stop_checkpoints(log_checkpointer *k) {
    {
        const std::lock_guard<std::mutex> hold(k->lock);
        k->stopping = true;
        k->wake.notify_one();
    }
    if (k->thread.joinable()) {
        k->thread.join();
    }
}

// The connection, shared by every thread of the service (see sqlite_store).
struct sqlite_connection {
    sqlite3 *db = nullptr;
    std::mutex lock;
    std::condition_variable finished;
    std::vector<write_job *> queue;
    bool busy = false;            // a thread is using db
    log_checkpointer checkpoints; // the log's, for a connection that writes
    store_deadline lock_deadline; // how long the thread using db waits for the file's lock
    sqlite3_stmt *prepared[statement_count] = {}; // used only by the thread using db
};

// The connection's statement id, prepared now if it is not yet; null with the error in db.
sqlite3_stmt *statement(sqlite_connection *c, statement_id id) {
    if (c->prepared[id] == nullptr &&
        sqlite3_prepare_v3(c->db, statement_text[id], -1, SQLITE_PREPARE_PERSISTENT,
                           &c->prepared[id], nullptr) != SQLITE_OK) {
        sqlite3_finalize(c->prepared[id]);
        c->prepared[id] = nullptr;
    }
    return c->prepared[id];
}

// A kept statement in use: reset and its values unbound when the scope ends, so that it holds
// no read transaction and no caller's text.
class statement_use {
  public:
    statement_use(sqlite_connection *c, statement_id id) : stmt_(statement(c, id)) {}
    statement_use(const statement_use &) = delete;
    statement_use &operator=(const statement_use &) = delete;
    ~statement_use() {
        if (stmt_ != nullptr) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    sqlite3_stmt *get() const {
        return stmt_;
    }

  private:
    sqlite3_stmt *stmt_;
};

void finalize_statements(sqlite_connection *c) {
    for (sqlite3_stmt *&stmt : c->prepared) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
    }
}

// SQLite's busy handler: waits for the file's lock in short steps until the deadline of the
// connection's current use.
int wait_for_lock(void *connection, int attempt) {
    const auto *c = static_cast<const sqlite_connection *>(connection);
    const auto left = c->lock_deadline - store_clock::now();
    if (left <= store_clock::duration::zero()) {
        return 0;
    }
    const std::chrono::milliseconds step(std::min(attempt + 1, 20));
    std::this_thread::sleep_for(std::min<store_clock::duration>(step, left));
    return 1;
}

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

// Runs a kept statement without parameters or rows.
bool run_kept(sqlite_connection *c, statement_id id, std::string *error) {
    const statement_use use(c, id);
    if (use.get() == nullptr || sqlite3_step(use.get()) != SQLITE_DONE) {
        set_error(c->db, error);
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

// Values are bound without a copy: every statement is reset and unbound (statement_use) before
// the text it was given goes out of scope.
bool bind_text(sqlite3_stmt *stmt, int index, const char *text) {
    return (text != nullptr ? sqlite3_bind_text(stmt, index, text, -1, SQLITE_STATIC)
                            : sqlite3_bind_null(stmt, index)) == SQLITE_OK;
}

bool bind_string(sqlite3_stmt *stmt, int index, const std::string &text) {
    return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_STATIC) == SQLITE_OK;
}

bool bind_view(sqlite3_stmt *stmt, int index, const std::optional<std::string_view> &text) {
    return (text.has_value() ? sqlite3_bind_text(stmt, index, text->data(),
                                                 static_cast<int>(text->size()), SQLITE_STATIC)
                             : sqlite3_bind_null(stmt, index)) == SQLITE_OK;
}

// sqlite_request_field_function(record, place): the value that the service writes into the
// identifier column of that place (schema_steps.h), for version 5's filling of the rows.
void request_field(sqlite3_context *context, int, sqlite3_value **arguments) {
    const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(arguments[0]));
    const auto place = static_cast<size_t>(sqlite3_value_int(arguments[1]));
    const auto *column = std::find_if(std::begin(identifier_columns), std::end(identifier_columns),
                                      [&](const identifier_column &c) { return c.place == place; });
    std::optional<std::string_view> value;
    if (text != nullptr && column != std::end(identifier_columns)) {
        value = identifiers_of(std::string_view(
            text,
            static_cast<size_t>(sqlite3_value_bytes(
                arguments[0]))))[static_cast<size_t>(column - std::begin(identifier_columns))];
    }
    value.has_value() ? sqlite3_result_text(context, value->data(), static_cast<int>(value->size()),
                                            SQLITE_TRANSIENT)
                      : sqlite3_result_null(context);
}

// Creates or migrates the schema in one transaction and records its version.
bool migrate(sqlite3 *db, std::string *error) {
    if (sqlite3_create_function(db, sqlite_request_field_function, 2,
                                SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, request_field, nullptr,
                                nullptr) != SQLITE_OK) {
        set_error(db, error);
        return false;
    }
    if (!exec(db, "BEGIN IMMEDIATE", error)) {
        return false;
    }
    bool ok = exec(db, schema, error);
    sqlite3_stmt *stmt = nullptr;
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
        // The tables above are version 1's (a database without a version has them already).
        for (const schema_step &step : schema_steps) {
            ok = ok &&
                 (step.version <= std::max(version, 1) || exec(db, step.sql(false).c_str(), error));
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

// A committed write of the one-row table: proves that the file, its directory (for the
// write-ahead log), the lock and the disk take a commit now. A transaction rolled back would
// prove less: SQLite may write nothing of it to the file.
bool trial_write(sqlite_connection *c, std::string *error) {
    const statement_use use(c, statement_probe);
    sqlite3_stmt *stmt = use.get();
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const bool ok =
        stmt != nullptr &&
        sqlite3_bind_int64(stmt, 1,
                           std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) ==
            SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_DONE;
    if (!ok) {
        set_error(c->db, error);
    }
    return ok;
}

// Switches the file to WAL. The switch needs the file to itself for a moment, and SQLite
// does not always wait on the busy handler for that (instances started together on a new
// file meet each other here), so a busy answer is tried again until the deadline.
bool switch_to_wal(sqlite3 *db, store_deadline deadline, std::string *error) {
    for (int attempt = 0;; ++attempt) {
        sqlite3_stmt *stmt = nullptr;
        int rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &stmt, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(stmt);
        }
        if (rc == SQLITE_ROW) {
            const auto *mode = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
            const bool wal = mode != nullptr && strcmp(mode, "wal") == 0;
            if (!wal) {
                *error = std::string("the file stays in journal mode ") +
                         (mode != nullptr ? mode : "unknown") + ", not WAL";
            }
            sqlite3_finalize(stmt);
            return wal;
        }
        set_error(db, error);
        sqlite3_finalize(stmt);
        const int primary = rc & 0xFF;
        if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) ||
            store_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(attempt + 1, 20)));
    }
}

// The store holds addresses and names, so it is its owner's alone: a file that is not there yet
// is made 0600 before SQLite opens it (SQLite gives its -wal and -shm files the database
// file's mode), and one that group or others may read is named at the start.
void make_private_file(const char *target, store_purpose purpose) {
    if (purpose == store_for_listing) {
        return;
    }
    const int fd = open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd); // an empty file is an empty database to SQLite
        return;
    }
    if (purpose != store_for_starting) {
        return;
    }
    for (const char *suffix : {"", "-wal", "-shm"}) {
        const std::string path = std::string(target) + suffix;
        struct stat info {};
        if (stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
            fprintf(stderr,
                    "kv-registration-service: warning: store file %s can be read by group or"
                    " others (chmod 600 it)\n",
                    path.c_str());
        }
    }
}

void sqlite_close(void *connection) {
    auto *c = static_cast<sqlite_connection *>(connection);
    // Before the connection closes: the last one to close checkpoints the log itself.
    stop_checkpoints(&c->checkpoints);
    finalize_statements(c);
    sqlite3_close(c->db);
    delete c;
}

void *sqlite_open(const char *target, store_purpose purpose, std::chrono::milliseconds timeout,
                  std::string *error) {
    make_private_file(target, purpose);
    sqlite3 *db = nullptr;
    const int flags = purpose != store_for_listing ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                                   : SQLITE_OPEN_READONLY;
    if (sqlite3_open_v2(target, &db, flags, nullptr) != SQLITE_OK) {
        set_error(db, error);
        sqlite3_close(db);
        return nullptr;
    }
    auto *c = new sqlite_connection;
    c->db = db;
    c->lock_deadline = store_clock::now() + timeout;
    sqlite3_busy_handler(db, wait_for_lock, c);
    bool ok = true;
    if (purpose != store_for_listing) {
        if (sqlite3_db_readonly(db, "main") == 1) {
            *error = sqlite3_errstr(SQLITE_READONLY);
            ok = false;
        }
        // WAL keeps committed rows through a crash of the process; synchronous=FULL syncs the
        // log at every commit, which keeps them through a power loss too.
        ok = ok && switch_to_wal(db, c->lock_deadline, error) &&
             exec(db, "PRAGMA synchronous=FULL", error);
        c->checkpoints.target = target;
        sqlite3_wal_hook(db, ask_for_checkpoint, &c->checkpoints);
    }
    if (purpose == store_for_starting) {
        ok = ok && migrate(db, error) && trial_write(c, error);
    }
    if (!ok) {
        sqlite_close(c);
        return nullptr;
    }
    return c;
}

// The first row that holds this content: its id and verdict.
bool find_first_row(sqlite_connection *c, const uint8_t digest[32], sqlite3_int64 *id,
                    int *verdict) {
    const statement_use use(c, statement_find_first);
    sqlite3_stmt *stmt = use.get();
    if (stmt != nullptr && sqlite3_bind_blob(stmt, 1, digest, 32, SQLITE_STATIC) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        *id = sqlite3_column_int64(stmt, 0);
        *verdict = sqlite3_column_int(stmt, 1);
        return true;
    }
    return false;
}

// Writes the rows of one request inside the open transaction; its verdict, or 0 with *error.
// An offline request's row ids go to its offline part.
int store_one(sqlite_connection *c, const write_job &job, std::string *error) {
    sqlite3 *db = c->db;
    const registration_judgement &judgement = *job.request.judgement;
    const char *client_address = job.offline != nullptr ? "" : job.request.client_address;
    const char *source = job.offline != nullptr ? "offline" : "online";
    const long missing_units = job.offline != nullptr ? job.offline->missing_units : -1;
    stored_row row;
    char when[utc_stamp_chars + 1];
    format_utc_stamp(job.request.received, when);
    char date[utc_date_chars + 1];
    format_utc_date(judgement.sealing_date, date);
    const char *sealing_date = judgement.records_valid ? date : nullptr;

    int verdict = judgement.verdict;
    bool replay = false;
    sqlite3_int64 first_id = 0;
    bool ok = true;
    if (judgement.records_valid) {
        const statement_use use(c, statement_insert_content);
        sqlite3_stmt *stmt = use.get();
        ok =
            stmt != nullptr && bind_text(stmt, 1, when) && bind_text(stmt, 2, client_address) &&
            sqlite3_bind_int(stmt, 3, verdict) == SQLITE_OK &&
            bind_text(stmt, 4, judgement.reason) && bind_text(stmt, 5, sealing_date) &&
            bind_string(stmt, 6, judgement.email) &&
            bind_string(stmt, 7, judgement.hardware_digest) &&
            bind_string(stmt, 8, judgement.request_utf8) &&
            bind_string(stmt, 9, judgement.marketing_utf8) &&
            sqlite3_bind_blob(stmt, 10, judgement.content_digest, 32, SQLITE_STATIC) == SQLITE_OK &&
            bind_text(stmt, 11, source) &&
            (missing_units < 0 ? sqlite3_bind_null(stmt, 12)
                               : sqlite3_bind_int64(stmt, 12, missing_units)) == SQLITE_OK;
        const stored_identifiers identifiers = identifiers_of(judgement.request_utf8);
        for (size_t i = 0; ok && i < identifier_column_count; ++i) {
            ok = bind_view(stmt, 13 + static_cast<int>(i), identifiers[i]);
        }
        const int step = ok ? sqlite3_step(stmt) : SQLITE_ERROR;
        if (step == SQLITE_DONE) {
            // No row returned: the content is stored already, so this is a replay.
            replay = find_first_row(c, judgement.content_digest, &first_id, &verdict);
            ok = replay;
        } else {
            row.id = step == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
            ok = step == SQLITE_ROW && sqlite3_step(stmt) == SQLITE_DONE;
        }
        if (!ok) {
            set_error(db, error);
        }
    }
    if (ok && (!judgement.records_valid || replay)) {
        const statement_use use(c, statement_insert_plain);
        sqlite3_stmt *stmt = use.get();
        ok = stmt != nullptr && bind_text(stmt, 1, when) && bind_text(stmt, 2, client_address) &&
             sqlite3_bind_int(stmt, 3, verdict) == SQLITE_OK &&
             bind_text(stmt, 4, replay ? "replay" : judgement.reason) &&
             bind_text(stmt, 5, sealing_date) &&
             (replay ? sqlite3_bind_int64(stmt, 6, first_id) : sqlite3_bind_null(stmt, 6)) ==
                 SQLITE_OK &&
             bind_text(stmt, 7, source) && sqlite3_step(stmt) == SQLITE_DONE;
        if (!ok) {
            set_error(db, error);
        }
        row = {sqlite3_last_insert_rowid(db), replay ? first_id : 0};
    }
    if (ok && job.offline != nullptr) {
        *job.offline->row = row;
    }
    return ok ? verdict : 0;
}

// Indexes the addresses of the rows above search_state.through inside the open transaction once
// there are address_search_batch of them (address_search.h), under a savepoint: rows whose
// indexing fails stay above it, for a later batch, and the requests' rows are kept.
void index_addresses(sqlite_connection *c) {
    const sqlite3_int64 top = sqlite3_last_insert_rowid(c->db);
    sqlite3_int64 through = 0;
    {
        const statement_use use(c, statement_search_through);
        if (use.get() == nullptr || sqlite3_step(use.get()) != SQLITE_ROW) {
            return;
        }
        through = sqlite3_column_int64(use.get(), 0);
    }
    if (top - through < address_search_batch) {
        return;
    }
    const sqlite3_int64 upto = std::min<sqlite3_int64>(top, through + address_search_most);
    std::string ignored;
    if (!run_kept(c, statement_savepoint, &ignored)) {
        return;
    }
    bool ok = true;
    for (const statement_id id : {statement_search_index, statement_search_advance}) {
        const statement_use use(c, id);
        ok = ok && use.get() != nullptr && sqlite3_bind_int64(use.get(), 1, upto) == SQLITE_OK &&
             sqlite3_step(use.get()) == SQLITE_DONE;
    }
    if (!ok) {
        run_kept(c, statement_roll_back_request, &ignored);
    }
    run_kept(c, statement_release, &ignored);
}

// Writes a batch of requests in one transaction, each under a savepoint of its own (a request
// whose rows fail is rolled back alone), and commits them with one sync of the log.
void write_batch(sqlite_connection *c, const std::vector<write_job *> &batch) {
    sqlite3 *db = c->db;
    std::string error;
    if (!run_kept(c, statement_begin, &error)) {
        for (write_job *job : batch) {
            job->result.error = error;
        }
        return;
    }
    std::vector<int> verdicts(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        write_job *job = batch[i];
        if (!run_kept(c, statement_savepoint, &job->result.error)) {
            continue;
        }
        verdicts[i] = store_one(c, *job, &job->result.error);
        std::string ignored;
        if (verdicts[i] == 0) {
            run_kept(c, statement_roll_back_request, &ignored);
        }
        run_kept(c, statement_release, &ignored);
    }
    index_addresses(c);
    if (!run_kept(c, statement_commit, &error)) {
        // An I/O error at the commit may come after the log took the transaction's frames.
        const bool unknown = (sqlite3_extended_errcode(db) & 0xFF) == SQLITE_IOERR;
        roll_back(db);
        for (write_job *job : batch) {
            job->result.outcome = unknown ? store_outcome_unknown : store_failed;
            job->result.error = error;
        }
        return;
    }
    const store_deadline now = store_clock::now();
    for (size_t i = 0; i < batch.size(); ++i) {
        store_result &r = batch[i]->result;
        if (verdicts[i] == 0) {
            r.outcome = store_failed;
        } else if (now > batch[i]->request.deadline) {
            r.outcome = store_deadline_passed; // committed, but too late to answer for
            r.error = "the row was committed only after the store's time limit";
        } else {
            r.outcome = store_committed;
            r.verdict = verdicts[i];
        }
    }
}

// Group commit, SQLite's one grouping: the thread that finds the connection free writes every
// request queued by then (its own among them, and those of other callers) in one transaction,
// while requests arriving meanwhile queue for the next one. Each caller returns once the
// transactions holding its rows have ended; a request of its own still queued at its deadline
// is taken out of the queue (nothing is written) and answered store_deadline_passed. A
// transaction waits for the file's lock until the earliest deadline among its requests.
void write_queued(sqlite_connection *c, write_job *own, size_t n) {
    std::unique_lock<std::mutex> hold(c->lock);
    for (size_t i = 0; i < n; ++i) {
        c->queue.push_back(&own[i]);
    }
    const auto is_own = [&](const write_job *job) {
        return std::greater_equal<const write_job *>()(job, own) &&
               std::less<const write_job *>()(job, own + n);
    };
    for (;;) {
        const bool all_done =
            std::all_of(own, own + n, [](const write_job &job) { return job.done; });
        if (all_done) {
            return;
        }
        if (c->busy) {
            // The earliest deadline among the requests of this caller still queued.
            std::optional<store_deadline> earliest;
            for (const write_job *job : c->queue) {
                if (is_own(job)) {
                    earliest =
                        std::min(earliest.value_or(job->request.deadline), job->request.deadline);
                }
            }
            if (!earliest) {
                c->finished.wait(hold); // all in the transaction under way, which is bounded
                continue;
            }
            if (c->finished.wait_until(hold, *earliest) == std::cv_status::timeout) {
                const store_deadline now = store_clock::now();
                const auto late = [&](write_job *job) {
                    if (!is_own(job) || job->request.deadline > now) {
                        return false;
                    }
                    job->result.outcome = store_deadline_passed;
                    job->result.error = "the store stayed busy past the store's time limit";
                    job->done = true;
                    return true;
                };
                c->queue.erase(std::remove_if(c->queue.begin(), c->queue.end(), late),
                               c->queue.end());
            }
            continue;
        }
        c->busy = true;
        std::vector<write_job *> batch;
        batch.swap(c->queue);
        c->lock_deadline = batch.front()->request.deadline;
        for (const write_job *job : batch) {
            c->lock_deadline = std::min(c->lock_deadline, job->request.deadline);
        }
        hold.unlock();
        write_batch(c, batch);
        finish_checkpoint(&c->checkpoints, c->db);
        hold.lock();
        c->busy = false;
        for (write_job *job : batch) {
            job->done = true;
        }
        c->finished.notify_all();
    }
}

store_result sqlite_store(void *connection, const registration_judgement &judgement,
                          time_t received, const char *client_address, store_deadline deadline) {
    write_job own{{&judgement, received, client_address, deadline}, nullptr, {}, false};
    write_queued(static_cast<sqlite_connection *>(connection), &own, 1);
    return own.result;
}

// An imported file's rows: in the group of the online requests queued meanwhile.
store_result sqlite_store_offline(void *connection, const registration_judgement &judgement,
                                  long missing_units, time_t received, store_deadline deadline,
                                  stored_row *row) {
    const offline_part offline{missing_units, row};
    write_job own{{&judgement, received, "", deadline}, &offline, {}, false};
    write_queued(static_cast<sqlite_connection *>(connection), &own, 1);
    return own.result;
}

// The requests of a writer that has gathered them itself: queued together, so that they go
// into one transaction (with whatever else is queued by then).
void sqlite_store_many(void *connection, const store_request *requests, size_t n,
                       store_result *results) {
    if (n == 0) {
        return;
    }
    std::vector<write_job> jobs;
    jobs.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        jobs.push_back({requests[i], nullptr, {}, false});
    }
    write_queued(static_cast<sqlite_connection *>(connection), jobs.data(), n);
    for (size_t i = 0; i < n; ++i) {
        results[i] = std::move(jobs[i].result);
    }
}

bool sqlite_trial_write(void *connection, store_deadline deadline, std::string *error) {
    auto *c = static_cast<sqlite_connection *>(connection);
    std::unique_lock<std::mutex> hold(c->lock);
    if (!c->finished.wait_until(hold, deadline, [&] { return !c->busy; })) {
        *error = "the store stayed busy past the store's time limit";
        return false;
    }
    c->busy = true;
    c->lock_deadline = deadline;
    hold.unlock();
    const bool ok = trial_write(c, error);
    hold.lock();
    c->busy = false;
    c->finished.notify_all();
    return ok;
}

listing_cell sqlite_cell(void *row, int i) {
    auto *stmt = static_cast<sqlite3_stmt *>(row);
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
    return {sqlite3_column_type(stmt, i) == SQLITE_NULL ? nullptr : text,
            static_cast<size_t>(sqlite3_column_bytes(stmt, i))};
}

bool sqlite_list(void *connection, bool json, const listing_bounds &bounds, FILE *out,
                 std::string *error) {
    auto *c = static_cast<sqlite_connection *>(connection);
    const bool limited = bounds.limit > 0;
    const statement_use use(c, limited ? statement_listing_newest : statement_listing);
    sqlite3_stmt *stmt = use.get();
    if (stmt == nullptr ||
        sqlite3_bind_text(stmt, 1, bounds.lowest.c_str(), -1, SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_bind_text(stmt, 2, bounds.beyond.c_str(), -1, SQLITE_STATIC) != SQLITE_OK ||
        (limited && sqlite3_bind_int64(stmt, 3, bounds.limit) != SQLITE_OK)) {
        set_error(c->db, error);
        return false;
    }
    zk_str_builder_t *line = zk_str_builder_new();
    int step = SQLITE_ROW;
    while (line != nullptr && (step = sqlite3_step(stmt)) == SQLITE_ROW) {
        write_listing_row(line, json, out, sqlite_cell, stmt);
    }
    const bool ok = line != nullptr && step == SQLITE_DONE;
    if (!ok) {
        line != nullptr ? set_error(c->db, error) : void(*error = "out of memory");
    }
    zk_str_builder_destroy(line);
    return ok;
}

} // namespace

const store_backend sqlite_store_backend = {
    sqlite_open,        sqlite_close, sqlite_store, sqlite_store_many,
    sqlite_trial_write, sqlite_list,  true,         sqlite_store_offline};
