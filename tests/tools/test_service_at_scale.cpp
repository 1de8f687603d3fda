// The registration service run as a vendor runs it at scale: one port per instance, several
// instances on one PostgreSQL database with the real program among many concurrent clients,
// kill -9 and a restarted database under load, a file held locked, and slow or silent clients
// beside an honest one. Loops and waits are bounded; every request that got a verdict must be
// in the database exactly once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "postgres_fixture.h"
#include "registration_form.h"
#include "service_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string program = KV_E2E_PROGRAM;

// Each test has a folder of its own, and a database of its own when it asks for one.
class ServiceAtScale : public ::testing::Test {
  protected:
    scratch_folder folder;
    const fs::path &dir = folder.path;
    pg::database database;
};

// Every address in answered has exactly one row of its own.
void expect_each_stored_once(const std::string &target, const std::vector<std::string> &answered) {
    std::vector<load::row> rows;
    std::string why;
    ASSERT_TRUE(load::stored_rows(target, &rows, &why)) << why;
    int missing = 0;
    int doubled = 0;
    for (const std::string &email : answered) {
        const int n = load::rows_with(rows, email);
        missing += n == 0 ? 1 : 0;
        doubled += n > 1 ? 1 : 0;
    }
    EXPECT_EQ(missing, 0) << "requests answered with a verdict but not stored, of "
                          << answered.size();
    EXPECT_EQ(doubled, 0) << "requests stored twice";
}

// A POST that asks the service to close the connection after its reply, so that the service's
// end of it stays in TIME_WAIT on the service's port.
proc::reply post_and_close(const std::string &url, const std::string &body) {
    return proc::request(url, load::ca_file, body, {"Connection: close"});
}

// GET /healthz: the status, 0 when there was no answer.
long health(const std::string &service_url) {
    const std::string url = service_url.substr(0, service_url.rfind('/')) + "/healthz";
    proc::reply r;
    CURL *curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, load::ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, proc::collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    }
    curl_easy_cleanup(curl);
    return r.status;
}

TEST_F(ServiceAtScale, SecondInstanceOnThePortIsRefusedAndARestartBindsAtOnce) {
    auto first = load::start(load::serving_args((dir / "a.sqlite").string()));
    ASSERT_GT(first->s.pid, 0);
    const std::string port = std::to_string(first->s.port);

    // A second instance on the same port, by mistake: it must fail, not share the port.
    int in = -1;
    int out = -1;
    int err = -1;
    std::vector<std::string> args = load::serving_args((dir / "b.sqlite").string());
    args.insert(args.begin(), {"--port", port});
    const pid_t second = proc::spawn(load::service_binary, args, "", {}, &in, &out, &err);
    close(in);
    pollfd wait_exit = {err, POLLIN, 0};
    std::string second_out;
    std::string second_err;
    for (int i = 0; i < 100 && poll(&wait_exit, 1, 100) >= 0; ++i) {
        char buffer[512];
        const ssize_t n = read(err, buffer, sizeof buffer);
        if (n <= 0) {
            break; // the second instance ended
        }
        second_err.append(buffer, static_cast<size_t>(n));
    }
    kill(second, SIGKILL); // in case it serves after all
    proc::drain(out, &second_out);
    proc::result r = proc::finish(second, {});
    close(out);
    close(err);
    EXPECT_EQ(r.exit_code, 2) << second_out << second_err;
    EXPECT_NE(second_err.find("cannot listen"), std::string::npos) << second_err;

    // The first served on (a request that closes its connection, leaving TIME_WAIT behind);
    // a restart on the same port right after must bind at once.
    EXPECT_EQ(post_and_close(first->s.url, fixture::form_body(load::values(), "a@keller.de")).body,
              verdict_text(KV_VERDICT_ACCEPTED));
    EXPECT_EQ(load::stop(first.get()).exit_code, 0);
    std::vector<std::string> again = load::serving_args((dir / "a.sqlite").string());
    again.insert(again.begin(), {"--port", port});
    auto restarted = load::start(again);
    ASSERT_GT(restarted->s.pid, 0) << "a restart on port " << port << " could not listen";
    EXPECT_EQ(restarted->s.port, first->s.port);
    EXPECT_EQ(load::stop(restarted.get()).exit_code, 0);
}

