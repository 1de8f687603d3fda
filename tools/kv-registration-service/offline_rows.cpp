// The rows of imported offline request files, in both stores. They follow the online rows'
// replay rule (the unique index on content_digest: the first copy of a file keeps its content,
// each later copy is a row of its own that refers to it), with source 'offline', no client
// address (the file came by mail) and the units that cut records lack.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "store_backend.h"

namespace {

constexpr const char *sqlite_insert_content =
    "INSERT INTO registrations (received_utc, client_address, verdict, reason, sealing_date,"
    " email, hardware_digest, request_record, marketing_record, content_digest, source,"
    " missing_units) VALUES (?1, '', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'offline', ?10)"
    " ON CONFLICT (content_digest) WHERE content_digest IS NOT NULL DO NOTHING RETURNING id";
constexpr const char *sqlite_first_row =
    "SELECT id, verdict FROM registrations WHERE content_digest = ?1";
constexpr const char *sqlite_insert_replay =
    "INSERT INTO registrations (received_utc, client_address, verdict, reason, sealing_date,"
    " replay_of, source) VALUES (?1, '', ?2, 'replay', ?3, ?4, 'offline') RETURNING id";

constexpr const char *postgres_insert_content =
    "INSERT INTO registrations (received_utc, client_address, verdict, reason, sealing_date,"
    " email, hardware_digest, request_record, marketing_record, content_digest, source,"
    " missing_units) VALUES ($1, '', $2, $3, $4, $5, $6, $7, $8, $9, 'offline', $10)"
    " ON CONFLICT (content_digest) WHERE content_digest IS NOT NULL DO NOTHING RETURNING id";
constexpr const char *postgres_first_row =
    "SELECT id, verdict FROM registrations WHERE content_digest = $1";
constexpr const char *postgres_insert_replay =
    "INSERT INTO registrations (received_utc, client_address, verdict, reason, sealing_date,"
    " replay_of, source) VALUES ($1, '', $2, 'replay', $3, $4, 'offline') RETURNING id";

// One offline row to write, and what became of it.
struct offline_write {
    const registration_judgement *judgement;
    long missing_units;
    char received[21];
    char sealing_date[11];
    stored_row *out;
    std::string *error;
};

bool bind_text(sqlite3_stmt *stmt, int index, const char *text, int n = -1) {
    return (text != nullptr ? sqlite3_bind_text(stmt, index, text, n, SQLITE_TRANSIENT)
                            : sqlite3_bind_null(stmt, index)) == SQLITE_OK;
}

bool bind_string(sqlite3_stmt *stmt, int index, const std::string &text) {
    return bind_text(stmt, index, text.data(), static_cast<int>(text.size()));
}

// Steps a statement that returns at most one row of one or two integers. *row is false when it
// returned none.
bool step_once(sqlite3_stmt *stmt, bool *row, long long *first, int *second) {
    const int step = sqlite3_step(stmt);
    *row = step == SQLITE_ROW;
    if (*row) {
        *first = sqlite3_column_int64(stmt, 0);
        if (second != nullptr) {
            *second = sqlite3_column_int(stmt, 1);
        }
        return sqlite3_step(stmt) == SQLITE_DONE;
    }
    return step == SQLITE_DONE;
}

// The rows of one file in one transaction: its content, or (a replay) a row that refers to the
// first copy.
bool write_sqlite_rows(sqlite3 *db, offline_write *w) {
    const registration_judgement &j = *w->judgement;
    sqlite3_stmt *stmt = nullptr;
    bool row = false;
    long long id = 0;
    bool ok =
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sqlite_insert_content, -1, &stmt, nullptr) == SQLITE_OK &&
        bind_text(stmt, 1, w->received) && sqlite3_bind_int(stmt, 2, j.verdict) == SQLITE_OK &&
        bind_text(stmt, 3, j.reason) && bind_text(stmt, 4, w->sealing_date) &&
        bind_string(stmt, 5, j.email) && bind_string(stmt, 6, j.hardware_digest) &&
        bind_string(stmt, 7, j.request_utf8) && bind_string(stmt, 8, j.marketing_utf8) &&
        sqlite3_bind_blob(stmt, 9, j.content_digest, 32, SQLITE_TRANSIENT) == SQLITE_OK &&
        (w->missing_units < 0 ? sqlite3_bind_null(stmt, 10)
                              : sqlite3_bind_int64(stmt, 10, w->missing_units)) == SQLITE_OK &&
        step_once(stmt, &row, &id, nullptr);
    sqlite3_finalize(stmt);
    stmt = nullptr;
    *w->out = {j.verdict, id, 0};
    if (ok && !row) {
        // The same file is stored already.
        ok = sqlite3_prepare_v2(db, sqlite_first_row, -1, &stmt, nullptr) == SQLITE_OK &&
             sqlite3_bind_blob(stmt, 1, j.content_digest, 32, SQLITE_STATIC) == SQLITE_OK &&
             step_once(stmt, &row, &w->out->replay_of, &w->out->verdict) && row;
        sqlite3_finalize(stmt);
        stmt = nullptr;
        ok = ok && sqlite3_prepare_v2(db, sqlite_insert_replay, -1, &stmt, nullptr) == SQLITE_OK &&
             bind_text(stmt, 1, w->received) &&
             sqlite3_bind_int(stmt, 2, w->out->verdict) == SQLITE_OK &&
             bind_text(stmt, 3, w->sealing_date) &&
             sqlite3_bind_int64(stmt, 4, w->out->replay_of) == SQLITE_OK &&
             step_once(stmt, &row, &w->out->id, nullptr) && row;
        sqlite3_finalize(stmt);
    }
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) {
        *w->error = sqlite3_errmsg(db);
        if (sqlite3_get_autocommit(db) == 0) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    return ok;
}

