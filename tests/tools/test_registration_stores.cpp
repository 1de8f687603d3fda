// The registration service's stores through their one interface, each run against SQLite and
// against PostgreSQL (the cluster in KV_TEST_PG_URI): the schema and its version, the replay
// rule with many connections storing the same content at once, identical listings from both
// stores, and a store that cannot be written refused at the start with its own reason.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "postgres_fixture.h"
#include "registration_store.h"
#include "sealing_fixture.h"
#include "service_database.h"
#include "store_backend.h"

namespace {

namespace fs = std::filesystem;

// A fixed receiving time, so that listings of two stores compare byte for byte.
constexpr time_t received = 1797408000; // 2026-12-16T08:00:00Z

registration_judgement judge(const std::string &email) {
    const auto v =
        fixture::seal(fixture::request_record(), fixture::marketing_record(received), received);
    registration_judgement j{};
    EXPECT_TRUE(judge_registration(fixture::form_body(v, email), received, &j));
    return j;
}

registration_judgement judge_body(const std::string &body) {
    registration_judgement j{};
    EXPECT_TRUE(judge_registration(body, received, &j));
    return j;
}

std::string sqlite_value(const std::string &path, const std::string &sql) {
    const auto rows = sqlite_rows(path, sql, SQLITE_OPEN_READWRITE);
    return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
}

// A listing with its row ids replaced by the rows' places (1, 2, ...): PostgreSQL's ids may
// have gaps (an insert that meets stored content uses one up), SQLite's have none.
std::string with_places(const std::string &listing, bool json) {
    std::map<std::string, std::string> place;
    std::string out;
    size_t start = 0;
    while (start < listing.size()) {
        const size_t end = listing.find('\n', start);
        std::string line = listing.substr(start, end - start);
        start = end + 1;
        const std::string id_key = json ? "{\"id\":" : "";
        const size_t id_end = line.find(json ? ',' : '\t');
        const std::string id = line.substr(id_key.size(), id_end - id_key.size());
        place[id] = std::to_string(place.size() + 1);
        const size_t last = line.rfind(json ? ':' : '\t') + 1;
        const size_t last_end = json ? line.size() - 1 : line.size();
        const std::string replay_of = line.substr(last, last_end - last);
        const std::string mapped = place.count(replay_of) != 0 ? place[replay_of] : replay_of;
        out += id_key + place[id] + line.substr(id_end, last - id_end) + mapped +
               line.substr(last_end) + "\n";
    }
    return out;
}

// One store of each kind, fresh for each test.
class Stores : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        if (is_postgres()) {
            if (pg::server_uri().empty()) {
                GTEST_SKIP() << "KV_TEST_PG_URI is not set (scripts/test.sh starts a cluster)";
            }
            std::string error;
            pg::create_database("stores", &database, &error);
            ASSERT_TRUE(error.empty()) << error;
            target = database.uri;
        } else {
            dir = fs::temp_directory_path() / ("kv-stores-" + std::to_string(getpid()));
            fs::remove_all(dir);
            fs::create_directories(dir);
            target = (dir / "registrations.sqlite").string();
        }
    }
    void TearDown() override {
        if (!dir.empty()) {
            fs::remove_all(dir);
        }
    }
    bool is_postgres() const {
        return std::string(GetParam()) == "postgres";
    }
    // Runs a query in the store itself, for what the interface does not show.
    std::string value(const std::string &sql) const {
        return is_postgres() ? pg::value(target, sql) : sqlite_value(target, sql);
    }
    void run(const std::string &sql) const {
        if (is_postgres()) {
            EXPECT_EQ(pg::exec(target, sql), "");
        } else {
            sqlite3 *db = nullptr;
            sqlite3_open(target.c_str(), &db);
            EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
    }
    registration_store *open(store_purpose purpose, std::string *error = nullptr) const {
        std::string ignored;
        return open_registration_store(target.c_str(), purpose,
                                       error != nullptr ? error : &ignored);
    }

    fs::path dir;
    pg::database database;
    std::string target;
};

