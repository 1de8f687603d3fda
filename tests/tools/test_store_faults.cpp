// The store and the service when PostgreSQL misbehaves, on clusters of the tests' own: a server
// that hangs (its postmaster and every backend stopped with SIGSTOP, so that the kernel still
// takes packets but no statement runs), a server restarted under an idle connection, and a
// primary killed with kill -9 under load while a synchronous standby takes over. Every wait is
// bounded; every request that got a verdict must be in the database exactly once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "postgres_fixture.h"
#include "registration_store.h"
#include "service_fixture.h"
#include "store_health.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

registration_judgement judge(const std::string &email) {
    registration_judgement j{};
    EXPECT_TRUE(judge_registration(fixture::form_body(load::values(), email), time(nullptr), &j));
    return j;
}

// The server of a cluster: its postmaster (from postmaster.pid) and the postmaster's children.
std::vector<pid_t> server_processes(const std::string &cluster_dir) {
    std::ifstream pid_file(cluster_dir + "/data/postmaster.pid");
    pid_t postmaster = 0;
    pid_file >> postmaster;
    std::vector<pid_t> pids;
    if (postmaster <= 0) {
        return pids;
    }
    pids.push_back(postmaster);
    DIR *proc_dir = opendir("/proc");
    while (dirent *entry = proc_dir != nullptr ? readdir(proc_dir) : nullptr) {
        const pid_t pid = atoi(entry->d_name);
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (pid <= 0 || !std::getline(stat, line)) {
            continue;
        }
        // "pid (name) state ppid ...": the name may hold blanks, so read after its ')'.
        const size_t name_end = line.rfind(')');
        char state = 0;
        int parent = 0;
        if (name_end != std::string::npos &&
            sscanf(line.c_str() + name_end + 1, " %c %d", &state, &parent) == 2 &&
            parent == postmaster) {
            pids.push_back(pid);
        }
    }
    if (proc_dir != nullptr) {
        closedir(proc_dir);
    }
    return pids;
}

// Stops (SIGSTOP) the whole server, postmaster first so that it starts no new backend, and
// lets it run on (SIGCONT) at the end of the scope at the latest.
struct hung_server {
    std::vector<pid_t> pids;
    explicit hung_server(const std::string &cluster_dir) : pids(server_processes(cluster_dir)) {
        for (pid_t pid : pids) {
            kill(pid, SIGSTOP);
        }
    }
    void resume() {
        for (pid_t pid : pids) {
            kill(pid, SIGCONT);
        }
        pids.clear();
    }
    ~hung_server() {
        resume();
    }
};

double seconds_since(steady::time_point start) {
    return std::chrono::duration<double>(steady::now() - start).count();
}