void prepare(offline_write *w, const registration_judgement &judgement, long missing_units,
             time_t received, stored_row *out, std::string *error) {
    w->judgement = &judgement;
    w->missing_units = missing_units;
    format_received_time(received, w->received);
    format_utc_date(judgement.sealing_date, w->sealing_date);
    w->out = out;
    w->error = error;
}

void set_postgres_error(PGconn *conn, const PGresult *result, std::string *error) {
    const char *primary =
        result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    *error = primary != nullptr ? primary : PQerrorMessage(conn);
    while (!error->empty() && (error->back() == '\n' || error->back() == ' ')) {
        error->pop_back();
    }
}

// Runs sql with parameters in text form (null for SQL NULL) and the content digest, at
// digest_index (none when negative), as its 32 bytes; true when it answered with rows. *row
// tells whether there was one; *first and *second receive its integers. Text form is safe
// here: no value of an offline row can hold a NUL (records have no zero unit, the sender is
// ASCII without controls).
bool postgres_row(PGconn *conn, const char *sql, int count, const char *const *values,
                  int digest_index, const uint8_t *digest, bool *row, long long *first, int *second,
                  std::string *error) {
    const char *all[10] = {};
    int lengths[10] = {};
    int formats[10] = {};
    for (int i = 0; i < count && i < 10; ++i) {
        all[i] = values[i];
    }
    if (digest_index >= 0) {
        all[digest_index] = reinterpret_cast<const char *>(digest);
        lengths[digest_index] = 32;
        formats[digest_index] = 1;
    }
    PGresult *result = PQexecParams(conn, sql, count, nullptr, all, lengths, formats, 0);
    const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
    *row = ok && PQntuples(result) == 1;
    if (*row) {
        *first = atoll(PQgetvalue(result, 0, 0));
        if (second != nullptr) {
            *second = atoi(PQgetvalue(result, 0, 1));
        }
    }
    if (!ok) {
        set_postgres_error(conn, result, error);
    }
    PQclear(result);
    return ok;
}

} // namespace

bool sqlite_store_offline(void *connection, const registration_judgement &judgement,
                          long missing_units, time_t received, stored_row *out,
                          std::string *error) {
    offline_write w{};
    prepare(&w, judgement, missing_units, received, out, error);
    return sqlite_run_alone(
        connection,
        [](sqlite3 *db, void *context) {
            return write_sqlite_rows(db, static_cast<offline_write *>(context));
        },
        &w);
}

bool postgres_store_offline(void *connection, const registration_judgement &judgement,
                            long missing_units, time_t received, stored_row *out,
                            std::string *error) {
    auto *conn = static_cast<PGconn *>(connection);
    if (PQstatus(conn) != CONNECTION_OK) {
        PQreset(conn);
    }
    offline_write w{};
    prepare(&w, judgement, missing_units, received, out, error);
    const std::string verdict = std::to_string(judgement.verdict);
    const std::string missing = std::to_string(missing_units);
    const char *content[10] = {
        w.received,
        verdict.c_str(),
        judgement.reason,
        w.sealing_date,
        judgement.email.c_str(),
        judgement.hardware_digest.c_str(),
        judgement.request_utf8.c_str(),
        judgement.marketing_utf8.c_str(),
        nullptr, // the digest
        missing_units < 0 ? nullptr : missing.c_str(),
    };
    bool row = false;
    *out = {judgement.verdict, 0, 0};
    if (!postgres_row(conn, postgres_insert_content, 10, content, 8, judgement.content_digest, &row,
                      &out->id, nullptr, error)) {
        return false;
    }
    if (row) {
        return true;
    }
    // The same file is stored already: this copy is a replay of that row.
    const char *first[1] = {nullptr};
    if (!postgres_row(conn, postgres_first_row, 1, first, 0, judgement.content_digest, &row,
                      &out->replay_of, &out->verdict, error)) {
        return false;
    }
    if (!row) {
        *error = "the stored copy of the file was not found";
        return false;
    }
    const std::string first_verdict = std::to_string(out->verdict);
    const std::string first_id = std::to_string(out->replay_of);
    const char *replay[4] = {w.received, first_verdict.c_str(), w.sealing_date, first_id.c_str()};
    return postgres_row(conn, postgres_insert_replay, 4, replay, -1, nullptr, &row, &out->id,
                        nullptr, error) &&
           row;
}
