// PostgreSQL and scratch folders for the tool tests: the throwaway cluster that ctest starts
// before them (the tools_pg fixture of tests/tools/CMakeLists.txt, its URI in KV_TEST_PG_URI),
// a fresh database in it for each test, clusters of a test's own (through
// scripts/pg-test-cluster.sh) for tests that stop, hang or replace the server, and a folder of
// the test's own, removed at its end.
#ifndef KV_TESTS_TOOLS_POSTGRES_FIXTURE_H
#define KV_TESTS_TOOLS_POSTGRES_FIXTURE_H

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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
// With a port, "start" makes it listen on 127.0.0.1 at that port as well.
inline std::string cluster(const std::string &command, const std::string &dir,
                           const std::string &port = "") {
    std::vector<std::string> args = {KV_PG_CLUSTER_SCRIPT, command, dir};
    if (!port.empty()) {
        args.push_back(port);
    }
    const proc::result r = proc::run("/bin/bash", args);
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

// A cluster of the test's own in a short folder under /tmp, stopped and removed at the end.
// uri is "" when it did not start.
struct own_cluster {
    std::string dir;
    std::string uri;
    explicit own_cluster(const std::string &name, const std::string &port = "")
        : dir("/tmp/kvpg-" + std::to_string(getpid()) + "-" + name) {
        std::filesystem::remove_all(dir);
        uri = cluster("start", dir, port);
    }
    own_cluster(const own_cluster &) = delete;
    own_cluster &operator=(const own_cluster &) = delete;
    ~own_cluster() {
        cluster("stop", dir);
        std::filesystem::remove_all(dir);
    }
};

// The running test's name, lower-case letters and digits only, at most n of them (for the
// names of databases and folders).
inline std::string test_tag(size_t n = 24) {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string tag;
    for (const char *p = info->name(); *p != '\0' && tag.size() < n; ++p) {
        if (isalnum(static_cast<unsigned char>(*p))) {
            tag += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
        }
    }
    return tag;
}

// Gives db a fresh database in the shared cluster, or skips the test when it runs without one
// (a test binary run by hand; under ctest the tools_pg fixture provides it).
inline void use_database(database *db) {
    if (server_uri().empty()) {
        GTEST_SKIP() << "KV_TEST_PG_URI is not set: run the test through ctest, which starts a"
                        " cluster, or start one with scripts/pg-test-cluster.sh";
    }
    std::string error;
    create_database(test_tag(), db, &error);
    ASSERT_TRUE(error.empty()) << error;
}

} // namespace pg

// In a test body: a fresh database in *db, or the test ends here, skipped (see use_database).
#define KV_USE_DATABASE(db)                                                                        \
    ASSERT_NO_FATAL_FAILURE(pg::use_database(db));                                                 \
    if (::testing::Test::IsSkipped()) {                                                            \
        return;                                                                                    \
    }

// A folder of the test's own under the temporary directory, empty at the start and removed at
// the end.
struct scratch_folder {
    std::filesystem::path path;
    scratch_folder()
        : path(std::filesystem::temp_directory_path() /
               ("kv-" + std::to_string(getpid()) + "-" + pg::test_tag(40))) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    scratch_folder(const scratch_folder &) = delete;
    scratch_folder &operator=(const scratch_folder &) = delete;
    ~scratch_folder() {
        std::filesystem::remove_all(path);
    }
    std::string file(const std::string &name) const {
        return (path / name).string();
    }
};

#endif
