// Reading the registration service's SQLite database in the tests: every row of a query with
// each column as text, NULL as the empty text. A database that does not open or a query that
// does not prepare gives no rows, which the tests' own checks then show.
#ifndef KV_TESTS_TOOLS_SERVICE_DATABASE_H
#define KV_TESTS_TOOLS_SERVICE_DATABASE_H

#include <sqlite3.h>

#include <string>
#include <vector>

inline std::vector<std::vector<std::string>> sqlite_rows(const std::string &path,
                                                         const std::string &sql,
                                                         int open_flags = SQLITE_OPEN_READONLY) {
    std::vector<std::vector<std::string>> rows;
    sqlite3 *db = nullptr;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, open_flags, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const unsigned char *text = sqlite3_column_text(stmt, i);
                row.emplace_back(text != nullptr ? reinterpret_cast<const char *>(text) : "");
            }
            rows.push_back(std::move(row));
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

#endif