// A request past its deadline ends at the deadline, and the dropped connection is made again
// once the server runs; the insert that was under way commits when the server resumes, so the
// same content sent again is recognised as stored.
TEST(HungDatabase, StoreCallsEndAtTheDeadlineAndServeOnWhenItResumes) {
    const pg::own_cluster cluster("hungstore");
    ASSERT_FALSE(cluster.uri.empty());
    std::string error;
    registration_store *first =
        open_registration_store(cluster.uri.c_str(), store_for_starting, &error, 1s);
    ASSERT_NE(first, nullptr) << error;
    registration_store *store =
        open_registration_store(cluster.uri.c_str(), store_for_serving, &error, 1s);
    ASSERT_NE(store, nullptr) << error;
    store_health *health = store_health_new(cluster.uri.c_str(), 1s);
    const registration_judgement before = judge("before@keller-werkzeuge.de");
    const registration_judgement during = judge("during@keller-werkzeuge.de");
    ASSERT_EQ(
        store_registration(store, before, time(nullptr), "192.0.2.1", steady::now() + 5s).outcome,
        store_committed);

    hung_server hung(cluster.dir);
    ASSERT_GT(hung.pids.size(), 1U) << "no backends found to stop";
    const auto start = steady::now();
    const store_result timed_out =
        store_registration(store, during, time(nullptr), "192.0.2.1", start + 1s);
    const double waited = seconds_since(start);
    EXPECT_EQ(timed_out.outcome, store_deadline_passed) << timed_out.error;
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 3.0) << "the call waited on past its deadline";
    // A new connection (a pool's, or the health check's) meets the same bound.
    registration_store *fresh =
        open_registration_store(cluster.uri.c_str(), store_for_serving, &error, 1s);
    ASSERT_NE(fresh, nullptr) << error;
    const auto connect_start = steady::now();
    const store_result on_new =
        store_registration(fresh, during, time(nullptr), "192.0.2.1", connect_start + 1s);
    EXPECT_NE(on_new.outcome, store_committed);
    EXPECT_LT(seconds_since(connect_start), 3.0) << "connecting waited on past the deadline";
    close_registration_store(fresh);
    store_health_note_write(health, timed_out);
    const auto check_start = steady::now();
    std::string reason;
    EXPECT_FALSE(store_health_check(health, &reason));
    EXPECT_LT(seconds_since(check_start), 3.0) << "the health check waited on";
    EXPECT_NE(reason, "");

    hung.resume();
    const store_result again =
        store_registration(store, during, time(nullptr), "192.0.2.1", steady::now() + 5s);
    EXPECT_EQ(again.outcome, store_committed) << again.error;
    EXPECT_EQ(again.verdict, KV_VERDICT_ACCEPTED);
    EXPECT_EQ(pg::value(cluster.uri, "SELECT count(*) FROM registrations WHERE email ="
                                     " 'during@keller-werkzeuge.de'"),
              "1");
    store_health_free(health);
    close_registration_store(store);
    close_registration_store(first);
}

// A free TCP port on 127.0.0.1 (taken and given back; nothing else here takes ports).
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// A TCP relay on loopback between the store and the server that can lose the server's next
// answer: the statement reaches the server and is committed, and the connection is cut
// before its answer reaches the store, as when a network or a proxy fails at that moment.
struct answer_loser {
    int listener = -1;
    int port = 0;
    int server_port;
    std::atomic<bool> lose_next{false};
    std::atomic<int> lost{0};
    std::atomic<bool> done{false};
    std::thread acceptor;
    std::vector<std::thread> threads; // the relays, started by the acceptor only

    explicit answer_loser(int to_port) : server_port(to_port) {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listener, 16) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
            return;
        }
        port = ntohs(a.sin_port);
        acceptor = std::thread([this] { accept_loop(); });
    }
    answer_loser(const answer_loser &) = delete;
    answer_loser &operator=(const answer_loser &) = delete;
    ~answer_loser() {
        done = true;
        if (acceptor.joinable()) {
            acceptor.join();
        }
        for (std::thread &t : threads) {
            t.join();
        }
        close(listener);
    }

    void accept_loop() {
        while (!done) {
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) {
                continue;
            }
            const int client = accept(listener, nullptr, nullptr);
            const int server = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(server_port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (client < 0 || connect(server, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                close(client);
                close(server);
                continue;
            }
            threads.emplace_back([this, client, server] { relay(client, server); });
        }
    }

    void relay(int client, int server) {
        char buffer[16384];
        while (!done) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(p, 2, 100) <= 0) {
                continue;
            }
            const bool from_server = (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            const int from = from_server ? server : client;
            const ssize_t n = recv(from, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            if (from_server && lose_next.exchange(false)) {
                ++lost;
                break;
            }
            if (send(from_server ? client : server, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) !=
                n) {
                break;
            }
        }
        close(client);
        close(server);
    }
};

