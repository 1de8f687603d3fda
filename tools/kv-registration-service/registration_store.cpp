#include "registration_store.h"

#include <sqlite3.h>

#include <cstring>
#include <string_view>

#include "zk_str_builder.h"

namespace {

constexpr const char *schema = "CREATE TABLE IF NOT EXISTS registrations ("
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
                               " WHERE content_digest IS NOT NULL;";

constexpr const char *column_names[] = {
    "id",    "received_utc",    "client_address", "verdict",          "reason",    "sealing_date",
    "email", "hardware_digest", "request_record", "marketing_record", "replay_of",
};
constexpr int column_count = sizeof column_names / sizeof column_names[0];

void format_time(time_t when, char out[21]) {
    struct tm broken {};
    gmtime_r(&when, &broken);
    strftime(out, 21, "%Y-%m-%dT%H:%M:%SZ", &broken);
}

bool bind_text_or_null(sqlite3_stmt *stmt, int index, const std::string &text, bool present) {
    if (!present) {
        return sqlite3_bind_null(stmt, index) == SQLITE_OK;
    }
    return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK;
}

// The first row that holds this content: its id and verdict. False when there is none.
bool find_first_row(sqlite3 *db, const uint8_t digest[32], sqlite3_int64 *id, int *verdict) {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, verdict FROM registrations WHERE content_digest = ?1",
                           -1, &stmt, nullptr) != SQLITE_OK) {
        return false;
    }
    bool found = false;
    if (sqlite3_bind_blob(stmt, 1, digest, 32, SQLITE_STATIC) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        *id = sqlite3_column_int64(stmt, 0);
        *verdict = sqlite3_column_int(stmt, 1);
        found = true;
    }
    sqlite3_finalize(stmt);
    return found;
}

// Text for the plain listing: control characters (tab and line feed among them) become \u00XX
// so that each row stays one line of columns and no stored byte can steer a terminal.
void append_plain_cell(zk_str_builder_t *sb, const unsigned char *text, int n) {
    if (text == nullptr) {
        zk_str_builder_add_char(sb, '-');
        return;
    }
    constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < n; ++i) {
        const unsigned char c = text[i];
        if (c < 0x20 || c == 0x7F) {
            const char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            zk_str_builder_add_str(sb, escape, sizeof escape);
        } else {
            zk_str_builder_add_char(sb, static_cast<char>(c));
        }
    }
}

} // namespace

sqlite3 *open_registration_store(const char *path, bool create) {
    sqlite3 *db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path, &db, flags, nullptr) != SQLITE_OK) {
        fprintf(stderr, "kv-registration-service: cannot open database %s: %s\n", path,
                db != nullptr ? sqlite3_errmsg(db) : "no memory");
        sqlite3_close(db);
        return nullptr;
    }
    char *error = nullptr;
    if (sqlite3_exec(db, schema, nullptr, nullptr, &error) != SQLITE_OK) {
        fprintf(stderr, "kv-registration-service: cannot prepare database %s: %s\n", path,
                error != nullptr ? error : "unknown error");
        sqlite3_free(error);
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 2000);
    return db;
}

void close_registration_store(sqlite3 *db) {
    sqlite3_close(db);
}