// A file held locked by another writer: requests get no verdict, the log says why in SQLite's
// words, and serving resumes once the lock is gone.
TEST_F(ServiceAtScale, LockedFileGetsNoVerdictWithItsReasonThenServesAgain) {
    const std::string db = (dir / "r.sqlite").string();
    auto service = load::start(load::serving_args(db));
    ASSERT_GT(service->s.pid, 0);
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const proc::reply locked =
        proc::post(service->s.url, load::ca_file, fixture::form_body(load::values(), "l@k.de"));
    EXPECT_EQ(locked.status, 503) << locked.body;
    EXPECT_TRUE(service->log_shows("verdict none (storage failed: database is locked)"))
        << service->log_now();
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(
        proc::post(service->s.url, load::ca_file, fixture::form_body(load::values(), "l@k.de"))
            .body,
        verdict_text(KV_VERDICT_ACCEPTED));
    EXPECT_EQ(health(service->s.url), 200);
    EXPECT_EQ(load::stop(service.get()).exit_code, 0);
}

// The store timeout, counted from the moment a request is queued: a request queued behind a
// writer that waits for a locked file gets no verdict and no row once its time is up; the
// health check meanwhile answers at once, never behind the blocked writer.
TEST_F(ServiceAtScale, StoreTimeoutAnswersWithoutAVerdictAndHealthDoesNotWait) {
    const std::string db = (dir / "r.sqlite").string();
    auto service = load::start(load::serving_args(db, {"--store-timeout", "1"}));
    ASSERT_GT(service->s.pid, 0);
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    proc::reply late;
    proc::reply queued;
    std::thread first([&] {
        late = proc::post(service->s.url, load::ca_file,
                          fixture::form_body(load::values(), "late@keller.de"));
    });
    std::this_thread::sleep_for(300ms); // the writer now waits for the lock with the first,
                                        // and the second waits in the queue
    std::thread second([&] {
        queued = proc::post(service->s.url, load::ca_file,
                            fixture::form_body(load::values(), "queued@keller.de"));
    });
    std::this_thread::sleep_for(300ms);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(health(service->s.url), 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "health waited for the writer";
    std::this_thread::sleep_for(1900ms);
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    first.join();
    second.join();
    EXPECT_EQ(late.status, 503) << late.body;
    EXPECT_EQ(queued.status, 503) << queued.body;
    std::vector<load::row> rows;
    ASSERT_TRUE(load::stored_rows(db, &rows));
    EXPECT_EQ(load::rows_with(rows, "late@keller.de"), 0);
    EXPECT_EQ(load::rows_with(rows, "queued@keller.de"), 0);
    EXPECT_EQ(proc::post(service->s.url, load::ca_file,
                         fixture::form_body(load::values(), "queued@keller.de"))
                  .body,
              verdict_text(KV_VERDICT_ACCEPTED))
        << "stored once the file is free";
    EXPECT_EQ(load::stop(service.get()).exit_code, 0);
}

// kill -9 or SIGTERM in the middle of load, for each store: every request answered with a
// verdict is in the database afterwards, and the SQLite file is sound. SIGTERM lets the
// requests in flight finish and ends with 0.
TEST_F(ServiceAtScale, StoppedUnderLoadKeepsEveryAnsweredRequest) {
    KV_USE_DATABASE(&database);
    const std::vector<std::string> targets = {(dir / "r.sqlite").string(), database.uri};
    for (const std::string &target : targets) {
        for (const int signal : {SIGKILL, SIGTERM}) {
            SCOPED_TRACE(target + (signal == SIGKILL ? " SIGKILL" : " SIGTERM"));
            auto service = load::start(load::serving_args(target, load::unlimited_store_rate));
            ASSERT_GT(service->s.pid, 0);
            load::clients clients;
            clients.start({service->s.url}, signal == SIGKILL ? "killed" : "stopped", 6, 200);
            EXPECT_TRUE(clients.wait_for_answers(60, 30));
            const proc::result end = load::stop(service.get(), signal);
            clients.finish();
            EXPECT_GT(clients.seen.failed, 0) << "the stop did not land during the load";
            if (signal == SIGTERM) {
                EXPECT_EQ(end.exit_code, 0) << end.err;
            }
            expect_each_stored_once(target, clients.seen.answered);
        }
        if (target == targets[0]) {
            sqlite3 *db = nullptr;
            ASSERT_EQ(sqlite3_open(target.c_str(), &db), SQLITE_OK);
            sqlite3_stmt *stmt = nullptr;
            sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
            ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
            EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)), "ok");
            sqlite3_finalize(stmt);
            sqlite3_close(db);
        }
    }
}

