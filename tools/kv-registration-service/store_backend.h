// What one kind of store provides to registration_store.cpp: a table of functions. A further
// kind of store is one more file that defines such a table, and one line where the target is
// recognised.
#ifndef KV_TOOLS_STORE_BACKEND_H
#define KV_TOOLS_STORE_BACKEND_H

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>

#include "registration_store.h"
#include "zk_str_builder.h"

struct store_backend {
    // The connection's state, owned by the backend; null with *error set on failure.
    void *(*open)(const char *target, store_purpose purpose, std::string *error);
    void (*close)(void *connection);
    int (*store)(void *connection, const registration_judgement &judgement, time_t received,
                 const char *client_address, std::string *error);
    bool (*answers)(void *connection, std::string *error);
    bool (*list)(void *connection, bool json, FILE *out, std::string *error);
    // Whether one connection may serve many threads at once (store and answers only).
    bool shared;
    // Stores a batch in one transaction; null: the requests are stored one by one.
    void (*store_many)(void *connection, store_request *requests, size_t n);
    bool (*store_offline)(void *connection, const registration_judgement &judgement,
                          long missing_units, time_t received, stored_row *out, std::string *error);
};

extern const store_backend sqlite_store_backend;
extern const store_backend postgres_store_backend;

// The schema version that this service creates and reads. Each store keeps it in a one-row
// table "schema_version"; a database of a later version is refused.
constexpr int store_schema_version = 2;

// The columns that version 2 adds, as written both in a new table and in the step from
// version 1: where a row comes from, and how many UTF-16 units its cut records lack (NULL when
// both are whole).
#define KV_SOURCE_COLUMN                                                                           \
    "source TEXT NOT NULL DEFAULT 'online' CHECK (source IN ('online', 'offline'))"
#define KV_MISSING_UNITS_COLUMN "missing_units INTEGER"

// The steps from each version to the next, in order, the same SQL for every store. A store
// creates a new database at store_schema_version whole, and takes an older one through each
// step after its version, in the one transaction of its start.
struct schema_step {
    int version; // the version that the step makes
    const char *sql;
};
constexpr schema_step schema_steps[] = {
    {2, "ALTER TABLE registrations ADD COLUMN " KV_SOURCE_COLUMN ";"
        " ALTER TABLE registrations ADD COLUMN " KV_MISSING_UNITS_COLUMN ";"},
};
static_assert(schema_steps[sizeof schema_steps / sizeof schema_steps[0] - 1].version ==
                  store_schema_version,
              "the last step makes the current version");

// The rows of an imported offline request file. SQLite's is written while the connection
// writes no batch of the online requests (see sqlite_run_alone).
bool sqlite_store_offline(void *connection, const registration_judgement &judgement,
                          long missing_units, time_t received, stored_row *out, std::string *error);
bool postgres_store_offline(void *connection, const registration_judgement &judgement,
                            long missing_units, time_t received, stored_row *out,
                            std::string *error);
// Runs work on the SQLite connection's handle while no other thread uses it; its result.
struct sqlite3;
bool sqlite_run_alone(void *connection, bool (*work)(sqlite3 *db, void *context), void *context);

// The columns of a listing, in order; id, verdict, missing_units and replay_of are integers.
constexpr const char *listing_columns[] = {
    "id",
    "received_utc",
    "source",
    "client_address",
    "verdict",
    "reason",
    "sealing_date",
    "email",
    "hardware_digest",
    "request_record",
    "marketing_record",
    "missing_units",
    "replay_of",
};
constexpr int listing_column_count = sizeof listing_columns / sizeof listing_columns[0];
constexpr const char *listing_select =
    "SELECT id, received_utc, source, client_address, verdict, reason, sealing_date, email,"
    " hardware_digest, request_record, marketing_record, missing_units, replay_of"
    " FROM registrations ORDER BY id";

// One cell of a listed row: text (null for SQL NULL) of n bytes.
struct listing_cell {
    const char *text;
    size_t n;
};

// Appends one listed row (listing_column_count cells), with its line feed, to line.
void format_listing_row(zk_str_builder_t *line, const listing_cell *cells, bool json);

// The stored form of the receiving time: "YYYY-MM-DDTHH:MM:SSZ".
void format_received_time(time_t when, char out[21]);

#endif
