#include "console_db.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <unordered_map>

#include "pg_connection.h"
#include "registration_store.h"

namespace {

struct text_hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const {
        return std::hash<std::string_view>()(text);
    }
};

// The most statements a connection keeps prepared. The console's statements are a few dozen
// texts; one built with a value in its text (none should be) is run unkept past this many
// rather than growing the connection's memory.
constexpr size_t most_kept_statements = 256;

} // namespace

// A statement prepared on the connection, by the text it was written with.
struct kept_statement {
    sqlite3_stmt *lite = nullptr; // SQLite: the prepared statement, "$N" made "?N" once
    // cppcheck-suppress unusedStructMember ; read through the map's iterator
    std::string pg_name; // PostgreSQL: the name it was prepared under
    // SQLite: stepping now; a row handler that runs the same text meanwhile gets a statement
    // of its own, finalized after it.
    bool running = false;
};

struct console_db {
    sqlite3 *lite = nullptr;
    PGconn *pg = nullptr;
    std::unordered_map<std::string, kept_statement, text_hash, std::equal_to<>> kept;
    unsigned long long pg_names = 0; // names given on this connection so far

    // The statements are the connection's: a connection made again has none.
    void forget_statements() {
        for (auto &[text, statement] : kept) {
            sqlite3_finalize(statement.lite);
        }
        kept.clear();
    }
};

namespace {

constexpr int busy_timeout_ms = 5000;

// SQLite numbers its parameters ?1, ?2, ...; the statements here are written with $1, $2.
std::string sqlite_parameters(std::string_view sql) {
    std::string out(sql);
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i] == '$' && isdigit(static_cast<unsigned char>(out[i + 1]))) {
            out[i] = '?';
        }
    }
    return out;
}

// The statement for sql, kept on the connection (prepared now at its first use): *kept is its
// entry, or null when the statement is the caller's to finalize (the kept one is running
// already, or the connection keeps no more). Null with *error.
sqlite3_stmt *sqlite_statement(console_db *db, std::string_view sql, kept_statement **kept,
                               std::string *error) {
    *kept = nullptr;
    const auto found = db->kept.find(sql);
    if (found != db->kept.end() && !found->second.running) {
        *kept = &found->second;
        return found->second.lite;
    }
    const bool keep = found == db->kept.end() && db->kept.size() < most_kept_statements;
    const std::string text = sqlite_parameters(sql);
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v3(db->lite, text.c_str(), static_cast<int>(text.size()),
                           keep ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr) != SQLITE_OK) {
        *error = sqlite3_errmsg(db->lite);
        sqlite3_finalize(stmt);
        return nullptr;
    }
    if (keep) {
        *kept = &db->kept.emplace(std::string(sql), kept_statement{stmt, {}, false}).first->second;
    }
    return stmt;
}