TEST_P(Stores, SchemaIsCreatedOnceVersionedAndANewerOneRefused) {
    for (int start = 0; start < 2; ++start) {
        std::string error;
        registration_store *store = open(store_for_starting, &error);
        ASSERT_NE(store, nullptr) << "start " << start << ": " << error;
        EXPECT_TRUE(store_answers(store, &error)) << error;
        close_registration_store(store);
    }
    EXPECT_EQ(value("SELECT count(*) FROM schema_version"), "1");
    EXPECT_EQ(value("SELECT version FROM schema_version"), std::to_string(store_schema_version));
    EXPECT_EQ(value("SELECT count(*) FROM registrations"), "0") << "the trial row is rolled back";

    run("UPDATE schema_version SET version = 99");
    std::string error;
    EXPECT_EQ(open(store_for_starting, &error), nullptr);
    EXPECT_NE(error.find("schema version 99"), std::string::npos) << error;
}

// A database that an earlier service made (version 1, with a row in it) takes the step to
// version 2 at the next start: its rows become online ones, and offline rows can be stored.
TEST_P(Stores, VersionOneDatabaseIsMigratedKeepingItsRows) {
    const std::string id_column = is_postgres()
                                      ? "id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"
                                      : "id INTEGER PRIMARY KEY";
    const std::string blob = is_postgres() ? "BYTEA" : "BLOB";
    run("CREATE TABLE registrations (" + id_column +
        ", received_utc TEXT NOT NULL, client_address TEXT NOT NULL, verdict INTEGER NOT NULL,"
        " reason TEXT, sealing_date TEXT, email TEXT, hardware_digest TEXT, request_record TEXT,"
        " marketing_record TEXT, content_digest " +
        blob +
        ", replay_of BIGINT REFERENCES registrations(id));"
        " CREATE UNIQUE INDEX registrations_content ON registrations(content_digest)"
        " WHERE content_digest IS NOT NULL;"
        " CREATE TABLE schema_version (version INTEGER NOT NULL);"
        " INSERT INTO schema_version VALUES (1);"
        " INSERT INTO registrations (received_utc, client_address, verdict, reason)"
        " VALUES ('2026-12-01T00:00:00Z', '192.0.2.3', -1, 'length value')");
    for (int start = 0; start < 2; ++start) {
        std::string error;
        registration_store *store = open(store_for_starting, &error);
        ASSERT_NE(store, nullptr) << "start " << start << ": " << error;
        close_registration_store(store);
    }
    EXPECT_EQ(value("SELECT version FROM schema_version"), "2");
    EXPECT_EQ(value("SELECT source || ':' || coalesce(missing_units, -7) || ':' || reason"
                    " FROM registrations"),
              "online:-7:length value");
    // The new columns' rule holds on the migrated table as on a new one.
    const std::string bad = "UPDATE registrations SET source = 'carrier-pigeon'";
    if (is_postgres()) {
        EXPECT_NE(pg::exec(target, bad), "");
    } else {
        sqlite3 *db = nullptr;
        sqlite3_open(target.c_str(), &db);
        EXPECT_EQ(sqlite3_exec(db, bad.c_str(), nullptr, nullptr, nullptr), SQLITE_CONSTRAINT);
        sqlite3_close(db);
    }
}

TEST_P(Stores, SameContentFromManyConnectionsAtOnceIsStoredOnce) {
    registration_store *first = open(store_for_starting);
    ASSERT_NE(first, nullptr);
    constexpr int connections = 8;
    const registration_judgement shared = judge("ops@keller-werkzeuge.de");
    std::vector<registration_store *> stores;
    for (int i = 0; i < connections; ++i) {
        stores.push_back(open(store_for_serving));
        ASSERT_NE(stores.back(), nullptr);
    }
    std::vector<int> verdicts(connections);
    std::vector<std::string> errors(connections);
    std::latch go(connections);
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&, i] {
            go.arrive_and_wait();
            verdicts[i] = store_registration(stores[i], shared, received, "192.0.2.1", &errors[i]);
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    for (int i = 0; i < connections; ++i) {
        EXPECT_EQ(verdicts[i], 1) << errors[i];
        close_registration_store(stores[i]);
    }
    close_registration_store(first);
    EXPECT_EQ(value("SELECT count(*) FROM registrations"), std::to_string(connections));
    EXPECT_EQ(value("SELECT count(*) FROM registrations WHERE content_digest IS NOT NULL"), "1");
    EXPECT_EQ(value("SELECT count(*) FROM registrations WHERE replay_of = (SELECT id FROM"
                    " registrations WHERE content_digest IS NOT NULL) AND email IS NULL"
                    " AND reason = 'replay'"),
              std::to_string(connections - 1));
}

