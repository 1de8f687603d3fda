// kv-registration-service: the vendor's reference registration service. Takes the program's
// five-field form by HTTPS POST at /dr.php, stores every request in a SQLite file or a
// PostgreSQL database and answers with the verdict in the reply body ("1", "-1", "-2" or
// "-3") once its row is committed. GET /healthz answers 200 while the store answers, 503 when
// it does not (for load balancers).
//
//   kv-registration-service --cert FILE --key FILE [--listen ADDRESS] [--port N] [--db TARGET]
//                           [--workers N] [--max-connections N] [--max-per-address N]
//                           [--request-timeout SECONDS] [--bench-no-store]
//   kv-registration-service --list [--json] [--db TARGET]
//   kv-registration-service --import FILE... --sender ADDRESS [--date YYYY-MM-DD] [--check]
//                           [--db TARGET]    (see offline_import.h)
//
// TARGET is a SQLite file path or a libpq URI ("postgresql://..." or "postgres://..."). It
// listens on the loopback address unless --listen names another; --port 0 takes a free port.
// Once listening it prints "listening on https://ADDRESS:PORT/dr.php" on standard output.
// SIGINT or SIGTERM stops accepting, lets the requests in flight finish and exits 0.
// Exit codes: 0 stopped or listed; 1 usage; 2 the certificate, key, database or address cannot
// be used.
//
// --bench-no-store is for measuring the store's cost only: every request is judged as usual
// and answered with its verdict, but nothing is stored (so a replay is not recognised either).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <httplib.h>
#include <openssl/ssl.h>

#include "connection_guard.h"
#include "offline_import.h"
#include "registration_form.h"
#include "registration_store.h"