// An insert whose answer was lost after its commit is sent again on a new connection: it meets
// its own row, answers with that row's verdict and adds no replay row. The same content sent
// afterwards is a replay as ever.
TEST(LostAnswer, InsertSentAgainMeetsItsOwnRowAndAddsNoReplay) {
    const int server_port = free_port();
    const pg::own_cluster cluster("lostanswer", std::to_string(server_port));
    ASSERT_FALSE(cluster.uri.empty());
    answer_loser relay(server_port);
    ASSERT_GT(relay.port, 0);
    const std::string through_relay =
        "postgresql://127.0.0.1:" + std::to_string(relay.port) + "/postgres?user=kv";
    std::string error;
    registration_store *store =
        open_registration_store(through_relay.c_str(), store_for_starting, &error);
    ASSERT_NE(store, nullptr) << error;
    const registration_judgement first = judge("first@keller-werkzeuge.de");
    const registration_judgement lost = judge("lost@keller-werkzeuge.de");
    const time_t when = time(nullptr);
    ASSERT_EQ(store_registration(store, first, when, "192.0.2.8", steady::now() + 5s).outcome,
              store_committed);

    relay.lose_next = true;
    const store_result r = store_registration(store, lost, when, "192.0.2.8", steady::now() + 5s);
    EXPECT_EQ(relay.lost, 1) << "the answer was not lost: the test proves nothing";
    EXPECT_EQ(r.outcome, store_committed) << r.error;
    EXPECT_EQ(r.verdict, KV_VERDICT_ACCEPTED);
    const store_result replay =
        store_registration(store, lost, when + 60, "192.0.2.8", steady::now() + 5s);
    EXPECT_EQ(replay.outcome, store_committed) << replay.error;

    // An imported file's rows take the same path, and report the id of the row they met.
    const registration_judgement mailed = judge("mailed@keller-werkzeuge.de");
    relay.lose_next = true;
    stored_row row;
    const store_result offline =
        store_offline_registration(store, mailed, 3, when, steady::now() + 5s, &row);
    EXPECT_EQ(relay.lost, 2) << "the offline insert's answer was not lost";
    EXPECT_EQ(offline.outcome, store_committed) << offline.error;
    EXPECT_EQ(row.replay_of, 0);
    close_registration_store(store);
    EXPECT_EQ(pg::value(cluster.uri,
                        "SELECT id || ':' || source || ':' || missing_units"
                        " FROM registrations WHERE email = 'mailed@keller-werkzeuge.de'"),
              std::to_string(row.id) + ":offline:3");

    EXPECT_EQ(pg::value(cluster.uri, "SELECT count(*) FROM registrations WHERE email ="
                                     " 'lost@keller-werkzeuge.de'"),
              "1");
    EXPECT_EQ(pg::value(cluster.uri, "SELECT count(*) FROM registrations"), "4");
    EXPECT_EQ(pg::value(cluster.uri, "SELECT count(*) FROM registrations WHERE replay_of IS NOT"
                                     " NULL"),
              "1")
        << "only the later request is a replay";
}

// A restart closes every pooled connection while it is idle: the next write finds that out
// before sending and connects again, so no request fails once the server is back.
TEST(RestartedDatabase, IdleConnectionIsMadeAgainWithoutAFailure) {
    const pg::own_cluster cluster("restartidle");
    ASSERT_FALSE(cluster.uri.empty());
    std::string error;
    registration_store *store =
        open_registration_store(cluster.uri.c_str(), store_for_starting, &error);
    ASSERT_NE(store, nullptr) << error;
    for (int round = 0; round < 4; ++round) {
        ASSERT_EQ(pg::cluster("stop", cluster.dir), "stopped");
        ASSERT_EQ(pg::cluster("start", cluster.dir), cluster.uri);
        // Odd rounds first a malformed request: its insert may not be sent twice, so only the
        // check before sending saves it; even rounds the insert of content.
        registration_judgement j{};
        if (round % 2 == 1) {
            ASSERT_TRUE(judge_registration("req=x", time(nullptr), &j));
        } else {
            j = judge("restart-" + std::to_string(round) + "@keller-werkzeuge.de");
        }
        const store_result r =
            store_registration(store, j, time(nullptr), "192.0.2.2", steady::now() + 5s);
        EXPECT_EQ(r.outcome, store_committed) << "round " << round << ": " << r.error;
    }
    close_registration_store(store);
    EXPECT_EQ(pg::value(cluster.uri, "SELECT count(*) FROM registrations"), "4");
}

