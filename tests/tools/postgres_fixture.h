// PostgreSQL for the tool tests: the throwaway cluster that scripts/test.sh starts (its URI in
// KV_TEST_PG_URI), a fresh database in it for each test, and clusters of a test's own (through
// scripts/pg-test-cluster.sh) for tests that stop the server.
#ifndef KV_TESTS_TOOLS_POSTGRES_FIXTURE_H
#define KV_TESTS_TOOLS_POSTGRES_FIXTURE_H

#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tool_processes.h"

namespace pg {

// The cluster's URI, or "" when the tests run without PostgreSQL.
inline std::string server_uri() {
    const char *uri = getenv("KV_TEST_PG_URI");
    return uri != nullptr ? uri : "";
}

// Runs sql on the database of uri; "" on success, else the server's message.
inline std::string exec(const std::string &uri, const std::string &sql) {
    PGconn *conn = PQconnectdb(uri.c_str());
    std::string error;
    if (PQstatus(conn) != CONNECTION_OK) {
        error = PQerrorMessage(conn);
    } else {
        PQsetNoticeProcessor(
            conn, [](void *, const char *) {}, nullptr);
        PGresult *result = PQexec(conn, sql.c_str());
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            error = PQresultErrorMessage(result);
        }
        PQclear(result);
    }
    PQfinish(conn);
    return error;
}

// The first column of the first row of a query, or "" (for counts and checks).
inline std::string value(const std::string &uri, const std::string &sql) {
    PGconn *conn = PQconnectdb(uri.c_str());
    std::string text;
    if (PQstatus(conn) == CONNECTION_OK) {
        PGresult *result = PQexec(conn, sql.c_str());
        if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0) {
            text = PQgetvalue(result, 0, 0);
        }
        PQclear(result);
    }
    PQfinish(conn);
    return text;
}

// uri with its database name replaced by name (the URIs here are "postgresql://HOST/DB?...").
inline std::string with_database(const std::string &uri, const std::string &name) {
    const size_t scheme = uri.find("://");
    const size_t slash = uri.find('/', scheme + 3);
    const size_t query = uri.find('?', scheme + 3);
    const std::string base = uri.substr(0, slash == std::string::npos ? query : slash);
    return base + "/" + name + (query == std::string::npos ? "" : uri.substr(query));
}

// A database of its own for one test, dropped again at the end.
struct database {
    std::string name;
    std::string uri; // "" when it could not be created
    database() = default;
    database(const database &) = delete;
    database &operator=(const database &) = delete;
    ~database() {
        if (!uri.empty()) {
            exec(server_uri(), "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
        }
    }
};

// tag: lower-case letters, digits and '_'.
inline void create_database(const std::string &tag, database *db, std::string *error) {
    db->name = "kv_" + tag + "_" + std::to_string(getpid());
    exec(server_uri(), "DROP DATABASE IF EXISTS " + db->name + " WITH (FORCE)");
    *error = exec(server_uri(), "CREATE DATABASE " + db->name);
    if (error->empty()) {
        db->uri = with_database(server_uri(), db->name);
    }
}

// A cluster of the test's own in dir (which must be short and reachable by the server's user):
// "start" prints its URI last; "stop" stops it. Returns the URI, or "" on failure.
inline std::string cluster(const std::string &command, const std::string &dir) {
    const proc::result r = proc::run("/bin/bash", {KV_PG_CLUSTER_SCRIPT, command, dir});
    if (r.exit_code != 0) {
        return "";
    }
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    const size_t last = out.rfind('\n');
    return command == "stop" ? "stopped" : out.substr(last == std::string::npos ? 0 : last + 1);
}

} // namespace pg

#endif