// A store that the service cannot write must stop it from starting, with the store's reason.
TEST_P(Stores, StoreThatCannotBeWrittenIsRefusedWithItsOwnReason) {
    registration_store *store = open(store_for_starting);
    ASSERT_NE(store, nullptr);
    close_registration_store(store);
    if (is_postgres()) {
        run("ALTER DATABASE " + database.name + " SET default_transaction_read_only = on");
        std::string error;
        EXPECT_EQ(open(store_for_starting, &error), nullptr);
        EXPECT_NE(error.find("read-only transaction"), std::string::npos) << error;
        return;
    }
    // A read-only file, opened by an unprivileged user (root may write any file).
    ASSERT_EQ(chmod(target.c_str(), 0444), 0);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(3);
        }
        std::string error;
        registration_store *opened = open(store_for_starting, &error);
        const ssize_t n = write(pipe_fds[1], error.data(), error.size());
        _exit(opened == nullptr && n >= 0 ? 0 : 1);
    }
    close(pipe_fds[1]);
    std::string error;
    proc::drain(pipe_fds[0], &error);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "opened a read-only file";
    EXPECT_NE(error.find("readonly database"), std::string::npos) << error;
}

// Text that a client chose is listed with the tools' one escaping: a right-to-left override or
// isolate in a record cannot reorder the vendor's line, and a backslash cannot fake an escape.
TEST_P(Stores, ListingEscapesWhatCouldReorderTheLine) {
    const auto v =
        fixture::seal(fixture::request_record(u"Board\\Works \u2066Ltd.\u2069"),
                      fixture::marketing_record(received, u"Kel\u202eler\u200b"), received);
    registration_judgement j{};
    ASSERT_TRUE(judge_registration(fixture::form_body(v, "ops@example.com"), received, &j));
    ASSERT_EQ(j.verdict, KV_VERDICT_ACCEPTED) << (j.reason != nullptr ? j.reason : "");
    std::string error;
    registration_store *store = open(store_for_starting, &error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(store_registration(store, j, received, "192.0.2.7", &error), KV_VERDICT_ACCEPTED)
        << error;
    for (const bool json : {false, true}) {
        char *text = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&text, &size);
        EXPECT_TRUE(list_registrations(store, json, out, &error)) << error;
        fclose(out);
        const std::string listing(text, size);
        free(text);
        EXPECT_NE(listing.find("Board\\\\Works \\u2066Ltd.\\u2069&"), std::string::npos) << listing;
        EXPECT_NE(listing.find("Kel\\u202eler\\u200b#"), std::string::npos) << listing;
        for (const char *raw : {"\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x81\xa9", "\xe2\x80\x8b"}) {
            EXPECT_EQ(listing.find(raw), std::string::npos) << (json ? "JSON: " : "") << listing;
        }
        EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 1) << listing;
    }
    close_registration_store(store);
}

INSTANTIATE_TEST_SUITE_P(SqliteAndPostgres, Stores, ::testing::Values("sqlite", "postgres"));

