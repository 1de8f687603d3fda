// The console under an outsider's attacks, over real HTTPS on loopback against the service
// binary: logins that wait out the throttle's delay, logins under fresh names, names of
// hundreds of kilobytes, guesses in parallel from one network, and an export read slowly while
// registrations come in. Each row checks what its attack threatens; in every row a signed-in
// staff member's GET / keeps being answered promptly (a page never waits behind a login or an
// export) and the service's peak memory stays within a fixed margin of what it was before.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "console_fixture.h"
#include "service_fixture.h"
#include "tool_processes.h"

namespace {

const std::string cert_dir = KV_TEST_CERT_DIR;
const std::string ca_file = cert_dir + "/ca.pem";
const std::string staff_password = "a long enough secret";

// What a page may take to answer a signed-in GET / under attack; unattacked it takes a few
// milliseconds, and a page behind a login's wait took tens of seconds.
constexpr double page_seconds = 0.5;
// The peak memory an attack may add: less than two Argon2id checks (64 MiB each) at once.
constexpr long peak_margin_kib = 64 * 1024;

using load::status_kib;

struct exchange {
    long status = 0;
    std::string head;
    std::string body;
    CURLcode code = CURLE_OK;
    double seconds = 0;
};

// One request on a new connection from the loopback address source (each /24 is a network of
// the throttle); a POST when body is set, with the console's own Origin.
exchange send(const std::string &url, const std::string &source, const std::string *body,
              const std::vector<std::string> &fields = {},
              const std::function<void(CURL *)> &more = {}) {
    exchange e;
    CURL *curl = curl_easy_init();
    curl_slist *lines = nullptr;
    for (const std::string &f : fields) {
        lines = curl_slist_append(lines, f.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_INTERFACE, ("host!" + source).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, proc::collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &e.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, proc::collect);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &e.head);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    if (body != nullptr) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    if (more) {
        more(curl);
    }
    const auto start = std::chrono::steady_clock::now();
    e.code = curl_easy_perform(curl);
    e.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &e.status);
    curl_slist_free_all(lines);
    curl_easy_cleanup(curl);
    return e;
}

// One service instance with its console; its standard error is read as it comes.
struct console_service {
    proc::service s;
    int port = 0;
    std::thread reader;
    std::mutex lock;
    std::string log;

    std::string base() const {
        return "https://localhost:" + std::to_string(port);
    }
    std::string log_now() {
        const std::lock_guard<std::mutex> hold(lock);
        return log;
    }
    exchange login(const std::string &name, const std::string &password,
                   const std::string &source) const {
        const std::string body = "name=" + name + "&password=" + password;
        return send(base() + "/login", source, &body, {"Origin: " + base()});
    }
};

std::unique_ptr<console_service> start_console(const std::string &target,
                                               const std::vector<std::string> &more = {}) {
    auto c = std::make_unique<console_service>();
    std::vector<std::string> args = {
        "--cert", cert_dir + "/server.pem", "--key",      cert_dir + "/server-key.pem", "--db",
        target,   "--console-listen",       "127.0.0.1:0"};
    args.insert(args.end(), more.begin(), more.end());
    std::string first;
    c->s = proc::start_service(KV_SERVICE_BINARY, args, &first);
    if (c->s.pid < 0) {
        return c;
    }
    c->port = console_fixture::console_port(c->s.out_fd, first);
    console_service *raw = c.get();
    c->reader = std::thread([raw] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(raw->s.err_fd, buffer, sizeof buffer)) > 0) {
            const std::lock_guard<std::mutex> hold(raw->lock);
            raw->log.append(buffer, static_cast<size_t>(n));
        }
    });
    return c;
}

int stop_console(console_service *c) {
    if (c->s.pid < 0) {
        return -1;
    }
    kill(c->s.pid, SIGTERM);
    c->reader.join();
    std::string out;
    proc::drain(c->s.out_fd, &out);
    close(c->s.out_fd);
    close(c->s.err_fd);
    const proc::result r = proc::finish(c->s.pid, {});
    c->s.pid = -1;
    return r.exit_code;
}

