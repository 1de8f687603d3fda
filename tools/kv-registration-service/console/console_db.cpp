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

// A SQLite statement prepared once for its text (written with $N), kept for the next call.
struct prepared_statement {
    sqlite3_stmt *stmt = nullptr;
    bool running = false; // stepping now (a row handler that runs the same text gets its own)
};

struct console_db {
    sqlite3 *lite = nullptr;
    PGconn *pg = nullptr;
    std::unordered_map<std::string, prepared_statement> prepared; // SQLite's, by their text
};

namespace {

constexpr int busy_timeout_ms = 5000;
// Statements kept prepared on one SQLite connection; beyond it they are all finalized and
// prepared again as they come (the console's filters make a bounded number of texts).
constexpr size_t prepared_statements_kept = 128;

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

void finalize_prepared(console_db *c) {
    for (auto &[text, statement] : c->prepared) {
        sqlite3_finalize(statement.stmt);
    }
    c->prepared.clear();
}

// The statement for sql, prepared (and its $N rewritten) once for the connection: *cached is
// its kept entry, or null when the statement is the caller's to finalize (the kept one is
// running already, or no room is left).
sqlite3_stmt *statement_for(console_db *c, std::string_view sql, prepared_statement **cached,
                            std::string *error) {
    *cached = nullptr;
    const auto found = c->prepared.find(std::string(sql));
    if (found != c->prepared.end() && !found->second.running) {
        *cached = &found->second;
        return found->second.stmt;
    }
    const std::string text = sqlite_parameters(sql);
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(c->lite, text.c_str(), static_cast<int>(text.size()), &stmt, nullptr) !=
        SQLITE_OK) {
        *error = sqlite3_errmsg(c->lite);
        sqlite3_finalize(stmt);
        return nullptr;
    }
    if (found != c->prepared.end()) {
        return stmt; // a second one for a nested call, finalized after it
    }
    if (c->prepared.size() >= prepared_statements_kept &&
        std::none_of(c->prepared.begin(), c->prepared.end(),
                     [](const auto &entry) { return entry.second.running; })) {
        finalize_prepared(c);
    }
    if (c->prepared.size() >= prepared_statements_kept) {
        return stmt; // every kept one is running: this one is not kept
    }
    prepared_statement &entry = c->prepared[std::string(sql)];
    entry.stmt = stmt;
    *cached = &entry;
    return stmt;
}

bool run_sqlite(console_db *c, std::string_view sql, const std::vector<sql_param> &params,
                const sql_row_handler &on_row, std::string *error) {
    sqlite3 *db = c->lite;
    prepared_statement *cached = nullptr;
    sqlite3_stmt *stmt = statement_for(c, sql, &cached, error);
    if (stmt == nullptr) {
        return false;
    }
    if (cached != nullptr) {
        cached->running = true;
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
        *error = sqlite3_errmsg(db);
    }
    if (cached != nullptr) {
        // Kept for the next call: no row held, no binding left pointing into params.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        cached->running = false;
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

bool run_postgres(PGconn *conn, std::string_view sql, const std::vector<sql_param> &params,
                  const sql_row_handler &on_row, std::string *error) {
    std::vector<const char *> values(params.size());
    std::transform(params.begin(), params.end(), values.begin(),
                   [](const sql_param &p) { return p.has_value() ? p->c_str() : nullptr; });
    const std::string text(sql);
    if (PQsendQueryParams(conn, text.c_str(), static_cast<int>(values.size()), nullptr,
                          values.data(), nullptr, nullptr, 0) != 1 ||
        PQsetSingleRowMode(conn) != 1) {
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
        db->pg =
            pg_connect(target, {"kv-registration-service console", 0, access == console_read_only},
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
    if (access == console_read_write && sqlite3_exec(db->lite, "PRAGMA synchronous=NORMAL", nullptr,
                                                     nullptr, nullptr) != SQLITE_OK) {
        *error = sqlite3_errmsg(db->lite);
        console_db_close(db);
        return nullptr;
    }
    return db;
}

void console_db_close(console_db *db) {
    if (db != nullptr) {
        finalize_prepared(db);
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
    const bool ok = db->pg != nullptr ? run_postgres(db->pg, sql, params, on_row, error)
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
        PQreset(db->pg);
    }
    return PQstatus(db->pg) == CONNECTION_OK;
}
