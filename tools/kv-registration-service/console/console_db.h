// One database connection of the console's, SQLite or PostgreSQL behind the same few calls,
// used by one thread at a time. Statements are written once for both, with parameters $1, $2,
// ... (text or NULL), and rows come back one at a time, so that a large result is never held
// whole.
#ifndef KV_TOOLS_CONSOLE_DB_H
#define KV_TOOLS_CONSOLE_DB_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct console_db;

enum console_access {
    console_read_only,  // SQLite opens the file read-only; PostgreSQL sessions are read-only
    console_read_write, // for the console's own tables and erasure
};

// Opens target (a SQLite file that exists, or a libpq URI; a URI with a password is refused as
// store_target_acceptable says). Null with *error, on one line, on failure; so are the errors
// of the calls below.
console_db *console_db_open(const char *target, console_access access, std::string *error);
// Closes db; null is allowed.
void console_db_close(console_db *db);
bool console_db_is_postgres(const console_db *db);

// A statement's parameter: text, or NULL when empty.
using sql_param = std::optional<std::string>;

// One row of a result. The views stay valid until the callback returns.
struct sql_row {
    std::vector<std::optional<std::string_view>> cells;
    bool is_null(size_t i) const {
        return !cells[i].has_value();
    }
    // The cell's text; "" for NULL.
    std::string_view text(size_t i) const {
        return cells[i].value_or(std::string_view());
    }
    std::string string(size_t i) const {
        return std::string(text(i));
    }
    // The cell read as a decimal integer; 0 for NULL or anything else.
    int64_t integer(size_t i) const;
};

// Called for each row in order; returns false to stop reading (the rest is discarded).
using sql_row_handler = std::function<bool(const sql_row &)>;

// Runs one statement. on_row may be empty for statements without rows. A parameter holding a
// NUL byte is refused (false) before anything is sent. False with *error when the statement
// fails; true when it ran to its end or on_row stopped it.
bool console_db_run(console_db *db, std::string_view sql, const std::vector<sql_param> &params,
                    const sql_row_handler &on_row, std::string *error);

// Runs statements without parameters or rows (BEGIN, COMMIT, ...).
bool console_db_exec(console_db *db, const char *sql, std::string *error);

// Ends an open transaction without keeping it; nothing when none is open.
void console_db_roll_back(console_db *db);

// Whether the connection still works (PostgreSQL: opens a lost one again).
bool console_db_usable(console_db *db);

#endif
