// The registration service's stores through their one interface, each run against SQLite and
// against PostgreSQL (the cluster in KV_TEST_PG_URI): the schema and its version, the replay
// rule with many connections storing the same content at once, identical listings from both
// stores, a store that cannot be written refused at the start with its own reason, failed
// writes and the health check that follows them, and the targets that are refused.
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
#include "store_health.h"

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

store_deadline in_seconds(int n) {
    return store_clock::now() + std::chrono::seconds(n);
}

// Stores and returns the verdict, 0 when the rows were not committed.
int store_verdict(registration_store *s, const registration_judgement &j, const char *address,
                  std::string *error = nullptr) {
    const store_result r = store_registration(s, j, received, address, in_seconds(5));
    if (error != nullptr) {
        *error = r.error;
    }
    return r.outcome == store_committed ? r.verdict : 0;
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
        if (is_postgres()) {
            ASSERT_NO_FATAL_FAILURE(pg::use_database(&database));
            target = database.uri;
        } else {
            target = folder.file("registrations.sqlite");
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

    scratch_folder folder;
    pg::database database;
    std::string target;
};

TEST_P(Stores, SchemaIsCreatedOnceVersionedAndANewerOneRefused) {
    for (int start = 0; start < 2; ++start) {
        std::string error;
        registration_store *store = open(store_for_starting, &error);
        ASSERT_NE(store, nullptr) << "start " << start << ": " << error;
        EXPECT_TRUE(store_trial_write(store, in_seconds(5), &error)) << error;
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
// version 2 at the next start: its rows become online ones, and the new columns have their
// rule.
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
    EXPECT_EQ(value("SELECT version FROM schema_version"), std::to_string(store_schema_version));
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
            verdicts[i] = store_verdict(stores[i], shared, "192.0.2.1", &errors[i]);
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

// Statements are prepared once on a connection: after the server ended that connection (and
// with it what was prepared there), the next requests, a replay among them, are stored on a
// connection made again, which prepares them again.
TEST(PostgresStore, ConnectionEndedByTheServerPreparesItsStatementsAgain) {
    pg::database database;
    ASSERT_NO_FATAL_FAILURE(pg::use_database(&database));
    std::string error;
    registration_store *first =
        open_registration_store(database.uri.c_str(), store_for_starting, &error);
    ASSERT_NE(first, nullptr) << error;
    close_registration_store(first);
    registration_store *store =
        open_registration_store(database.uri.c_str(), store_for_serving, &error);
    ASSERT_NE(store, nullptr) << error;
    const registration_judgement a = judge("a@keller-werkzeuge.de");
    const registration_judgement b = judge("b@keller-werkzeuge.de");
    const registration_judgement malformed = judge_body("req=x");
    ASSERT_EQ(store_verdict(store, a, "192.0.2.1", &error), 1) << error;
    ASSERT_EQ(store_verdict(store, malformed, "192.0.2.1", &error), malformed.verdict) << error;
    for (int round = 0; round < 2; ++round) {
        // The service's one connection to this database, ended (waiting until it is gone).
        EXPECT_EQ(pg::value(database.uri,
                            "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, 5000))"
                            " FROM pg_stat_activity WHERE datname = current_database() AND"
                            " application_name = 'kv-registration-service'"),
                  "1");
        EXPECT_EQ(store_verdict(store, a, "192.0.2.2", &error), 1) << error; // a replay
        EXPECT_EQ(store_verdict(store, malformed, "192.0.2.2", &error), malformed.verdict) << error;
    }
    EXPECT_EQ(store_verdict(store, b, "192.0.2.3", &error), 1) << error;
    close_registration_store(store);
    EXPECT_EQ(pg::value(database.uri, "SELECT count(*) FROM registrations"), "7");
    EXPECT_EQ(pg::value(database.uri, "SELECT count(*) FROM registrations WHERE reason = 'replay'"),
              "2");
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

// A writer that gathered several requests stores them with one call (SQLite: one transaction):
// each gets its own outcome, a replay within the group included, and a request whose deadline
// has passed is not answered for, whatever became of its row.
TEST_P(Stores, RequestsGatheredByOneWriterGetTheirOwnOutcomes) {
    registration_store *store = open(store_for_starting);
    ASSERT_NE(store, nullptr);
    const registration_judgement pending = judge("WaitForEmail");
    const registration_judgement accepted = judge("ops@keller-werkzeuge.de");
    const registration_judgement malformed = judge_body("req=x");
    const registration_judgement late = judge("late@keller-werkzeuge.de");
    const store_deadline soon = in_seconds(5);
    const store_deadline passed = store_clock::now() - std::chrono::seconds(1);
    const store_request requests[] = {
        {&pending, received, "192.0.2.4", soon},  {&accepted, received, "192.0.2.4", soon},
        {&accepted, received, "192.0.2.4", soon}, {&malformed, received, "192.0.2.4", soon},
        {&late, received, "192.0.2.4", passed},
    };
    constexpr size_t n = sizeof requests / sizeof requests[0];
    store_result results[n];
    store_registrations(store, requests, n, results);
    const store_outcome outcomes[n] = {store_committed, store_committed, store_committed,
                                       store_committed, store_deadline_passed};
    const int verdicts[n] = {KV_VERDICT_WAIT_FOR_EMAIL, KV_VERDICT_ACCEPTED, KV_VERDICT_ACCEPTED,
                             KV_VERDICT_MALFORMED, 0};
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(results[i].outcome, outcomes[i]) << i << ": " << results[i].error;
        EXPECT_EQ(results[i].verdict, verdicts[i]) << i;
    }
    close_registration_store(store);
    EXPECT_EQ(value("SELECT count(*) FROM registrations WHERE email = 'ops@keller-werkzeuge.de'"),
              "1");
    EXPECT_EQ(value("SELECT count(*) FROM registrations WHERE reason = 'replay'"), "1");
}

// A database that refuses every write (triggers here; a full disk or a lost right in life):
// each write fails with the database's reason on one line, the health check says so at once and
// stays unhealthy, with a trial write at most once a second, until a trial write succeeds.
TEST_P(Stores, RefusedWritesFailOnOneLineAndHealthWaitsForATrialWrite) {
    registration_store *store = open(store_for_starting);
    ASSERT_NE(store, nullptr);
    store_health *health = store_health_new(target.c_str(), std::chrono::seconds(2));
    std::string reason;
    EXPECT_TRUE(store_health_check(health, &reason)) << reason;

    if (is_postgres()) {
        run("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
            " RAISE EXCEPTION E'refused here\\nsecond line'; END $$;"
            "CREATE TRIGGER refuse BEFORE INSERT ON registrations"
            " FOR EACH ROW EXECUTE FUNCTION refuse()");
    } else {
        for (const char *table : {"registrations", "store_probe"}) {
            for (const char *event : {"INSERT", "UPDATE"}) {
                run(std::string("CREATE TRIGGER refuse_") + event + "_" + table + " BEFORE " +
                    event + " ON " + table +
                    " BEGIN SELECT RAISE(ABORT, 'refused here\nsecond line'); END");
            }
        }
    }
    const store_result refused = store_registration(store, judge("ops@keller-werkzeuge.de"),
                                                    received, "192.0.2.3", in_seconds(5));
    EXPECT_EQ(refused.outcome, store_failed);
    EXPECT_EQ(refused.verdict, 0);
    EXPECT_NE(refused.error.find("refused here; second line"), std::string::npos) << refused.error;
    store_health_note_write(health, refused);
    EXPECT_FALSE(store_health_check(health, &reason)) << "the trial write must fail too";
    EXPECT_NE(reason.find("refused here; second line"), std::string::npos) << reason;
    EXPECT_FALSE(store_health_check(health, &reason));
    EXPECT_EQ(reason, "") << "a second trial write within the second";

    run(is_postgres() ? "DROP TRIGGER refuse ON registrations"
                      : "DROP TRIGGER refuse_INSERT_registrations;"
                        "DROP TRIGGER refuse_UPDATE_registrations;"
                        "DROP TRIGGER refuse_INSERT_store_probe;"
                        "DROP TRIGGER refuse_UPDATE_store_probe");
    EXPECT_FALSE(store_health_check(health, &reason)) << "healthy again without a trial write";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_TRUE(store_health_check(health, &reason)) << reason;
    EXPECT_EQ(store_verdict(store, judge("ops@keller-werkzeuge.de"), "192.0.2.3"), 1);
    store_health_free(health);
    close_registration_store(store);
    EXPECT_EQ(value("SELECT count(*) FROM registrations"), "1") << "no row of a trial write";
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
    EXPECT_EQ(store_verdict(store, j, "192.0.2.7", &error), KV_VERDICT_ACCEPTED) << error;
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

// --list's range: both days included, whatever the time of day, and a limit that keeps the
// newest rows of the range, still listed oldest first.
TEST_P(Stores, ListingTakesADayRangeAndTheNewestRows) {
    std::string error;
    registration_store *store = open(store_for_starting, &error);
    ASSERT_NE(store, nullptr) << error;
    // 2026-12-14T23:59:59Z, then 2026-12-15 at 00:00:00, 12:00:00 and 23:59:59, 2026-12-16.
    const time_t day = 86400;
    const time_t times[] = {received - 8 * 3600 - day - 1, received - 8 * 3600 - day,
                            received + 4 * 3600 - day, received + 16 * 3600 - 1 - day, received};
    int n = 0;
    for (const time_t t : times) {
        const std::string address = "192.0.2." + std::to_string(++n);
        EXPECT_EQ(store_registration(store, judge_body("req=x"), t, address.c_str(), in_seconds(5))
                      .outcome,
                  store_committed);
    }
    struct range_case {
        listing_range range;
        std::vector<std::string> addresses;
    };
    const range_case cases[] = {
        {{}, {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"}},
        {{"2026-12-15", "2026-12-15", 0}, {"192.0.2.2", "192.0.2.3", "192.0.2.4"}},
        {{"2026-12-15", "", 0}, {"192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"}},
        {{"", "2026-12-14", 0}, {"192.0.2.1"}},
        {{"", "", 2}, {"192.0.2.4", "192.0.2.5"}},
        {{"2026-12-15", "2026-12-15", 2}, {"192.0.2.3", "192.0.2.4"}},
        {{"2026-12-17", "", 0}, {}},
    };
    for (const range_case &c : cases) {
        char *text = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&text, &size);
        EXPECT_TRUE(list_registrations(store, false, out, &error, c.range)) << error;
        fclose(out);
        const std::string listing(text, size);
        free(text);
        std::vector<std::string> addresses;
        for (size_t start = 0; start < listing.size(); start = listing.find('\n', start) + 1) {
            const size_t tab =
                listing.find('\t', listing.find('\t', listing.find('\t', start) + 1) + 1);
            addresses.push_back(listing.substr(tab + 1, listing.find('\t', tab + 1) - tab - 1));
        }
        EXPECT_EQ(addresses, c.addresses)
            << c.range.since << ".." << c.range.until << " limit " << c.range.limit;
    }
    close_registration_store(store);
}

INSTANTIATE_TEST_SUITE_P(SqliteAndPostgres, Stores, ::testing::Values("sqlite", "postgres"));

// The store holds addresses and names: a new file and its -wal and -shm are the owner's alone,
// whatever the umask.
TEST(SqliteStore, NewFileAndItsLogsAreTheOwnersAlone) {
    const scratch_folder folder;
    const std::string target = folder.file("r.sqlite");
    const mode_t saved = umask(022);
    std::string error;
    registration_store *store = open_registration_store(target.c_str(), store_for_starting, &error);
    umask(saved);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(store_verdict(store, judge("ops@keller-werkzeuge.de"), "192.0.2.7"), 1);
    for (const char *suffix : {"", "-wal", "-shm"}) {
        struct stat info {};
        ASSERT_EQ(stat((target + suffix).c_str(), &info), 0) << suffix;
        EXPECT_EQ(info.st_mode & 0777, 0600U) << target << suffix;
    }
    close_registration_store(store);
}

// A password in a PostgreSQL URI, wherever libpq would read it, stops the store from opening,
// and no message shows it; where it should go is said instead.
TEST(StoreTargets, PasswordsAreRefusedAndNeverShown) {
    const struct {
        const char *target;
        bool refused;
        const char *shown;
    } cases[] = {
        {"postgresql://kv:s3cret@db.example/kv", true, "postgresql://kv:***@db.example/kv"},
        {"postgres://kv:s3cret@h1:5432,h2:5433/kv?target_session_attrs=read-write", true,
         "postgres://kv:***@h1:5432,h2:5433/kv?target_session_attrs=read-write"},
        {"postgresql://db/kv?sslmode=require&password=s3cret&user=kv", true,
         "postgresql://db/kv?sslmode=require&password=***&user=kv"},
        // libpq decodes the keys of parameters as well
        {"postgresql://db/kv?pass%77ord=s3cret", true, "postgresql://db/kv?pass%77ord=***"},
        {"postgresql:///?service=kv", false, "postgresql:///?service=kv"},
        {"postgresql://kv@h1,h2/kv?target_session_attrs=read-write", false,
         "postgresql://kv@h1,h2/kv?target_session_attrs=read-write"},
        // an '@' after the host is no user part
        {"postgresql://db/kv?application_name=a:b@c", false,
         "postgresql://db/kv?application_name=a:b@c"},
        // not a URI: a SQLite file, whatever its name holds
        {"kv:s3cret@registrations.sqlite", false, "kv:s3cret@registrations.sqlite"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        std::string error;
        EXPECT_EQ(store_target_acceptable(c.target, &error), !c.refused);
        EXPECT_EQ(store_target_text(c.target), c.shown);
        if (c.refused) {
            EXPECT_NE(error.find("~/.pgpass"), std::string::npos) << error;
            EXPECT_NE(error.find("service="), std::string::npos) << error;
            error.clear();
            EXPECT_EQ(open_registration_store(c.target, store_for_listing, &error), nullptr);
            EXPECT_NE(error.find("password"), std::string::npos) << error;
            EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
        }
    }
}

// Instances started together on a new file all start: the switch to WAL and the schema wait
// for each other rather than fail with "database is locked". Separate processes, since
// SQLite's locks between the connections of one process work otherwise.
TEST(SqliteStore, InstancesStartingTogetherOnANewFileAllStart) {
    const scratch_folder folder;
    constexpr int rounds = 12;
    constexpr int instances = 12;
    int failed = 0;
    std::string errors;
    for (int round = 0; round < rounds; ++round) {
        const std::string target = folder.file("r" + std::to_string(round) + ".sqlite");
        int go[2];
        int report[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(report), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < instances; ++i) {
            const pid_t child = fork();
            if (child == 0) {
                close(go[1]);
                close(report[0]);
                char byte;
                (void)!read(go[0], &byte, 1); // end-of-file: every instance starts now
                std::string error;
                registration_store *store =
                    open_registration_store(target.c_str(), store_for_starting, &error);
                error += "\n";
                if (store == nullptr) {
                    (void)!write(report[1], error.data(), error.size());
                }
                _exit(store != nullptr ? 0 : 1);
            }
            children.push_back(child);
        }
        close(go[0]);
        close(report[1]);
        close(go[1]);
        for (const pid_t child : children) {
            int status = 0;
            waitpid(child, &status, 0);
            failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
        }
        proc::drain(report[0], &errors);
        close(report[0]);
        EXPECT_EQ(sqlite_value(target, "SELECT count(*) FROM schema_version"), "1");
    }
    EXPECT_EQ(failed, 0) << "of " << rounds * instances << " starts: " << errors;
}

// A lock held by another writer ends the wait at the request's deadline, not at a fixed
// time-out of SQLite's, and nothing is committed.
TEST(SqliteStore, LockWaitEndsAtTheDeadline) {
    const scratch_folder folder;
    const std::string target = folder.file("r.sqlite");
    std::string error;
    registration_store *store = open_registration_store(target.c_str(), store_for_starting, &error);
    ASSERT_NE(store, nullptr) << error;
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open(target.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto start = store_clock::now();
    const store_result locked =
        store_registration(store, judge("ops@keller-werkzeuge.de"), received, "192.0.2.5",
                           start + std::chrono::milliseconds(300));
    const auto waited = store_clock::now() - start;
    EXPECT_EQ(locked.outcome, store_failed);
    EXPECT_NE(locked.error.find("database is locked"), std::string::npos) << locked.error;
    EXPECT_GE(waited, std::chrono::milliseconds(300)) << "gave up before the deadline";
    EXPECT_LT(waited, std::chrono::seconds(3)) << "waited on past the deadline";
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(store_verdict(store, judge("ops@keller-werkzeuge.de"), "192.0.2.5"), 1);
    close_registration_store(store);
}

// A full disk (a small file system of the test's own): writes fail, and so does the health
// check's trial write, which a rolled-back transaction would not (SQLite need not write it);
// with space again the next trial write makes the store healthy. Needs root for the mount.
TEST(SqliteStore, FullDiskFailsWritesAndTheHealthCheckUntilThereIsSpace) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    const scratch_folder folder;
    const std::string mount_point = folder.file("disk");
    fs::create_directories(mount_point);
    if (proc::run("/bin/mount", {"-t", "tmpfs", "-o", "size=1m", "tmpfs", mount_point}).exit_code !=
        0) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    struct unmount_at_end {
        std::string at;
        ~unmount_at_end() {
            proc::run("/bin/umount", {at});
        }
    } unmount{mount_point};
    const std::string target = mount_point + "/r.sqlite";
    std::string error;
    registration_store *store = open_registration_store(target.c_str(), store_for_starting, &error);
    ASSERT_NE(store, nullptr) << error;
    store_health *health = store_health_new(target.c_str(), std::chrono::seconds(2));
    std::string reason;
    ASSERT_TRUE(store_health_check(health, &reason)) << reason;

    const std::string filler = mount_point + "/filler";
    {
        FILE *f = fopen(filler.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::vector<char> block(4096, 'x');
        while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
        }
        fclose(f);
    }
    const store_result full = store_registration(store, judge("ops@keller-werkzeuge.de"), received,
                                                 "192.0.2.6", in_seconds(5));
    EXPECT_NE(full.outcome, store_committed);
    EXPECT_NE(full.error.find("full"), std::string::npos) << full.error;
    store_health_note_write(health, full);
    EXPECT_FALSE(store_health_check(health, &reason)) << "the trial write met no full disk";
    EXPECT_NE(reason.find("full"), std::string::npos) << reason;

    fs::remove(filler);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_TRUE(store_health_check(health, &reason)) << reason;
    EXPECT_EQ(store_verdict(store, judge("ops@keller-werkzeuge.de"), "192.0.2.6"), 1);
    store_health_free(health);
    close_registration_store(store);
}

// SQLite's one connection serves many threads at once and commits their requests in groups:
// the same content twice in one group is still one row and a replay, and each caller gets the
// verdict of its own request.
TEST(SqliteStore, OneConnectionForManyThreadsCommitsEachRequest) {
    const scratch_folder folder;
    const std::string target = folder.file("r.sqlite");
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
            verdicts[i] = store_verdict(store, judgements[i], "192.0.2.9");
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
}

// The store's connection leaves the log's checkpoints to a thread of its own: as rows go on
// being written, the log is copied into the file and begun again, and it stays near the size
// at which a checkpoint is asked for (1000 pages) instead of growing with every row.
TEST(SqliteStore, LogIsCheckpointedWhileRowsAreWritten) {
    const scratch_folder folder;
    const std::string target = folder.file("r.sqlite");
    std::string error;
    registration_store *store = open_registration_store(target.c_str(), store_for_starting, &error);
    ASSERT_NE(store, nullptr) << error;
    constexpr int groups = 150;
    constexpr int per_group = 10;
    uintmax_t largest_log = 0;
    for (int g = 0; g < groups; ++g) {
        std::vector<registration_judgement> judgements;
        for (int i = 0; i < per_group; ++i) {
            judgements.push_back(judge("ops" + std::to_string(g * per_group + i) + "@keller.de"));
        }
        std::vector<store_request> requests;
        for (const registration_judgement &j : judgements) {
            requests.push_back({&j, received, "192.0.2.10", in_seconds(10)});
        }
        std::vector<store_result> results(requests.size());
        store_registrations(store, requests.data(), requests.size(), results.data());
        for (const store_result &r : results) {
            ASSERT_EQ(r.outcome, store_committed) << r.error;
        }
        largest_log = std::max(largest_log, fs::file_size(target + "-wal"));
    }
    EXPECT_EQ(sqlite_value(target, "SELECT count(*) FROM registrations"),
              std::to_string(groups * per_group));
    const uintmax_t page_frame = 4096 + 24;
    EXPECT_LT(largest_log, 2500 * page_frame) << "the log grew without checkpoints";
    close_registration_store(store);
}

// The same requests stored in both stores list the same, byte for byte, in both forms.
TEST(StoresCompared, ListTheSameRowsAlike) {
    pg::database database;
    KV_USE_DATABASE(&database);
    std::string error;
    const scratch_folder folder;
    const std::string sqlite_target = folder.file("r.sqlite");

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
            verdicts.push_back(store_verdict(store, j, "192.0.2.7", &error));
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
}

} // namespace
