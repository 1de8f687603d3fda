// kv-registration-service: the vendor's reference registration service. Takes the program's
// five-field form by HTTPS POST at /dr.php, stores every request in one SQLite file and answers
// with the verdict in the reply body ("1", "-1", "-2" or "-3").
//
//   kv-registration-service --cert FILE --key FILE [--listen ADDRESS] [--port N] [--db FILE]
//   kv-registration-service --list [--json] [--db FILE]
//
// --bench-no-store is for measuring the store's cost only: every request is judged as usual
// and answered with its verdict, but nothing is stored (so a replay is not recognised either).
//
// It listens on the loopback address unless --listen names another; --port 0 takes a free
// port. Once listening it prints "listening on https://ADDRESS:PORT/dr.php" on standard output.
// SIGINT or SIGTERM stops it. Exit codes: 0 stopped or listed; 1 usage; 2 the certificate, key,
// database or address cannot be used.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

#include <httplib.h>
#include <openssl/ssl.h>
#include <sqlite3.h>

#include "registration_form.h"
#include "registration_store.h"

namespace {

// The largest form the program sends is 2875 bytes (an address of 255 bytes, every byte
// percent-encoded, and two four-digit lengths); anything beyond this bound is refused with 413.
constexpr size_t max_body_bytes = 4096;
constexpr size_t worker_threads = 4;

struct options {
    std::string listen = "127.0.0.1";
    int port = 8443;
    const char *cert = nullptr;
    const char *key = nullptr;
    const char *db = "registrations.sqlite";
    bool list = false;
    bool json = false;
    bool bench_no_store = false;
};

void usage() {
    fputs("usage: kv-registration-service --cert FILE --key FILE [--listen ADDRESS] [--port N]\n"
          "                               [--db FILE] [--bench-no-store]\n"
          "       kv-registration-service --list [--json] [--db FILE]\n"
          "Serves POST /dr.php over HTTPS (default 127.0.0.1:8443, database "
          "registrations.sqlite);\n"
          "--list prints the stored registrations, one a line (--json: JSON lines).\n",
          stderr);
}

bool parse_port(const char *text, int *port) {
    char *end = nullptr;
    const long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || value > 65535) {
        return false;
    }
    *port = static_cast<int>(value);
    return true;
}

bool parse_options(int argc, char **argv, options *out) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--listen" && has_value) {
            out->listen = argv[++i];
        } else if (arg == "--port" && has_value) {
            if (!parse_port(argv[++i], &out->port)) {
                fprintf(stderr, "kv-registration-service: --port wants 0 to 65535\n");
                return false;
            }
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
    sqlite3 *db = open_registration_store(opts.db, false);
    if (db == nullptr) {
        return 2;
    }
    const bool ok = list_registrations(db, opts.json, stdout);
    close_registration_store(db);
    return ok ? 0 : 2;
}

// One log line a request on standard error: time, client, verdict and reason; no e-mail
// address and nothing of the records.
void log_request(time_t when, const std::string &client, int verdict, const char *reason) {
    struct tm broken {};
    gmtime_r(&when, &broken);
    char stamp[21];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &broken);
    fprintf(stderr, "%s %s verdict %s%s%s\n", stamp, client.c_str(),
            verdict == 0 ? "none (storage failed)" : verdict_text(verdict),
            reason != nullptr ? ": " : "", reason != nullptr ? reason : "");
}

int serve(const options &opts) {
    httplib::SSLServer server(opts.cert, opts.key);
    if (!server.is_valid()) {
        fprintf(stderr, "kv-registration-service: cannot use certificate %s with key %s\n",
                opts.cert, opts.key);
        return 2;
    }
    sqlite3 *db = opts.bench_no_store ? nullptr : open_registration_store(opts.db, true);
    if (db == nullptr && !opts.bench_no_store) {
        return 2;
    }
    SSL_CTX_set_min_proto_version(server.ssl_context(), TLS1_2_VERSION);
    server.set_payload_max_length(max_body_bytes);
    server.new_task_queue = [] { return new httplib::ThreadPool(worker_threads); };

    std::mutex db_lock;
    server.Post("/dr.php", [&](const httplib::Request &request, httplib::Response &response) {
        const time_t now = time(nullptr);
        registration_judgement judgement{};
        int verdict = 0;
        const bool judged = judge_registration(request.body, now, &judgement);
        if (judged && opts.bench_no_store) {
            verdict = judgement.verdict;
        } else if (judged) {
            const std::lock_guard<std::mutex> hold(db_lock);
            verdict = store_registration(db, judgement, now, request.remote_addr.c_str());
        }
        log_request(now, request.remote_addr, verdict, judgement.reason);
        if (verdict == 0) {
            // No verdict at all: the program keeps the status it had.
            response.status = 503;
            return;
        }
        response.set_content(verdict_text(verdict), "text/plain");
    });

    const int port = opts.port == 0
                         ? server.bind_to_any_port(opts.listen)
                         : (server.bind_to_port(opts.listen, opts.port) ? opts.port : -1);
    if (port <= 0) {
        fprintf(stderr, "kv-registration-service: cannot listen on %s port %d\n",
                opts.listen.c_str(), opts.port);
        close_registration_store(db);
        return 2;
    }

    // SIGINT and SIGTERM are taken by a thread of their own; the worker threads inherit the
    // blocked mask. Stopping the listener from that thread races with the listener's own start
    // in this httplib version (a stop that lands too early is lost and the service serves on),
    // so a signal ends the process directly, as soon as no request is being stored: every row
    // in the store is then complete.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::atomic<bool> listening_ended{false};
    std::thread stopper([&] {
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
        if (listening_ended) {
            return; // woken by the main thread after listening failed
        }
        db_lock.lock();
        close_registration_store(db);
        fflush(nullptr);
        _exit(0);
    });

    printf("listening on https://%s:%d/dr.php\n", opts.listen.c_str(), port);
    fflush(stdout);
    const bool listened = server.listen_after_bind();
    listening_ended = true;
    // Listening ended without a signal (a failure): wake the stopper so that it returns.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    close_registration_store(db);
    return listened ? 0 : 2;
}

} // namespace

int main(int argc, char **argv) {
    options opts;
    if (!parse_options(argc, argv, &opts)) {
        usage();
        return 1;
    }
    return opts.list ? list_mode(opts) : serve(opts);
}