bool run_sqlite(console_db *db, std::string_view sql, const std::vector<sql_param> &params,
                const sql_row_handler &on_row, std::string *error) {
    kept_statement *kept = nullptr;
    sqlite3_stmt *stmt = sqlite_statement(db, sql, &kept, error);
    if (stmt == nullptr) {
        return false;
    }
    if (kept != nullptr) {
        kept->running = true;
    }
    bool ok = true;
    for (size_t i = 0; ok && i < params.size(); ++i) {
        const int index = static_cast<int>(i + 1);
        ok = (params[i].has_value()
                  ? sqlite3_bind_text(stmt, index, params[i]->data(),
                                      static_cast<int>(params[i]->size()), SQLITE_STATIC)
                  : sqlite3_bind_null(stmt, index)) == SQLITE_OK;
    }
    sql_row row;
    row.cells.resize(static_cast<size_t>(sqlite3_column_count(stmt)));
    int step = SQLITE_ERROR;
    while (ok && (step = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (!on_row) {
            continue;
        }
        for (size_t i = 0; i < row.cells.size(); ++i) {
            const int column = static_cast<int>(i);
            const auto *cell = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
            if (sqlite3_column_type(stmt, column) == SQLITE_NULL || cell == nullptr) {
                row.cells[i].reset();
            } else {
                row.cells[i] =
                    std::string_view(cell, static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
            }
        }
        if (!on_row(row)) {
            step = SQLITE_DONE;
            break;
        }
    }
    ok = ok && step == SQLITE_DONE;
    if (!ok) {
        *error = sqlite3_errmsg(db->lite);
    }
    if (kept != nullptr) {
        // Reset, so that it holds no read transaction open, and unbound from params.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        kept->running = false;
    } else {
        sqlite3_finalize(stmt);
    }
    return ok;
}

// Discards what is left of a result. A query stopped after a few rows (a single value, a
// page and the row that says there is more) has usually sent the rest already, so some more
// rows are read as they come; only a long rest is worth asking the server to stop, which takes
// a connection of its own.
void drain(PGconn *conn, bool stopped) {
    constexpr int rows_before_cancel = 256;
    for (int read = 0;; ++read) {
        if (stopped && read == rows_before_cancel) {
            if (PGcancel *handle = PQgetCancel(conn)) {
                char ignored[256];
                PQcancel(handle, ignored, sizeof ignored);
                PQfreeCancel(handle);
            }
        }
        PGresult *rest = PQgetResult(conn);
        if (rest == nullptr) {
            break;
        }
        PQclear(rest);
    }
}

// Prepares sql on the connection at its first use there (waiting for the server's answer);
// *name is then the name to run it by, or empty when the connection keeps no more statements
// (sql is then sent with its text). False with *error when the server refuses it.
bool pg_statement(console_db *db, std::string_view sql, int parameter_count, std::string *name,
                  std::string *error) {
    if (const auto found = db->kept.find(sql); found != db->kept.end()) {
        *name = found->second.pg_name;
        return true;
    }
    name->clear();
    if (db->kept.size() >= most_kept_statements) {
        return true;
    }
    const std::string text(sql);
    const std::string given = "kv_console_" + std::to_string(++db->pg_names);
    if (PQsendPrepare(db->pg, given.c_str(), text.c_str(), parameter_count, nullptr) != 1) {
        pg_error_text(db->pg, nullptr, error);
        drain(db->pg, false);
        return false;
    }
    bool ok = true;
    while (PGresult *result = PQgetResult(db->pg)) {
        if (ok && PQresultStatus(result) != PGRES_COMMAND_OK) {
            pg_error_text(db->pg, result, error);
            ok = false;
        }
        PQclear(result);
    }
    if (ok) {
        db->kept.emplace(text, kept_statement{nullptr, given});
        *name = given;
    }
    return ok;
}

bool run_postgres(console_db *db, std::string_view sql, const std::vector<sql_param> &params,
                  const sql_row_handler &on_row, std::string *error) {
    PGconn *conn = db->pg;
    std::vector<const char *> values(params.size());
    std::transform(params.begin(), params.end(), values.begin(),
                   [](const sql_param &p) { return p.has_value() ? p->c_str() : nullptr; });
    const int count = static_cast<int>(values.size());
    std::string name;
    if (!pg_statement(db, sql, count, &name, error)) {
        return false;
    }
    const int sent = !name.empty() ? PQsendQueryPrepared(conn, name.c_str(), count, values.data(),
                                                         nullptr, nullptr, 0)
                                   : PQsendQueryParams(conn, std::string(sql).c_str(), count,
                                                       nullptr, values.data(), nullptr, nullptr, 0);
    if (sent != 1 || PQsetSingleRowMode(conn) != 1) {
        pg_error_text(conn, nullptr, error);
        drain(conn, false);
        return false;
    }
    bool ok = true;
    sql_row row;
    while (PGresult *result = PQgetResult(conn)) {
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_SINGLE_TUPLE && on_row) {
            row.cells.resize(static_cast<size_t>(PQnfields(result)));
            for (size_t i = 0; i < row.cells.size(); ++i) {
                const int column = static_cast<int>(i);
                if (PQgetisnull(result, 0, column)) {
                    row.cells[i].reset();
                } else {
                    row.cells[i] =
                        std::string_view(PQgetvalue(result, 0, column),
                                         static_cast<size_t>(PQgetlength(result, 0, column)));
                }
            }
            const bool more = on_row(row);
            PQclear(result);
            if (!more) {
                drain(conn, true);
                return true;
            }
            continue;
        }
        if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK &&
            status != PGRES_COMMAND_OK) {
            pg_error_text(conn, result, error);
            ok = false;
        }
        PQclear(result);
    }
    return ok;
}

} // namespace