// A database that takes only reads: the service must not start (rather than answer 503 to
// everything), and must say why in the server's words.
TEST_F(ServiceAtScale, DatabaseItCannotWriteStopsTheStart) {
    KV_USE_DATABASE(&database);
    ASSERT_EQ(pg::exec(database.uri, "ALTER DATABASE " + database.name +
                                         " SET default_transaction_read_only = on"),
              "");
    const proc::result r = proc::run(load::service_binary, load::serving_args(database.uri));
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_NE(r.err.find("cannot use database"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("read-only transaction"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("listening"), std::string::npos);
}

// A PostgreSQL server of the test's own, stopped and started again under load.
TEST_F(ServiceAtScale, RestartedDatabaseUnderLoadGivesNoVerdictWithoutARowAndServesOn) {
    const pg::own_cluster cluster("restart");
    const std::string &uri = cluster.uri;
    ASSERT_FALSE(uri.empty()) << "could not start a cluster in " << cluster.dir;

    auto service = load::start(load::serving_args(uri, load::unlimited_store_rate));
    ASSERT_GT(service->s.pid, 0);
    EXPECT_EQ(health(service->s.url), 200);
    load::clients clients;
    clients.start({service->s.url}, "restart", 4, 400);
    EXPECT_TRUE(clients.wait_for_answers(20, 30));
    ASSERT_EQ(pg::cluster("stop", cluster.dir), "stopped");
    const int before_outage = clients.answered();
    for (int i = 0; i < 100 && clients.seen.no_verdict < 5; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(clients.seen.no_verdict, 5) << "no request met the stopped database";
    EXPECT_EQ(health(service->s.url), 503);
    EXPECT_LE(clients.answered(), before_outage + 4) << "verdicts while the database was down";
    ASSERT_EQ(pg::cluster("start", cluster.dir), uri);
    // A request that met the stopped server may still be answering as it comes back; from
    // then on, each pooled connection that the restart closed is found closed before it is
    // used, and made again, so that no request gets 503.
    std::this_thread::sleep_for(300ms);
    const int refused_before_return = clients.seen.no_verdict;
    EXPECT_TRUE(clients.wait_for_answers(clients.answered() + 200, 60)) << "serving did not resume";
    clients.finish();
    EXPECT_EQ(clients.seen.no_verdict, refused_before_return) << "503 after the restart";
    EXPECT_EQ(health(service->s.url), 200);
    EXPECT_EQ(load::stop(service.get()).exit_code, 0);
    expect_each_stored_once(uri, clients.seen.answered);
    // The log says why each of those requests got no verdict, in libpq's or the server's words.
    EXPECT_NE(service->log.find("verdict none (storage failed: "), std::string::npos);
    EXPECT_EQ(service->log.find("verdict none (storage failed: )"), std::string::npos);
}

// Two instances on one database, started together: many concurrent clients and a real run of
// the program spread over both; the same content sent to both at once is stored once.
TEST_F(ServiceAtScale, TwoInstancesOnOneDatabaseStoreEachRequestOnce) {
    KV_USE_DATABASE(&database);
    std::unique_ptr<load::instance> a;
    std::unique_ptr<load::instance> b;
    std::thread start_b(
        [&] { b = load::start(load::serving_args(database.uri, load::unlimited_store_rate)); });
    a = load::start(load::serving_args(database.uri, load::unlimited_store_rate));
    start_b.join();
    ASSERT_GT(a->s.pid, 0);
    ASSERT_GT(b->s.pid, 0);

    load::clients clients;
    clients.start({a->s.url, b->s.url}, "two", 6, 25);

    const proc::result run =
        proc::run(program, {}, "ops@keller-werkzeuge.de\ny\n\n", dir.string(),
                  {"KV_E2E_ENDPOINT=" + b->s.url, "KV_E2E_CA_FILE=" + load::ca_file});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("THANK YOU FOR YOUR INTEREST"), std::string::npos) << run.err;

    // The same content to both instances at the same moment, several times over.
    constexpr int pairs = 10;
    std::vector<std::string> bodies[2];
    std::vector<std::string> replies[2];
    std::latch go(2);
    std::thread to_b([&] {
        go.arrive_and_wait();
        for (int i = 0; i < pairs; ++i) {
            replies[1].push_back(
                proc::post(b->s.url, load::ca_file,
                           fixture::form_body(load::values(), load::address("both", 0, i)))
                    .body);
        }
    });
    go.arrive_and_wait();
    for (int i = 0; i < pairs; ++i) {
        replies[0].push_back(
            proc::post(a->s.url, load::ca_file,
                       fixture::form_body(load::values(), load::address("both", 0, i)))
                .body);
    }
    to_b.join();
    clients.finish(false);
    EXPECT_EQ(clients.answered(), 6 * 25)
        << clients.seen.no_verdict << " without a verdict, " << clients.seen.failed << " failed";
    EXPECT_EQ(load::stop(a.get()).exit_code, 0);
    EXPECT_EQ(load::stop(b.get()).exit_code, 0);

    expect_each_stored_once(database.uri, clients.seen.answered);
    std::vector<load::row> rows;
    ASSERT_TRUE(load::stored_rows(database.uri, &rows));
    EXPECT_EQ(load::rows_with(rows, "ops@keller-werkzeuge.de"), 1) << "the program's request";
    EXPECT_EQ(load::rows_with(rows, "WaitForEmail"), 1) << "the program's first request";
    for (int i = 0; i < pairs; ++i) {
        EXPECT_EQ(replies[0][i], verdict_text(KV_VERDICT_ACCEPTED));
        EXPECT_EQ(replies[1][i], verdict_text(KV_VERDICT_ACCEPTED));
        const std::string email = load::address("both", 0, i);
        ASSERT_EQ(load::rows_with(rows, email), 1) << email;
        long first = 0;
        for (const load::row &x : rows) {
            first = x.email == email ? x.id : first;
        }
        int replays = 0;
        for (const load::row &x : rows) {
            replays += x.replay_of == first ? 1 : 0;
        }
        EXPECT_EQ(replays, 1) << "the second of the pair refers to the first row";
    }
}

// The baseline for measuring the store's cost: judged as usual, nothing stored.
TEST_F(ServiceAtScale, BenchBaselineJudgesButStoresNothing) {
    const std::string db = (dir / "never.sqlite").string();
    auto service = load::start(load::serving_args(db, {"--bench-no-store"}));
    ASSERT_GT(service->s.pid, 0);
    EXPECT_EQ(proc::post(service->s.url, load::ca_file,
                         fixture::form_body(load::values(), "ops@keller-werkzeuge.de"))
                  .body,
              verdict_text(KV_VERDICT_ACCEPTED));
    EXPECT_EQ(proc::post(service->s.url, load::ca_file, "req=x").body,
              verdict_text(KV_VERDICT_MALFORMED));
    EXPECT_EQ(health(service->s.url), 200);
    EXPECT_EQ(load::stop(service.get()).exit_code, 0);
    EXPECT_FALSE(fs::exists(db));
}

TEST_F(ServiceAtScale, SlowAndSilentClientsDoNotHoldOffAnHonestOne) {
    // Writing to a connection that the service has closed must fail, not end the test.
    signal(SIGPIPE, SIG_IGN);
    auto service = load::start(load::serving_args(
        (dir / "r.sqlite").string(),
        {"--max-per-network", "8", "--max-connections", "64", "--request-timeout", "3"}));
    ASSERT_GT(service->s.pid, 0);
    const int port = service->s.port;

    // Silent connections from one address, more than it may hold.
    std::vector<int> silent;
    for (int i = 0; i < 30; ++i) {
        silent.push_back(load::connect_from("127.0.2.1", port));
        ASSERT_GE(silent.back(), 0);
    }
    // Connections that trickle a handshake (a TLS record header, then its body byte by byte),
    // and connections that finish the handshake and then trickle a request's headers or body.
    std::vector<int> trickling;
    for (int i = 0; i < 6; ++i) {
        trickling.push_back(load::connect_from("127.0.3.1", port));
        ASSERT_GE(trickling.back(), 0);
        ASSERT_EQ(send(trickling.back(), "\x16\x03\x01\x02\x00", 5, MSG_NOSIGNAL), 5);
    }
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    std::vector<SSL *> sessions;
    std::vector<std::string> texts;
    const std::string body = fixture::form_body(load::values(), "slow@keller-werkzeuge.de");
    for (int i = 0; i < 6; ++i) {
        const int fd = load::connect_from("127.0.4.1", port);
        ASSERT_GE(fd, 0);
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        ASSERT_EQ(SSL_connect(ssl), 1);
        const std::string head = "POST /dr.php HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                                 "application/x-www-form-urlencoded\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n";
        if (i % 2 == 1) {
            ASSERT_EQ(SSL_write(ssl, head.data(), static_cast<int>(head.size())),
                      static_cast<int>(head.size()));
            texts.push_back(body); // a slow body
        } else {
            texts.push_back(head + body); // slow headers
        }
        sessions.push_back(ssl);
        trickling.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (size_t step = 0; !stop && step < 200; ++step) {
            for (int i = 0; i < 6; ++i) {
                send(trickling[static_cast<size_t>(i)], "", 1, MSG_NOSIGNAL);
                SSL_write(
                    sessions[static_cast<size_t>(i)],
                    &texts[static_cast<size_t>(i)][step % texts[static_cast<size_t>(i)].size()], 1);
            }
            std::this_thread::sleep_for(250ms);
        }
    });

    // The honest client, from 127.0.0.1, while all of that is open: registered within 5 s
    // (before, it waited for a worker that a slow client held, for 25 to 36 s).
    std::this_thread::sleep_for(500ms);
    const proc::reply honest = proc::post(service->s.url, load::ca_file,
                                          fixture::form_body(load::values(), "ops@keller.de"), 5);
    EXPECT_EQ(honest.status, 200) << honest.error;
    EXPECT_EQ(honest.body, verdict_text(KV_VERDICT_ACCEPTED));

    // The address over its limit had its further connections closed at once; the rest, silent
    // or trickling, are closed once their time is up, though the tricklers keep sending.
    int closed_at_once = 0;
    for (int fd : silent) {
        closed_at_once += load::closed_by_service(fd) ? 1 : 0;
    }
    EXPECT_GE(closed_at_once, 30 - 8);
    std::vector<int> all = silent;
    all.insert(all.end(), trickling.begin(), trickling.end());
    int open = static_cast<int>(all.size());
    for (int i = 0; i < 100 && open > 0; ++i) {
        std::this_thread::sleep_for(100ms);
        open = 0;
        for (int fd : all) {
            open += load::closed_by_service(fd) ? 0 : 1;
        }
    }
    EXPECT_EQ(open, 0) << "connections still open 10 s after the 3 s time limit";
    stop = true;
    trickle.join();
    for (SSL *ssl : sessions) {
        SSL_free(ssl);
    }
    SSL_CTX_free(ctx);
    for (int fd : all) {
        close(fd);
    }
    EXPECT_EQ(load::stop(service.get()).exit_code, 0);
}

} // namespace