namespace {

// The largest form the program sends is 2875 bytes (an address of 255 bytes, every byte
// percent-encoded, and two four-digit lengths); anything beyond this bound is refused with 413.
constexpr size_t max_body_bytes = 4096;
// Requests on one kept-alive connection, and the wait for the next one.
constexpr size_t keep_alive_requests = 20;
constexpr time_t keep_alive_seconds = 2;
// At a stop: connections not being handled end within this; handled ones after their reply.
constexpr int stop_grace_seconds = 5;
// A request waits this long for a free store connection before it is answered with no verdict.
constexpr int store_wait_seconds = 10;

struct options {
    std::string listen = "127.0.0.1";
    int port = 8443;
    const char *cert = nullptr;
    const char *key = nullptr;
    const char *db = "registrations.sqlite";
    int workers = 0; // 0: from the processors
    connection_limits limits;
    bool list = false;
    bool json = false;
    bool bench_no_store = false;
};

void usage() {
    fputs("usage: kv-registration-service --cert FILE --key FILE [--listen ADDRESS] [--port N]\n"
          "           [--db FILE|postgresql://...] [--workers N] [--max-connections N]\n"
          "           [--max-per-address N] [--request-timeout SECONDS] [--bench-no-store]\n"
          "       kv-registration-service --list [--json] [--db FILE|postgresql://...]\n"
          "       kv-registration-service --import FILE... --sender ADDRESS [--date YYYY-MM-DD]\n"
          "           [--check] [--db FILE|postgresql://...]\n"
          "Serves POST /dr.php and GET /healthz over HTTPS (default 127.0.0.1:8443, database\n"
          "registrations.sqlite); --list prints the stored registrations, one a line (--json:\n"
          "JSON lines); --import stores offline request files that came by mail.\n"
          "--bench-no-store judges but stores nothing, for measuring the store.\n",
          stderr);
}

bool parse_number(const char *text, long low, long high, int *out) {
    char *end = nullptr;
    const long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < low || value > high) {
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

bool parse_options(int argc, char **argv, options *out) {
    struct numeric {
        const char *name;
        int *into;
        long low;
        long high;
    };
    const numeric numerics[] = {
        {"--port", &out->port, 0, 65535},
        {"--workers", &out->workers, 1, 1024},
        {"--max-connections", &out->limits.total, 1, 100000},
        {"--max-per-address", &out->limits.per_address, 1, 100000},
        {"--request-timeout", &out->limits.request_seconds, 1, 3600},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        const numeric *number = std::find_if(std::begin(numerics), std::end(numerics),
                                             [&](const numeric &n) { return arg == n.name; });
        if (number != std::end(numerics) && has_value) {
            if (!parse_number(argv[++i], number->low, number->high, number->into)) {
                fprintf(stderr, "kv-registration-service: %s wants %ld to %ld\n", number->name,
                        number->low, number->high);
                return false;
            }
        } else if (arg == "--listen" && has_value) {
            out->listen = argv[++i];
        } else if (arg == "--cert" && has_value) {
            out->cert = argv[++i];
        } else if (arg == "--key" && has_value) {
            out->key = argv[++i];
        } else if (arg == "--db" && has_value) {
            out->db = argv[++i];
        } else if (arg == "--list") {
            out->list = true;
        } else if (arg == "--json") {
            out->json = true;
        } else if (arg == "--bench-no-store") {
            out->bench_no_store = true;
        } else {
            fprintf(stderr, "kv-registration-service: unexpected argument %s\n", argv[i]);
            return false;
        }
    }
    if (out->list) {
        return true;
    }
    if (out->json) {
        fputs("kv-registration-service: --json goes with --list\n", stderr);
        return false;
    }
    if (out->cert == nullptr || out->key == nullptr) {
        fputs("kv-registration-service: --cert and --key are required to serve\n", stderr);
        return false;
    }
    return true;
}

int list_mode(const options &opts) {
    std::string error;
    registration_store *store = open_registration_store(opts.db, store_for_listing, &error);
    const bool ok = store != nullptr && list_registrations(store, opts.json, stdout, &error);
    close_registration_store(store);
    if (!ok) {
        fprintf(stderr, "kv-registration-service: cannot list %s: %s\n", opts.db, error.c_str());
    }
    return ok ? 0 : 2;
}

// The store connections of the workers: PostgreSQL gets one for each worker (opened when first
// needed, again after a failure), so that workers never wait for each other. SQLite writes one
// transaction at a time to a file whatever the number of connections, so its one connection
// is shared by every worker and commits their requests in groups.
struct store_pool {
    std::mutex lock;
    std::condition_variable returned;
    std::vector<registration_store *> idle;
    int open = 0;
    int most = 1;
    bool shared = false;
    const char *target = nullptr;
};

registration_store *take_store(store_pool *pool, std::string *error) {
    std::unique_lock<std::mutex> hold(pool->lock);
    if (pool->shared) {
        return pool->idle.front();
    }
    if (!pool->returned.wait_for(hold, std::chrono::seconds(store_wait_seconds),
                                 [&] { return !pool->idle.empty() || pool->open < pool->most; })) {
        *error = "every store connection stayed busy";
        return nullptr;
    }
    if (!pool->idle.empty()) {
        registration_store *store = pool->idle.back();
        pool->idle.pop_back();
        return store;
    }
    ++pool->open;
    hold.unlock();
    registration_store *store = open_registration_store(pool->target, store_for_serving, error);
    if (store == nullptr) {
        hold.lock();
        --pool->open;
        pool->returned.notify_one();
    }
    return store;
}

void give_back_store(store_pool *pool, registration_store *store) {
    if (pool->shared) {
        return;
    }
    const std::lock_guard<std::mutex> hold(pool->lock);
    pool->idle.push_back(store);
    pool->returned.notify_one();
}

void close_stores(store_pool *pool) {
    const std::lock_guard<std::mutex> hold(pool->lock);
    for (registration_store *store : pool->idle) {
        close_registration_store(store);
    }
    pool->idle.clear();
}

// One log line a request on standard error: time, client, verdict and reason; no e-mail
// address and nothing of the records. A request that got no verdict says the store's reason.
void log_request(time_t when, const std::string &client, int verdict, const char *reason,
                 const std::string &store_error) {
    struct tm broken {};
    gmtime_r(&when, &broken);
    char stamp[21];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &broken);
    if (verdict == 0) {
        fprintf(stderr, "%s %s verdict none (storage failed: %s)\n", stamp, client.c_str(),
                store_error.c_str());
        return;
    }
    fprintf(stderr, "%s %s verdict %s%s%s\n", stamp, client.c_str(), verdict_text(verdict),
            reason != nullptr ? ": " : "", reason != nullptr ? reason : "");
}

// SO_REUSEADDR alone: a restart binds at once over connections still in TIME_WAIT, but a
// second instance on the same port is refused (SO_REUSEPORT would let both listen and split
// the requests between them).
void set_listening_options(socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// httplib listens with a backlog of 5, so a burst of new connections (installers open one per
// request) overflows it, and the kernel drops their opening packets: those clients wait a
// second for the retry. Calling listen(2) again on the bound socket raises the backlog.
struct registration_server : httplib::SSLServer {
    using httplib::SSLServer::SSLServer;
    bool widen_backlog() {
        return ::listen(svr_sock_, SOMAXCONN) == 0;
    }
};

int default_workers() {
    const unsigned processors = std::thread::hardware_concurrency();
    return processors == 0 ? 4 : static_cast<int>(std::max(4U, 2 * processors));
}

int serve(const options &opts) {
    // SIGINT and SIGTERM are taken by a thread of their own (the stopper, below); every thread
    // started from here on inherits the blocked mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    registration_server server(opts.cert, opts.key);
    if (!server.is_valid()) {
        fprintf(stderr, "kv-registration-service: cannot use certificate %s with key %s\n",
                opts.cert, opts.key);
        return 2;
    }
    store_pool pool;
    pool.target = opts.db;
    pool.most = opts.workers > 0 ? opts.workers : default_workers();
    if (!opts.bench_no_store) {
        std::string error;
        registration_store *first = open_registration_store(opts.db, store_for_starting, &error);
        if (first == nullptr) {
            fprintf(stderr, "kv-registration-service: cannot use database %s: %s\n", opts.db,
                    error.c_str());
            return 2;
        }
        pool.open = 1;
        pool.shared = store_is_shared(first);
        pool.idle.push_back(first);
    }
    SSL_CTX_set_min_proto_version(server.ssl_context(), TLS1_2_VERSION);
    if (!start_connection_guard(server.ssl_context(), opts.limits)) {
        fputs("kv-registration-service: cannot prepare the connection guard\n", stderr);
        close_stores(&pool);
        return 2;
    }
    server.set_payload_max_length(max_body_bytes);
    server.set_socket_options(set_listening_options);
    server.set_keep_alive_max_count(keep_alive_requests);
    server.set_keep_alive_timeout(keep_alive_seconds);
    server.set_read_timeout(opts.limits.request_seconds);
    server.set_write_timeout(opts.limits.request_seconds);
    const int wait_seconds = stop_grace_seconds + store_wait_seconds + opts.limits.request_seconds;
    server.new_task_queue = [wait_seconds] { return new_connection_queue(wait_seconds); };
    server.set_logger([](const httplib::Request &request, const httplib::Response &) {
        connection_idle(request.ssl);
    });

    server.Post("/dr.php", [&](const httplib::Request &request, httplib::Response &response) {
        connection_busy(request.ssl);
        const time_t now = time(nullptr);
        registration_judgement judgement{};
        int verdict = 0;
        std::string error = "cannot judge the request (out of memory)";
        if (judge_registration(request.body, now, &judgement)) {
            if (opts.bench_no_store) {
                verdict = judgement.verdict;
            } else if (registration_store *store = take_store(&pool, &error)) {
                verdict =
                    store_registration(store, judgement, now, request.remote_addr.c_str(), &error);
                give_back_store(&pool, store);
            }
        }
        log_request(now, request.remote_addr, verdict, judgement.reason, error);
        if (verdict == 0) {
            // No verdict at all: the program keeps the status it had.
            response.status = 503;
            return;
        }
        response.set_content(verdict_text(verdict), "text/plain");
    });
    server.Get("/healthz", [&](const httplib::Request &request, httplib::Response &response) {
        connection_busy(request.ssl);
        std::string error;
        bool ok = opts.bench_no_store;
        if (!ok) {
            if (registration_store *store = take_store(&pool, &error)) {
                ok = store_answers(store, &error);
                give_back_store(&pool, store);
            }
        }
        response.status = ok ? 200 : 503;
        response.set_content(ok ? "ok\n" : "store: " + error + "\n", "text/plain");
    });

    const int port = opts.port == 0
                         ? server.bind_to_any_port(opts.listen)
                         : (server.bind_to_port(opts.listen, opts.port) ? opts.port : -1);
    if (port <= 0 || !server.widen_backlog()) {
        fprintf(stderr, "kv-registration-service: cannot listen on %s port %d\n",
                opts.listen.c_str(), opts.port);
        close_stores(&pool);
        return 2;
    }

    // A stop that lands before httplib has marked itself running is lost in this httplib
    // version, so the stopper repeats it until listening has ended.
    std::atomic<bool> listening_ended{false};
    std::thread stopper([&] {
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
        if (listening_ended) {
            return; // woken by the main thread after listening failed
        }
        stop_connections(stop_grace_seconds);
        while (!listening_ended) {
            server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    printf("listening on https://%s:%d/dr.php\n", opts.listen.c_str(), port);
    fflush(stdout);
    // Returns once stopped, after the connection threads ended (or their wait ran out).
    const bool listened = server.listen_after_bind();
    listening_ended = true;
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    if (!connection_threads_ended()) {
        // A request still holds a store connection: leave it to the process's end rather
        // than close it under the request (every committed row is complete either way).
        fprintf(stderr, "kv-registration-service: stopped with %d connections still open\n",
                open_connections());
        fflush(nullptr);
        _exit(0);
    }
    close_stores(&pool);
    return listened ? 0 : 2;
}

} // namespace

int main(int argc, char **argv) {
    if (is_import_command(argc, argv)) {
        return run_import_command(argc, argv);
    }
    options opts;
    if (!parse_options(argc, argv, &opts)) {
        usage();
        return 1;
    }
    return opts.list ? list_mode(opts) : serve(opts);
}