// SQLite's one connection serves many threads at once and commits their requests in groups:
// the same content twice in one group is still one row and a replay, and each caller gets the
// verdict of its own request.
TEST(SqliteStore, OneConnectionForManyThreadsCommitsEachRequest) {
    const fs::path dir = fs::temp_directory_path() / ("kv-shared-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string target = (dir / "r.sqlite").string();
    std::string error;
    registration_store *store = open_registration_store(target.c_str(), store_for_starting, &error);
    ASSERT_NE(store, nullptr) << error;
    ASSERT_TRUE(store_is_shared(store));
    constexpr int threads = 16;
    std::vector<registration_judgement> judgements;
    for (int i = 0; i < threads; ++i) {
        // Even threads send one shared content, odd ones each their own; one is pending.
        judgements.push_back(judge(i == 1       ? std::string("WaitForEmail")
                                   : i % 2 == 0 ? std::string("ops@keller-werkzeuge.de")
                                                : "ops" + std::to_string(i) + "@keller.de"));
    }
    std::vector<int> verdicts(threads);
    std::latch go(threads);
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i) {
        running.emplace_back([&, i] {
            go.arrive_and_wait();
            std::string why;
            verdicts[i] = store_registration(store, judgements[i], received, "192.0.2.9", &why);
        });
    }
    for (std::thread &t : running) {
        t.join();
    }
    close_registration_store(store);
    for (int i = 0; i < threads; ++i) {
        EXPECT_EQ(verdicts[i], i == 1 ? KV_VERDICT_WAIT_FOR_EMAIL : KV_VERDICT_ACCEPTED)
            << "thread " << i;
    }
    EXPECT_EQ(sqlite_value(target, "SELECT count(*) FROM registrations"), "16");
    EXPECT_EQ(sqlite_value(target, "SELECT count(*) FROM registrations WHERE email ="
                                   " 'ops@keller-werkzeuge.de'"),
              "1");
    EXPECT_EQ(
        sqlite_value(target, "SELECT count(*) FROM registrations WHERE replay_of IS NOT NULL"),
        "7");
    EXPECT_EQ(sqlite_value(target, "SELECT count(*) FROM registrations WHERE replay_of IS NULL"
                                   " AND content_digest IS NOT NULL"),
              "9");
    fs::remove_all(dir);
}

// The same requests stored in both stores list the same, byte for byte, in both forms.
TEST(StoresCompared, ListTheSameRowsAlike) {
    if (pg::server_uri().empty()) {
        GTEST_SKIP() << "KV_TEST_PG_URI is not set";
    }
    pg::database database;
    std::string error;
    pg::create_database("compared", &database, &error);
    ASSERT_TRUE(error.empty()) << error;
    const fs::path dir = fs::temp_directory_path() / ("kv-compared-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string sqlite_target = (dir / "r.sqlite").string();

    const std::vector<registration_judgement> requests = {
        judge("WaitForEmail"),
        judge("ops@keller-werkzeuge.de"),
        judge("ops@keller-werkzeuge.de"), // a replay
        judge("someone@gmail.com"),
        judge_body("req=x&email=a%09b&marketing=y&len_request=1&len_marketing=1"),
    };
    std::string listings[2][2];
    const std::string targets[2] = {sqlite_target, database.uri};
    for (int t = 0; t < 2; ++t) {
        registration_store *store =
            open_registration_store(targets[t].c_str(), store_for_starting, &error);
        ASSERT_NE(store, nullptr) << error;
        std::vector<int> verdicts;
        for (const registration_judgement &j : requests) {
            verdicts.push_back(store_registration(store, j, received, "192.0.2.7", &error));
        }
        EXPECT_EQ(verdicts, (std::vector<int>{-3, 1, 1, -2, -1})) << targets[t];
        for (int json = 0; json < 2; ++json) {
            char *text = nullptr;
            size_t size = 0;
            FILE *out = open_memstream(&text, &size);
            EXPECT_TRUE(list_registrations(store, json == 1, out, &error)) << error;
            fclose(out);
            listings[t][json].assign(text, size);
            free(text);
        }
        close_registration_store(store);
    }
    EXPECT_EQ(with_places(listings[0][0], false), with_places(listings[1][0], false));
    EXPECT_EQ(with_places(listings[0][1], true), with_places(listings[1][1], true));
    EXPECT_EQ(listings[0][0], with_places(listings[0][0], false)) << "SQLite's ids have no gaps";
    const std::string json = with_places(listings[1][1], true);
    EXPECT_NE(json.find("{\"id\":3,\"received_utc\":\"2026-12-16T08:00:00Z\","
                        "\"source\":\"online\",\"client_address\":\"192.0.2.7\",\"verdict\":1,"
                        "\"reason\":\"replay\""),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"replay_of\":2}"), std::string::npos) << json;
    fs::remove_all(dir);
}

} // namespace