// The service on a hung server: every request is answered (503) within the store's bound, the
// health check too, and a stop during the hang ends within the grace time plus that bound,
// with no client left unanswered. Once the server resumes, the program's next request (the
// same content again) gets its verdict, and the content is stored once.
TEST(HungDatabase, ServiceAnswersEveryRequestAndStopsWithinItsBound) {
    const pg::own_cluster cluster("hungservice");
    ASSERT_FALSE(cluster.uri.empty());
    auto service = load::start(load::serving_args(cluster.uri, {"--store-timeout", "2"}));
    ASSERT_GT(service->s.pid, 0);
    constexpr int clients = 8;
    std::vector<std::string> bodies;
    for (int i = 0; i < clients; ++i) {
        bodies.push_back(fixture::form_body(load::values(), load::address("hung", i, 0)));
    }
    ASSERT_EQ(proc::post(service->s.url, load::ca_file, bodies[0]).body, "1");

    hung_server hung(cluster.dir);
    std::vector<proc::reply> replies(clients);
    std::vector<double> took(clients);
    auto post_all = [&](int from) {
        std::vector<std::thread> threads;
        for (int i = from; i < clients; ++i) {
            threads.emplace_back([&, i] {
                const auto start = steady::now();
                replies[i] = proc::post(service->s.url, load::ca_file, bodies[i], 30);
                took[i] = seconds_since(start);
            });
        }
        return threads;
    };
    std::vector<std::thread> threads = post_all(1);
    for (std::thread &t : threads) {
        t.join();
    }
    for (int i = 1; i < clients; ++i) {
        EXPECT_EQ(replies[i].status, 503) << i << ": " << replies[i].error;
        EXPECT_LT(took[i], 2.0 + 3.0) << i << " waited past the store's bound";
    }
    const std::string health_url = service->s.url.substr(0, service->s.url.rfind('/')) + "/healthz";
    const auto health_start = steady::now();
    CURL *curl = curl_easy_init();
    std::string health_body;
    long health_status = 0;
    curl_easy_setopt(curl, CURLOPT_URL, health_url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, load::ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, proc::collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &health_body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &health_status);
    }
    curl_easy_cleanup(curl);
    EXPECT_EQ(health_status, 503);
    EXPECT_EQ(health_body, "store unavailable\n") << "the store's own text stays in the log";
    EXPECT_LT(seconds_since(health_start), 2.0 + 3.0);

    // A stop while requests wait on the hung server.
    threads = post_all(1);
    std::this_thread::sleep_for(500ms);
    const auto stop_start = steady::now();
    const proc::result end = load::stop(service.get());
    const double stopping = seconds_since(stop_start);
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(end.exit_code, 0) << end.err;
    EXPECT_LT(stopping, 5.0 + 2.0 + 3.0) << "the stop waited past the grace and the store bound";
    for (int i = 1; i < clients; ++i) {
        EXPECT_EQ(replies[i].status, 503) << i << " was left unanswered: " << replies[i].error;
    }
    EXPECT_NE(end.err.find("health check: store unavailable: "), std::string::npos) << end.err;

    hung.resume();
    service = load::start(load::serving_args(cluster.uri));
    ASSERT_GT(service->s.pid, 0);
    for (int i = 1; i < clients; ++i) {
        EXPECT_EQ(proc::post(service->s.url, load::ca_file, bodies[i]).body, "1") << i;
    }
    EXPECT_EQ(load::stop(service.get()).exit_code, 0);
    std::vector<load::row> rows;
    ASSERT_TRUE(load::stored_rows(cluster.uri, &rows));
    for (int i = 0; i < clients; ++i) {
        EXPECT_EQ(load::rows_with(rows, load::address("hung", i, 0)), 1) << i;
    }
}

