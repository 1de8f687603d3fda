// What one kind of store provides to registration_store.cpp: a table of functions. A further
// kind of store is one more file that defines such a table, and one line where the target is
// recognised.
#ifndef KV_TOOLS_STORE_BACKEND_H
#define KV_TOOLS_STORE_BACKEND_H

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>

#include "registration_store.h"
#include "zk_str_builder.h"

// A listing's rows: received_utc >= lowest and < beyond, and of those the newest limit (0: all).
struct listing_bounds {
    std::string lowest;
    std::string beyond;
    long long limit = 0;
};

struct store_backend {
    // The connection's state, owned by the backend; null with *error set on failure.
    void *(*open)(const char *target, store_purpose purpose, std::chrono::milliseconds timeout,
                  std::string *error);
    void (*close)(void *connection);
    store_result (*store)(void *connection, const registration_judgement &judgement,
                          time_t received, const char *client_address, store_deadline deadline);
    // Null when the kind of store has no better way than one store call after another.
    void (*store_many)(void *connection, const store_request *requests, size_t n,
                       store_result *results);
    bool (*trial_write)(void *connection, store_deadline deadline, std::string *error);
    // The rows of bounds (listing_select(false), or listing_select(true) with a limit).
    bool (*list)(void *connection, bool json, const listing_bounds &bounds, FILE *out,
                 std::string *error);
    // Whether one connection may serve many threads at once (store, store_offline and
    // trial_write only).
    bool shared;
    // The rows of one imported offline request file (see store_offline_registration).
    store_result (*store_offline)(void *connection, const registration_judgement &judgement,
                                  long missing_units, time_t received, store_deadline deadline,
                                  stored_row *row);
};

extern const store_backend sqlite_store_backend;
extern const store_backend postgres_store_backend;

// The schema version that this service creates and reads. Each store keeps it in a one-row
// table "schema_version"; a database of a later version is refused. The steps after version 1
// are in schema_steps.h.
constexpr int store_schema_version = 5;

// The insert of a row with content: every column that the service writes, the identifier
// columns (schema_steps.h) last, with parameters ?1, ?2, ... for SQLite or $1, $2, ... for
// PostgreSQL; it returns the new id, or no row when the same content is stored already.
std::string content_insert_sql(bool postgres);
// How many parameters content_insert_sql has.
constexpr int content_insert_parameters = 15;

// What an offline row adds to the online one's columns: source 'offline', no client address,
// its missing units; and the ids of the rows written, for the import's report.
struct offline_part {
    long missing_units; // -1: both records whole (NULL)
    stored_row *row;
};

// The columns of a listing, in order, and which of them hold integers (the rest hold text).
struct listing_column {
    const char *name;
    bool integer;
};
constexpr listing_column listing_columns[] = {
    {"id", true},
    {"received_utc", false},
    {"source", false},
    {"client_address", false},
    {"verdict", true},
    {"reason", false},
    {"sealing_date", false},
    {"email", false},
    {"hardware_digest", false},
    {"request_record", false},
    {"marketing_record", false},
    {"missing_units", true},
    {"replay_of", true},
};
constexpr int listing_column_count = sizeof listing_columns / sizeof listing_columns[0];
// The listing's statement, "SELECT" the columns above "FROM registrations" within bounds, in
// id order; its parameters, in order: lowest, beyond and, for newest, limit. The one without a
// limit streams in id order without sorting the whole table; newest takes the last rows.
const std::string &listing_select(bool newest);

// One cell of a listed row: text (null for SQL NULL) of n bytes.
struct listing_cell {
    const char *text;
    size_t n;
};

// Appends one listed row (listing_column_count cells), with its line feed, to line.
void format_listing_row(zk_str_builder_t *line, const listing_cell *cells, bool json);

// Gathers one row's cells from a store's result (cell_of(row, i) for each column), formats it
// into line and writes it to out.
void write_listing_row(zk_str_builder_t *line, bool json, FILE *out,
                       listing_cell (*cell_of)(void *row, int column), void *row);

// The receiving time is stored as the tools' UTC stamp (format_utc_stamp of utc_dates.h).

#endif
