// The registration service as its tests run it: instances whose log is read as it comes (so
// that a busy service never blocks on a full pipe), a test fixture with one instance over a
// SQLite file of its own, clients that post distinct real forms on a new connection each, and
// the stored rows as --list --json reports them (the same for SQLite and PostgreSQL).
#ifndef KV_TESTS_TOOLS_SERVICE_FIXTURE_H
#define KV_TESTS_TOOLS_SERVICE_FIXTURE_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sealing_fixture.h"
#include "tool_processes.h"

namespace load {

const std::string service_binary = KV_SERVICE_BINARY;
const std::string cert_dir = KV_TEST_CERT_DIR;
const std::string ca_file = cert_dir + "/ca.pem";

// One running instance of the service.
struct instance {
    proc::service s;
    std::thread reader;
    std::mutex lock;
    std::string log;

    std::string log_now() {
        const std::lock_guard<std::mutex> hold(lock);
        return log;
    }
    // Whether text comes into the log within seconds (it is read as it comes, a little later
    // than the reply that followed it).
    bool log_shows(const std::string &text, int seconds = 5) {
        for (int i = 0; i < seconds * 20; ++i) {
            if (log_now().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

inline std::vector<std::string> serving_args(const std::string &db,
                                             const std::vector<std::string> &more = {}) {
    std::vector<std::string> args = {
        "--cert", cert_dir + "/server.pem", "--key", cert_dir + "/server-key.pem", "--db", db};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// For an instance that tests load from one loopback network: a store rate that their load
// never reaches (the rate limit has tests of its own).
inline const std::vector<std::string> unlimited_store_rate = {"--store-rate", "1000000",
                                                              "--store-burst", "1000000"};

// Starts an instance; its pid stays -1 when it did not come up.
inline std::unique_ptr<instance> start(const std::vector<std::string> &args) {
    auto i = std::make_unique<instance>();
    i->s = proc::start_service(service_binary, args);
    if (i->s.pid > 0) {
        instance *raw = i.get();
        i->reader = std::thread([raw] {
            char buffer[4096];
            ssize_t n;
            while ((n = read(raw->s.err_fd, buffer, sizeof buffer)) > 0) {
                const std::lock_guard<std::mutex> hold(raw->lock);
                raw->log.append(buffer, static_cast<size_t>(n));
            }
        });
    }
    return i;
}

// Ends an instance with signal and returns how it ended, its whole log in err.
inline proc::result stop(instance *i, int signal = SIGTERM) {
    proc::result r;
    if (i->s.pid < 0) {
        return r;
    }
    kill(i->s.pid, signal);
    if (i->reader.joinable()) {
        i->reader.join();
    }
    proc::drain(i->s.out_fd, &r.out);
    close(i->s.out_fd);
    close(i->s.err_fd);
    r = proc::finish(i->s.pid, r);
    r.err = i->log;
    i->s.pid = -1;
    return r;
}

// A fresh, empty directory for the current test: prefix, the process and the test's name.
inline std::filesystem::path test_dir(const std::string &prefix) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        (prefix + "-" + std::to_string(getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// One instance for each test, over registrations.sqlite in a directory of its own; the test
// fails unless SIGTERM ends it with 0 (at the end, or where the test stops it itself).
class service_test : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN); // writing to a connection that the service has closed
        dir = test_dir("kv-service");
        db = (dir / "registrations.sqlite").string();
        service = start(serving_args(db));
        ASSERT_GT(service->s.pid, 0) << "the service did not start";
    }
    void TearDown() override {
        if (service->s.pid > 0) { // not stopped by the test itself, nor failed to start
            const proc::result end = stop(service.get());
            EXPECT_EQ(end.exit_code, 0)
                << "the service must end cleanly on SIGTERM (signal " << end.signal << ")\n"
                << end.err;
        }
        std::filesystem::remove_all(dir);
    }
    proc::reply post(const std::string &body) {
        return proc::post(service->s.url, ca_file, body);
    }

    std::filesystem::path dir;
    std::string db;
    std::unique_ptr<instance> service;
};

// Sealed values of now, shared by all the forms of a test (forms differ in their address).
inline const fixture::sealed_values &values() {
    static const time_t now = time(nullptr);
    static const fixture::sealed_values v =
        fixture::seal(fixture::request_record(), fixture::marketing_record(now), now);
    return v;
}

inline std::string address(const std::string &tag, int client, int n) {
    return tag + "-" + std::to_string(client) + "-" + std::to_string(n) + "@keller-werkzeuge.de";
}

// What clients saw: the addresses whose request got a verdict, and the other outcomes.
struct outcome {
    std::mutex lock;
    std::vector<std::string> answered;
    std::atomic<int> no_verdict{0}; // 503: the service answered without a verdict
    std::atomic<int> failed{0};     // no HTTP answer at all
};

// Clients that each post distinct forms, to the urls in turn, until stop is set or each has
// sent at most per_client.
struct clients {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    outcome seen;

    void start(const std::vector<std::string> &urls, const std::string &tag, int count,
               int per_client) {
        for (int c = 0; c < count; ++c) {
            threads.emplace_back([this, urls, tag, c, per_client] {
                for (int n = 0; n < per_client && !stop; ++n) {
                    const std::string email = address(tag, c, n);
                    const proc::reply r = proc::post(urls[static_cast<size_t>(c + n) % urls.size()],
                                                     ca_file, fixture::form_body(values(), email));
                    if (r.status == 200 && r.body == "1") {
                        const std::lock_guard<std::mutex> hold(seen.lock);
                        seen.answered.push_back(email);
                    } else if (r.status == 503) {
                        ++seen.no_verdict;
                    } else {
                        ++seen.failed;
                    }
                }
            });
        }
    }
    int answered() {
        const std::lock_guard<std::mutex> hold(seen.lock);
        return static_cast<int>(seen.answered.size());
    }
    // Waits (up to seconds) until at least n requests got a verdict.
    bool wait_for_answers(int n, int seconds) {
        for (int i = 0; i < seconds * 20 && answered() < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return answered() >= n;
    }
    // Stops the clients (each after its request under way) or, with stop_now false, lets them
    // send all they were to send.
    void finish(bool stop_now = true) {
        stop = stop_now;
        for (std::thread &t : threads) {
            t.join();
        }
        threads.clear();
    }
};

// A stored row as --list --json gives it.
struct row {
    long id = 0;
    int verdict = 0;
    std::string email;  // "" for null
    long replay_of = 0; // 0 for null
};

inline std::string field(const std::string &line, const std::string &name) {
    const std::string key = "\"" + name + "\":";
    const size_t at = line.find(key);
    if (at == std::string::npos) {
        return "";
    }
    size_t start = at + key.size();
    if (line.compare(start, 4, "null") == 0) {
        return "";
    }
    if (line[start] == '"') {
        ++start;
        return line.substr(start, line.find('"', start) - start);
    }
    return line.substr(start, line.find_first_of(",}", start) - start);
}

// The rows of target, read by the service's own listing; false when the listing failed.
inline bool stored_rows(const std::string &target, std::vector<row> *rows,
                        std::string *why = nullptr) {
    const proc::result r = proc::run(service_binary, {"--list", "--json", "--db", target});
    if (r.exit_code != 0) {
        if (why != nullptr) {
            *why = r.err;
        }
        return false;
    }
    size_t start = 0;
    while (start < r.out.size()) {
        const size_t end = r.out.find('\n', start);
        const std::string line = r.out.substr(start, end - start);
        start = end + 1;
        row x;
        x.id = atol(field(line, "id").c_str());
        x.verdict = atoi(field(line, "verdict").c_str());
        x.email = field(line, "email");
        x.replay_of = atol(field(line, "replay_of").c_str());
        rows->push_back(x);
    }
    return true;
}

// How many rows hold email as their content.
inline int rows_with(const std::vector<row> &rows, const std::string &email) {
    int n = 0;
    for (const row &x : rows) {
        n += x.email == email ? 1 : 0;
    }
    return n;
}

// A socket to the service on 127.0.0.1 from the loopback address source (in a /24 of its own,
// so that the cap for one client network counts it apart from other clients); -1 when it
// cannot be bound or connected.
inline int connect_from(const char *source, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the service has closed its end of a raw connection: a read gives end-of-file or an
// error now. Whatever the service sent before (a TLS alert, say) is read and dropped.
inline bool closed_by_service(int fd) {
    for (;;) {
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return true;
        }
        if (n < 0) {
            return false;
        }
    }
}

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool memory_is_measured = false; // the sanitizer's own memory would be counted
// Under the sanitizers the service runs several times slower: a flood's or an attack's figures
// (honest answers, a balancer's health checks, a page's time) are judged in the plain build,
// and the sanitized run looks for memory and undefined-behaviour faults on the same paths.
inline constexpr bool figures_are_judged = false;
#else
inline constexpr bool memory_is_measured = true;
inline constexpr bool figures_are_judged = true;
#endif
inline constexpr long memory_bound_kib = 64 * 1024;

// A value of /proc/PID/status in KiB (VmRSS, VmHWM), -1 when it cannot be read.
inline long status_kib(pid_t pid, const std::string &name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            return atol(line.c_str() + name.size() + 1);
        }
    }
    return -1;
}

} // namespace load

#endif