// One client's requests and what became of each, with times (seconds since the test began).
struct sent_request {
    std::string email;
    double sent;
    double answered;
    long status;
    std::string body;
};

// A primary and a synchronous standby (pg_basebackup -R), two service instances on a URI that
// names both with target_session_attrs=read-write, and load from many clients. The primary's
// postmaster is killed (kill -9) mid-run and the standby promoted: the load goes on; requests
// between the kill and the promotion get 503 within the store's bound; every request that got a
// verdict is in the promoted database exactly once, and no resend made a replay row.
TEST(Failover, PromotedStandbyHasEveryAnsweredRequestOnce) {
    // The standby is named in synchronous_standby_names on the primary's command line only
    // (not in a file that pg_basebackup copies), so that the promoted server does not wait
    // for a standby of its own.
    setenv("KV_PG_SERVER_OPTIONS", "-c synchronous_standby_names=walreceiver", 1);
    const pg::own_cluster primary("primary");
    unsetenv("KV_PG_SERVER_OPTIONS");
    ASSERT_FALSE(primary.uri.empty());
    const std::string standby_dir = "/tmp/kvpg-" + std::to_string(getpid()) + "-standby";
    fs::remove_all(standby_dir);
    const proc::result made =
        proc::run("/bin/bash", {KV_PG_CLUSTER_SCRIPT, "standby", standby_dir, primary.dir});
    struct stop_at_end {
        std::string dir;
        ~stop_at_end() {
            pg::cluster("stop", dir);
            fs::remove_all(dir);
        }
    } standby{standby_dir};
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::string sync_state;
    for (int i = 0; i < 100 && sync_state != "sync"; ++i) {
        std::this_thread::sleep_for(100ms);
        sync_state = pg::value(primary.uri, "SELECT sync_state FROM pg_stat_replication");
    }
    ASSERT_EQ(sync_state, "sync");

    const std::string both = "postgresql:///postgres?host=" + primary.dir + "," + standby_dir +
                             "&port=5432,5432&user=kv&target_session_attrs=read-write";
    const std::string promoted_uri =
        "postgresql:///postgres?host=" + standby_dir + "&port=5432&user=kv";
    std::vector<std::string> more = {"--store-timeout", "2", "--max-per-address", "200"};
    more.insert(more.end(), load::unlimited_store_rate.begin(), load::unlimited_store_rate.end());
    auto a = load::start(load::serving_args(both, more));
    auto b = load::start(load::serving_args(both, more));
    ASSERT_GT(a->s.pid, 0) << a->log_now();
    ASSERT_GT(b->s.pid, 0) << b->log_now();

    const auto test_start = steady::now();
    constexpr int clients = 12;
    constexpr int most_per_client = 400;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<sent_request> sent;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            for (int n = 0; n < most_per_client && !stop; ++n) {
                sent_request r{load::address("failover", c, n), seconds_since(test_start), 0, 0,
                               ""};
                const proc::reply reply =
                    proc::post((c + n) % 2 == 0 ? a->s.url : b->s.url, load::ca_file,
                               fixture::form_body(load::values(), r.email), 30);
                r.answered = seconds_since(test_start);
                r.status = reply.status;
                r.body = reply.body;
                const std::lock_guard<std::mutex> hold(lock);
                sent.push_back(r);
            }
        });
    }
    auto verdicts = [&] {
        const std::lock_guard<std::mutex> hold(lock);
        int n = 0;
        for (const sent_request &r : sent) {
            n += r.status == 200 ? 1 : 0;
        }
        return n;
    };
    for (int i = 0; i < 300 && verdicts() < 200; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(verdicts(), 200) << "the load did not get going";

    const std::vector<pid_t> primary_server = server_processes(primary.dir);
    ASSERT_FALSE(primary_server.empty());
    kill(primary_server[0], SIGKILL);
    const double killed = seconds_since(test_start);
    std::this_thread::sleep_for(3s); // the outage, longer than the store's bound
    // The standby takes writes from some moment during pg_ctl promote: the outage is counted
    // until the command starts.
    const double promoted_at = seconds_since(test_start);
    const proc::result promoted =
        proc::run("/bin/bash", {KV_PG_CLUSTER_SCRIPT, "promote", standby_dir});
    ASSERT_EQ(promoted.exit_code, 0) << promoted.err;
    const int at_promotion = verdicts();
    for (int i = 0; i < 600 && verdicts() < at_promotion + 300; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    stop = true;
    for (std::thread &t : threads) {
        t.join();
    }
    const proc::result end_a = load::stop(a.get());
    const proc::result end_b = load::stop(b.get());
    EXPECT_EQ(end_a.exit_code, 0);
    EXPECT_EQ(end_b.exit_code, 0);

    int answered = 0;
    int unavailable = 0;
    int other = 0;
    double longest = 0;
    double first_after_promotion = -1;
    std::vector<std::string> answered_emails;
    for (const sent_request &r : sent) {
        longest = std::max(longest, r.answered - r.sent);
        if (r.status == 200 && r.body == "1") {
            ++answered;
            answered_emails.push_back(r.email);
            // Sent after the kill and answered before the promotion: no server took it.
            if (r.sent > killed + 0.5 && r.answered < promoted_at) {
                ADD_FAILURE() << r.email << " sent at " << r.sent << " s, answered at "
                              << r.answered << " s: a verdict while no server took writes";
            }
            if (r.answered > promoted_at &&
                (first_after_promotion < 0 || r.answered < first_after_promotion)) {
                first_after_promotion = r.answered;
            }
        } else if (r.status == 503) {
            ++unavailable;
        } else {
            ++other;
        }
    }
    EXPECT_EQ(other, 0) << "requests without an HTTP answer or with another status";
    EXPECT_LT(longest, 2.0 + 3.0) << "a request waited past the store's bound";
    EXPECT_GT(unavailable, 0) << "no request met the outage";
    ASSERT_GT(first_after_promotion, 0) << "no verdict after the promotion";
    EXPECT_GT(answered, at_promotion + 200);

    std::vector<load::row> rows;
    std::string why;
    ASSERT_TRUE(load::stored_rows(promoted_uri, &rows, &why)) << why;
    int missing = 0;
    int doubled = 0;
    for (const std::string &email : answered_emails) {
        const int n = load::rows_with(rows, email);
        missing += n == 0 ? 1 : 0;
        doubled += n > 1 ? 1 : 0;
    }
    int replays = 0;
    for (const load::row &x : rows) {
        replays += x.replay_of != 0 ? 1 : 0;
    }
    EXPECT_EQ(missing, 0) << "answered with a verdict but not in the promoted database";
    EXPECT_EQ(doubled, 0);
    EXPECT_EQ(replays, 0) << "a resend made a replay row (every request here is distinct)";
    const std::string moved = "store: connected to " + standby_dir + " port 5432 (was " +
                              primary.dir + " port 5432): the database has moved";
    EXPECT_NE(end_a.err.find(moved), std::string::npos) << end_a.err.substr(0, 4000);
    EXPECT_NE(end_b.err.find(moved), std::string::npos);

    printf("failover: %zu requests, %d answered with a verdict, %d answered 503, %d other;"
           " kill at %.2f s, pg_ctl promote started at %.2f s, first verdict after it at %.2f s"
           " (%.2f s after the kill); longest request %.2f s; %zu rows in the promoted"
           " database\n",
           sent.size(), answered, unavailable, other, killed, promoted_at, first_after_promotion,
           first_after_promotion - killed, longest, rows.size());
}

} // namespace