// The staff member's signed-in GET / asked again and again while an attack runs; the longest
// it took, and whether every one was answered 200.
class page_watch {
  public:
    page_watch(const console_service &c, const std::string &cookie) {
        thread_ = std::thread([this, url = c.base() + "/", cookie] {
            while (!stop_) {
                const exchange e = send(url, "127.0.0.1", nullptr, {"Cookie: " + cookie});
                {
                    const std::lock_guard<std::mutex> hold(lock_);
                    longest_ = std::max(longest_, e.seconds);
                    total_ += e.seconds;
                    ++asked_;
                    failed_ += e.status == 200 ? 0 : 1;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~page_watch() {
        finish();
    }
    page_watch(const page_watch &) = delete;
    page_watch &operator=(const page_watch &) = delete;
    void finish() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    double longest() {
        return longest_;
    }
    double mean() {
        return asked_ > 0 ? total_ / asked_ : 0;
    }
    int asked() {
        return asked_;
    }
    int failed() {
        return failed_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    double longest_ = 0;
    double total_ = 0;
    int asked_ = 0;
    int failed_ = 0;
    std::thread thread_;
};

// The console's lines of a log (not the registrations').
std::string console_lines(const std::string &log) {
    std::string lines;
    size_t start = 0;
    while (start < log.size()) {
        const size_t end = std::min(log.find('\n', start), log.size());
        if (log.compare(start, end - start, "verdict") != 0 &&
            log.substr(start, end - start).find(" verdict ") == std::string::npos) {
            lines += "\n" + log.substr(start, end - start);
        }
        start = end + 1;
    }
    return lines;
}

// Runs body(i) on n threads at once.
void in_parallel(int n, const std::function<void(int)> &body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back(body, i);
    }
    for (std::thread &t : threads) {
        t.join();
    }
}

std::string session_cookie_of(const exchange &e) {
    const size_t at = e.head.find("kv_session=");
    if (at == std::string::npos) {
        return "";
    }
    return e.head.substr(at, e.head.find(';', at) - at);
}

// The console's events as the store holds them, by kind.
std::map<std::string, int> event_kinds(const std::string &target, const std::string &account) {
    std::map<std::string, int> kinds;
    std::string error;
    console_store *store = open_console_store(target.c_str(), 1, &error);
    EXPECT_NE(store, nullptr) << error;
    std::vector<console_event> events;
    EXPECT_TRUE(console_list_events(store, 100000, &events, &error)) << error;
    for (const console_event &e : events) {
        kinds[e.kind] += e.account == account ? 1 : 0;
    }
    close_console_store(store);
    return kinds;
}

// The details of the store's export events.
std::vector<std::string> export_details(const std::string &target) {
    std::vector<std::string> details;
    std::string error;
    console_store *store = open_console_store(target.c_str(), 1, &error);
    std::vector<console_event> events;
    if (store != nullptr && console_list_events(store, 1000, &events, &error)) {
        for (const console_event &e : events) {
            if (e.kind == "export") {
                details.push_back(e.detail);
            }
        }
    }
    close_console_store(store);
    return details;
}

long file_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// Copies the store's rows onto new ids until it holds at least rows of them (the FTS and
// summary triggers run as for any insert), the copies 40 days before their originals.
void grow_rows(const std::string &path, int rows) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    const char *columns = "received_utc, client_address, verdict, reason, sealing_date, email,"
                          " hardware_digest, request_record, marketing_record, source";
    for (;;) {
        sqlite3_stmt *count = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM registrations", -1, &count, nullptr);
        sqlite3_step(count);
        const int n = sqlite3_column_int(count, 0);
        sqlite3_finalize(count);
        if (n >= rows || n == 0) {
            break;
        }
        // The copies go 40 days back, out of the overview's period.
        const std::string sql =
            std::string("INSERT INTO registrations (") + columns +
            ") SELECT strftime('%Y-%m-%dT%H:%M:%SZ', received_utc, '-40 days')" +
            (columns + strlen("received_utc")) + " FROM registrations";
        char *message = nullptr;
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << (message != nullptr ? message : "");
    }
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

enum class attack { delayed_logins, fresh_names, long_names, parallel_guesses, slow_export };

struct attack_row {
    const char *name;
    attack kind;
    bool postgres;
};

class ConsoleAttacks : public ::testing::TestWithParam<attack_row> {};

TEST_P(ConsoleAttacks, PagesStayPromptAndMemoryBoundedWhileTheAttackFails) {
    signal(SIGPIPE, SIG_IGN);
    const attack_row row = GetParam();
    console_fixture::store_under_test db(row.postgres, std::string("console_attack_") + row.name);
    if (db.target().empty()) {
        GTEST_SKIP() << "KV_TEST_PG_URI is not set: run the test through ctest";
    }
    const time_t now = time(nullptr);
    for (int i = 0; i < 20; ++i) {
        db.add({console_fixture::digest_of("0123456789abcdef"[i % 16])},
               "staff" + std::to_string(i) + "@keller-werkzeuge.de", now - i * 3600);
    }
    if (row.kind == attack::slow_export) {
        grow_rows(db.target(), 40000);
    }
    ASSERT_EQ(proc::run(KV_SERVICE_BINARY, {"--db", db.target(), "--add-console-account", "anna"},
                        staff_password + "\n")
                  .exit_code,
              0);
    std::vector<std::string> options;
    if (row.kind == attack::slow_export) {
        // The registration load comes from one address: the store's rate per network is not
        // what this row measures.
        options = {"--console-export-deadline", "4"};
        options.insert(options.end(), load::unlimited_store_rate.begin(),
                       load::unlimited_store_rate.end());
    }
    std::unique_ptr<console_service> service = start_console(db.target(), options);
    ASSERT_GT(service->s.pid, 0);
    ASSERT_GT(service->port, 0);
    // A second instance over the same PostgreSQL store: guesses split between the two meet
    // only in the store.
    std::unique_ptr<console_service> other;
    if (row.postgres && row.kind == attack::parallel_guesses) {
        other = start_console(db.target());
        ASSERT_GT(other->port, 0);
    }

    const exchange staff = service->login("anna", "a+long+enough+secret", "127.0.0.1");
    ASSERT_EQ(staff.status, 303) << staff.body;
    const std::string cookie = session_cookie_of(staff);
    ASSERT_FALSE(cookie.empty()) << staff.head;
    EXPECT_NE(staff.head.find("strict-transport-security: max-age="), std::string::npos);
    // The start: after one login, so that one Argon2id check is in it, and one overview,
    // which brings the day summaries up to date.
    EXPECT_EQ(send(service->base() + "/", "127.0.0.1", nullptr, {"Cookie: " + cookie}).status, 200);
    const long peak_before = status_kib(service->s.pid, "VmHWM");
    ASSERT_GT(peak_before, 0);

    page_watch watch(*service, cookie);
    switch (row.kind) {
    case attack::delayed_logins: {
        // Failures for an invented name from two networks make every further login of that
        // name wait out a delay; 16 of them from 16 networks then all wait at once.
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(service->login("nobody", "guess", "127.0.1.1").status, 200);
        }
        EXPECT_EQ(service->login("nobody", "guess", "127.0.2.1").status, 200);
        std::vector<exchange> answers(16);
        std::thread attack([&] {
            in_parallel(16, [&](int i) {
                answers[static_cast<size_t>(i)] =
                    service->login("nobody", "guess", "127.0." + std::to_string(10 + i) + ".1");
            });
        });
        // Meanwhile the staff member logs in again and is let in.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const exchange again = service->login("anna", "a+long+enough+secret", "127.0.0.1");
        EXPECT_EQ(again.status, 303) << again.body;
        attack.join();
        double slowest = 0;
        for (const exchange &e : answers) {
            EXPECT_EQ(e.status, 200) << e.body;
            slowest = std::max(slowest, e.seconds);
        }
        EXPECT_GE(slowest, 4.0) << "the later logins waited out the doubled delay";
        break;
    }
    case attack::fresh_names: {
        // Every name new, so no throttle applies: the checks queue on their own threads, and
        // those beyond the queue are told to come back. (Two networks, each within the
        // transport's connection cap of one network.)
        std::vector<exchange> answers(48);
        in_parallel(48, [&](int i) {
            answers[static_cast<size_t>(i)] = service->login("fresh" + std::to_string(i), "guess",
                                                             i % 2 ? "127.0.3.1" : "127.0.7.1");
        });
        int checked = 0;
        for (const exchange &e : answers) {
            if (e.status == 503) {
                EXPECT_NE(e.head.find("retry-after: "), std::string::npos) << e.head;
            } else {
                EXPECT_EQ(e.status, 200) << e.body;
                ++checked;
            }
        }
        int refused = 0;
        for (int i = 0; i < 48; ++i) {
            refused += event_kinds(db.target(), "fresh" + std::to_string(i))["login refused"];
        }
        EXPECT_EQ(refused, checked) << "each login answered 200 was checked, no other";
        printf("[ fresh_names ] %d checked, %d told to come back\n", checked, 48 - checked);
        break;
    }
    case attack::long_names: {
        // Names no account can have: refused before anything is kept; the largest bodies
        // before they are read as a form.
        const std::string huge(400 * 1024, '\xff');
        const std::string over(65, 'n');
        for (int i = 0; i < 20; ++i) {
            const exchange e = service->login(i % 2 ? huge : over, "guess", "127.0.4.1");
            EXPECT_EQ(e.status, i % 2 ? 413 : 200) << e.body.substr(0, 200);
        }
        const std::map<std::string, int> kinds = event_kinds(db.target(), over);
        EXPECT_EQ(kinds.count("login refused") ? kinds.at("login refused") : 0, 0);
        // Events already stored with long texts (written before their bounds) still give a
        // page of bounded size.
        if (!row.postgres) {
            sqlite3 *raw = nullptr;
            ASSERT_EQ(sqlite3_open(db.target().c_str(), &raw), SQLITE_OK);
            sqlite3_busy_timeout(raw, 5000);
            sqlite3_stmt *insert = nullptr;
            sqlite3_prepare_v2(raw,
                               "INSERT INTO console_events (at_utc, kind, account, client_address,"
                               " detail) VALUES ('2026-01-01T00:00:00Z', 'login refused', ?1,"
                               " '127.0.4.1', ?1)",
                               -1, &insert, nullptr);
            const std::string bytes(100 * 1024, '\x80');
            for (int i = 0; i < 200; ++i) {
                sqlite3_bind_text(insert, 1, bytes.data(), static_cast<int>(bytes.size()),
                                  SQLITE_STATIC);
                EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
                sqlite3_reset(insert);
            }
            sqlite3_finalize(insert);
            sqlite3_close(raw);
        }
        const exchange events =
            send(service->base() + "/events", "127.0.0.1", nullptr, {"Cookie: " + cookie});
        EXPECT_EQ(events.status, 200);
        EXPECT_LT(events.body.size(), 1000U * 1000U) << "200 events of bounded texts";
        EXPECT_NE(events.body.find("bytes more)"), std::string::npos);
        break;
    }
    case attack::parallel_guesses: {
        // Waves of 24 guesses at once from one network, until the network is locked out: the
        // lock comes after exactly as many checks as one guess at a time would get.
        bool locked = false;
        for (int wave = 0; wave < 20 && !locked; ++wave) {
            std::vector<exchange> answers(24);
            in_parallel(24, [&](int i) {
                const console_service &to = other && i % 2 ? *other : *service;
                answers[static_cast<size_t>(i)] = to.login("anna", "guess", "127.0.5.1");
            });
            for (const exchange &e : answers) {
                locked = locked || e.body.find("Too many failed logins") != std::string::npos;
                EXPECT_TRUE(e.status == 200 || e.status == 429) << e.status << e.body;
            }
        }
        EXPECT_TRUE(locked);
        EXPECT_EQ(event_kinds(db.target(), "anna")["login refused"], 5);
        const exchange right = service->login("anna", "a+long+enough+secret", "127.0.5.1");
        EXPECT_EQ(right.status, 429) << "the network is locked, even for the right password";
        EXPECT_EQ(event_kinds(db.target(), "anna")["login refused"], 5);
        break;
    }
    case attack::slow_export: {
        // The log's size under registrations alone, then beside an export read slowly (32 KiB
        // a second, through a small receive window) until the service cuts it.
        const std::string wal = db.target() + "-wal";
        auto load = [&](const std::function<void()> &during) {
            load::clients writers;
            writers.start({"https://localhost:" + std::to_string(service->s.port) + "/dr.php"},
                          "load", 4, 100000);
            during();
            writers.finish();
            EXPECT_EQ(writers.seen.failed, 0);
        };
        load([] { std::this_thread::sleep_for(std::chrono::seconds(6)); });
        const long alone = file_size(wal);
        struct slow_reader {
            std::atomic<bool> give_up{false};
            size_t bytes = 0;
        } reader_state;
        exchange slow;
        double cut_after = 0;
        load([&] {
            std::thread reader([&] {
                slow =
                    send(service->base() + "/export.csv", "127.0.6.1", nullptr,
                         {"Cookie: " + cookie}, [&](CURL *curl) {
                             curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 8192L);
                             curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reader_state);
                             curl_easy_setopt(
                                 curl, CURLOPT_WRITEFUNCTION,
                                 +[](char *, size_t size, size_t count, void *user) {
                                     auto *r = static_cast<slow_reader *>(user);
                                     r->bytes += size * count;
                                     std::this_thread::sleep_for(std::chrono::milliseconds(250));
                                     return r->give_up ? 0 : size * count;
                                 });
                             curl_easy_setopt(
                                 curl, CURLOPT_SOCKOPTFUNCTION,
                                 +[](void *, curl_socket_t fd, curlsocktype) {
                                     const int window = 16384;
                                     setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
                                     return static_cast<int>(CURL_SOCKOPT_OK);
                                 });
                         });
            });
            // Cut by its deadline between two writes, or by the wait of one write for the
            // client: either way the service records it as cut off.
            const auto start = std::chrono::steady_clock::now();
            bool cut = false;
            for (int i = 0; i < 300 && !cut; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                const std::vector<std::string> details = export_details(db.target());
                cut = !details.empty() && details.front().find("cut off") != std::string::npos;
            }
            cut_after =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            EXPECT_TRUE(cut) << "the slow export was cut" << console_lines(service->log_now());
            std::this_thread::sleep_for(std::chrono::seconds(1));
            // What the kernel still holds for the client would take long to drain.
            reader_state.give_up = true;
            reader.join();
        });
        EXPECT_NE(slow.code, CURLE_OK) << "the export never looked complete";
        // The deadline (4 s), plus at most one write's wait for the client (the service's
        // request timeout, 10 s).
        EXPECT_LT(cut_after, 4.0 + 10.0 + 3.0);
        const long beside = file_size(wal);
        RecordProperty("export_cut_after_ms", static_cast<int>(cut_after * 1000));
        RecordProperty("wal_bytes_alone", static_cast<int>(alone));
        RecordProperty("wal_bytes_after_export", static_cast<int>(beside));
        printf("[ slow_export ] cut after %.1f s, %zu bytes read; WAL %ld bytes alone, %ld "
               "after the export\n",
               cut_after, reader_state.bytes, alone, beside);
        EXPECT_LE(beside, 2 * std::max(alone, 1L)) << "alone " << alone;
        const std::map<std::string, int> kinds = event_kinds(db.target(), "anna");
        EXPECT_EQ(kinds.count("export") ? kinds.at("export") : 0, 1) << "one export went out";
        // A client that keeps taking every write in time (about 512 KiB a second) but would
        // need longer than the deadline in all is cut at the deadline.
        const exchange steady = send(service->base() + "/export.csv", "127.0.6.1", nullptr,
                                     {"Cookie: " + cookie}, [](CURL *curl) {
                                         curl_easy_setopt(curl, CURLOPT_MAX_RECV_SPEED_LARGE,
                                                          static_cast<curl_off_t>(512 * 1024));
                                     });
        EXPECT_NE(steady.code, CURLE_OK) << steady.body.size() << " bytes, whole";
        EXPECT_GT(steady.body.size(), 512U * 1024U);
        EXPECT_NE(service->log_now().find("an export to 127.0.6.1 was cut"), std::string::npos)
            << "cut by the deadline, not by a write's wait" << console_lines(service->log_now());
        printf("[ slow_export ] a steady export cut after %.1f s, %zu bytes\n", steady.seconds,
               steady.body.size());
        break;
    }
    }
    watch.finish();
    const long peak_after = status_kib(service->s.pid, "VmHWM");
    RecordProperty("page_longest_ms", static_cast<int>(watch.longest() * 1000));
    RecordProperty("peak_growth_kib", static_cast<int>(peak_after - peak_before));
    printf("[ %s ] GET / longest %.3f s, mean %.3f s over %d; peak %ld KiB -> %ld KiB\n", row.name,
           watch.longest(), watch.mean(), watch.asked(), peak_before, peak_after);
    EXPECT_GT(watch.asked(), 0);
    EXPECT_EQ(watch.failed(), 0);
    if (load::figures_are_judged) {
        EXPECT_LE(watch.longest(), page_seconds);
        EXPECT_LE(peak_after - peak_before, peak_margin_kib);
    }
    if (other) {
        EXPECT_EQ(stop_console(other.get()), 0);
    }
    EXPECT_EQ(stop_console(service.get()), 0) << service->log_now();
}

const attack_row attack_rows[] = {
    {"delayed_logins", attack::delayed_logins, false},
    {"fresh_names", attack::fresh_names, false},
    {"fresh_names_postgres", attack::fresh_names, true},
    {"long_names", attack::long_names, false},
    {"parallel_guesses", attack::parallel_guesses, false},
    {"parallel_guesses_two_instances_postgres", attack::parallel_guesses, true},
    {"slow_export", attack::slow_export, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, ConsoleAttacks, ::testing::ValuesIn(attack_rows),
                         [](const ::testing::TestParamInfo<attack_row> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