int64_t sql_row::integer(size_t i) const {
    const std::string_view t = text(i);
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    return ec == std::errc() && end == t.data() + t.size() ? value : 0;
}

console_db *console_db_open(const char *target, console_access access, std::string *error) {
    if (!store_target_acceptable(target, error)) {
        return nullptr;
    }
    auto *db = new console_db;
    if (is_postgres_target(target)) {
        // libpq's connect_timeout bounds each of the URI's hosts; this, all of them.
        const store_deadline deadline = store_clock::now() + std::chrono::minutes(1);
        db->pg = pg_connect(
            target, {"kv-registration-service console", 0, access == console_read_only, true},
            deadline, error);
        if (db->pg == nullptr) {
            store_message_on_one_line(error);
            console_db_close(db);
            return nullptr;
        }
        return db;
    }
    const int flags = access == console_read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (sqlite3_open_v2(target, &db->lite, flags, nullptr) != SQLITE_OK) {
        *error = db->lite != nullptr ? sqlite3_errmsg(db->lite) : "out of memory";
        console_db_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db->lite, busy_timeout_ms);
    // The console's sessions and events are its own bookkeeping: a lost last write at a power
    // cut costs a login, so NORMAL is enough (the registrations keep the service's FULL).
    // Its checkpoints (after a long export) leave the log no larger than this.
    if (access == console_read_write &&
        sqlite3_exec(db->lite, "PRAGMA synchronous=NORMAL; PRAGMA journal_size_limit=4194304",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        *error = sqlite3_errmsg(db->lite);
        console_db_close(db);
        return nullptr;
    }
    return db;
}

void console_db_close(console_db *db) {
    if (db != nullptr) {
        db->forget_statements();
        sqlite3_close(db->lite);
        PQfinish(db->pg);
        delete db;
    }
}

bool console_db_is_postgres(const console_db *db) {
    return db->pg != nullptr;
}

bool console_db_run(console_db *db, std::string_view sql, const std::vector<sql_param> &params,
                    const sql_row_handler &on_row, std::string *error) {
    if (std::any_of(params.begin(), params.end(), [](const sql_param &p) {
            return p.has_value() && p->find('\0') != std::string::npos;
        })) {
        *error = "a value holds a NUL byte";
        return false;
    }
    const bool ok = db->pg != nullptr ? run_postgres(db, sql, params, on_row, error)
                                      : run_sqlite(db, sql, params, on_row, error);
    if (!ok) {
        store_message_on_one_line(error);
    }
    return ok;
}

bool console_db_exec(console_db *db, const char *sql, std::string *error) {
    return console_db_run(db, sql, {}, {}, error);
}

void console_db_roll_back(console_db *db) {
    std::string ignored;
    if (db->pg != nullptr) {
        if (PQtransactionStatus(db->pg) != PQTRANS_IDLE) {
            console_db_exec(db, "ROLLBACK", &ignored);
        }
    } else if (sqlite3_get_autocommit(db->lite) == 0) {
        console_db_exec(db, "ROLLBACK", &ignored);
    }
}

bool console_db_usable(console_db *db) {
    if (db->pg == nullptr) {
        return true;
    }
    if (PQstatus(db->pg) != CONNECTION_OK) {
        db->forget_statements();
        PQreset(db->pg);
    }
    return PQstatus(db->pg) == CONNECTION_OK;
}