int store_registration(sqlite3 *db, const registration_judgement &judgement, time_t received,
                       const char *client_address) {
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return 0;
    }
    int verdict = judgement.verdict;
    sqlite3_int64 first_id = 0;
    const bool replay = judgement.records_valid &&
                        find_first_row(db, judgement.content_digest, &first_id, &verdict);
    const bool content = judgement.records_valid && !replay;

    sqlite3_stmt *stmt = nullptr;
    bool ok = sqlite3_prepare_v2(db,
                                 "INSERT INTO registrations (received_utc, client_address,"
                                 " verdict, reason, sealing_date, email, hardware_digest,"
                                 " request_record, marketing_record, content_digest, replay_of)"
                                 " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                                 -1, &stmt, nullptr) == SQLITE_OK;
    char when[21];
    format_time(received, when);
    char date[11];
    format_utc_date(judgement.sealing_date, date);
    const char *reason = replay ? "replay" : judgement.reason;
    ok = ok && sqlite3_bind_text(stmt, 1, when, -1, SQLITE_TRANSIENT) == SQLITE_OK;
    ok = ok && sqlite3_bind_text(stmt, 2, client_address, -1, SQLITE_TRANSIENT) == SQLITE_OK;
    ok = ok && sqlite3_bind_int(stmt, 3, verdict) == SQLITE_OK;
    ok = ok && (reason != nullptr ? sqlite3_bind_text(stmt, 4, reason, -1, SQLITE_STATIC)
                                  : sqlite3_bind_null(stmt, 4)) == SQLITE_OK;
    ok = ok && (judgement.records_valid ? sqlite3_bind_text(stmt, 5, date, -1, SQLITE_TRANSIENT)
                                        : sqlite3_bind_null(stmt, 5)) == SQLITE_OK;
    ok = ok && bind_text_or_null(stmt, 6, judgement.email, content);
    ok = ok && bind_text_or_null(stmt, 7, judgement.hardware_digest, content);
    ok = ok && bind_text_or_null(stmt, 8, judgement.request_utf8, content);
    ok = ok && bind_text_or_null(stmt, 9, judgement.marketing_utf8, content);
    ok =
        ok && (content ? sqlite3_bind_blob(stmt, 10, judgement.content_digest, 32, SQLITE_TRANSIENT)
                       : sqlite3_bind_null(stmt, 10)) == SQLITE_OK;
    ok = ok && (replay ? sqlite3_bind_int64(stmt, 11, first_id) : sqlite3_bind_null(stmt, 11)) ==
                   SQLITE_OK;
    ok = ok && sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_finalize(stmt);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return 0;
    }
    return verdict;
}

bool list_registrations(sqlite3 *db, bool json, FILE *out) {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT id, received_utc, client_address, verdict, reason,"
                           " sealing_date, email, hardware_digest, request_record,"
                           " marketing_record, replay_of FROM registrations ORDER BY id",
                           -1, &stmt, nullptr) != SQLITE_OK) {
        fprintf(stderr, "kv-registration-service: cannot read the registrations: %s\n",
                sqlite3_errmsg(db));
        return false;
    }
    zk_str_builder_t *line = zk_str_builder_new();
    int step = SQLITE_ROW;
    while (line != nullptr && (step = sqlite3_step(stmt)) == SQLITE_ROW) {
        zk_str_builder_clear(line);
        if (json) {
            zk_str_builder_add_char(line, '{');
        }
        for (int i = 0; i < column_count; ++i) {
            const int type = sqlite3_column_type(stmt, i);
            const auto *text = sqlite3_column_text(stmt, i);
            const int n = sqlite3_column_bytes(stmt, i);
            if (json) {
                if (i > 0) {
                    zk_str_builder_add_char(line, ',');
                }
                append_json_string(line, column_names[i]);
                zk_str_builder_add_char(line, ':');
                if (type == SQLITE_NULL) {
                    zk_str_builder_add_str(line, "null", 0);
                } else if (type == SQLITE_INTEGER) {
                    zk_str_builder_add_str(line, reinterpret_cast<const char *>(text),
                                           static_cast<size_t>(n));
                } else {
                    append_json_string(line, std::string_view(reinterpret_cast<const char *>(text),
                                                              static_cast<size_t>(n)));
                }
            } else {
                if (i > 0) {
                    zk_str_builder_add_char(line, '\t');
                }
                append_plain_cell(line, type == SQLITE_NULL ? nullptr : text, n);
            }
        }
        zk_str_builder_add_str(line, json ? "}\n" : "\n", 0);
        fwrite(zk_str_builder_peek(line), 1, zk_str_builder_len(line), out);
    }
    const bool had_line = line != nullptr;
    zk_str_builder_destroy(line);
    sqlite3_finalize(stmt);
    if (!had_line || step != SQLITE_DONE) {
        fprintf(stderr, "kv-registration-service: reading the registrations failed\n");
        return false;
    }
    return true;
}
