// kv-registration-service: the vendor's reference registration service. Takes the program's
// five-field form by HTTPS POST at /dr.php, stores every request in a SQLite file or a
// PostgreSQL database and answers with the verdict in the reply body ("1", "-1", "-2" or
// "-3") once its row is committed. GET /healthz answers 200 while the store answers, 503 when
// it does not (for load balancers).
//
//   kv-registration-service --cert FILE --key FILE [--cert FILE --key FILE]
//                           [--listen ADDRESS] [--port N] [--db TARGET] [--workers N]
//                           [--io-threads N] [--max-connections N] [--max-per-network N]
//                           [--cap-exempt CIDR]... [--trusted-proxy CIDR]...
//                           [--first-byte-timeout S] [--handshake-timeout S]
//                           [--request-timeout S] [--keep-alive-timeout S] [--store-timeout S]
//                           [--store-rate PER_MINUTE] [--store-burst N]
//                           [--bench-no-store] [--console-listen ADDRESS:PORT
//                           [--metrics-token-file FILE]]
//   kv-registration-service --list [--json] [--since DATE] [--until DATE] [--limit N]
//                           [--db TARGET]
//   kv-registration-service --import FILE... --sender ADDRESS [--date YYYY-MM-DD] [--check]
//                           [--db TARGET]    (see offline_import.h)
//   kv-registration-service --db TARGET --add-console-account NAME (and the other console
//                           commands of console_commands.h; they want --db)
//   kv-registration-service --new-signing-key FILE   (the key signing key: key_issue.h)
//   kv-registration-service --help | -h | --version
//
// TARGET is a SQLite file path or a libpq URI ("postgresql://..." or "postgres://..."). It
// listens on the loopback address unless --listen names another; --port 0 takes a free port.
// A URI that carries a password is refused (~/.pgpass, PGPASSFILE or a connection service
// file hold it instead). --store-timeout (default 5) bounds the storing of one request from
// the moment it is queued: a request not stored by then gets 503. --store-rate (default 60)
// and --store-burst (default 120) are the token bucket of each client network (/24, /64) on
// the requests it may hand to the store; beyond it a request gets 429 with Retry-After and
// is not stored. --cap-exempt networks are free of it too.
// Once listening it prints "listening on https://ADDRESS:PORT/dr.php" on standard output.
// SIGINT or SIGTERM stops accepting, lets the requests in flight finish and exits 0.
// --list's --since and --until (YYYY-MM-DD, UTC, both days included) bound the rows by the
// day they were received, and --limit N keeps the newest N of them (still printed oldest first).
// Exit codes: 0 stopped, listed or helped; 1 usage; 2 the certificate, key, database or address
// cannot be used.
//
// --console-listen opens a second HTTPS listener for the operator (the service's certificates
// unless --console-cert and --console-key give others): the console's pages for its accounts
// (console_pages.h), and GET /metrics, this process's metrics in the Prometheus text format,
// to loopback clients, or to others with the bearer token in --metrics-token-file (see
// metrics_route.h), with no account. It prints "console listening on https://ADDRESS:PORT/"
// after the first line. A console POST is taken only from the console's own origin: each
// --console-origin URL ("https://console.example"), or by default the listen address and the
// names in its certificate's subjectAltName, on its port. An export is cut after
// --console-export-deadline seconds (default 600), or once its client has taken less than
// --console-export-min-rate bytes a second (default 16384) on average after its first ten.
// --signing-key FILE (key_issue.h's file, refused when group or others may read it) lets that
// console issue keys; without it the console shows keys but makes none.
//
// --bench-no-store is for measuring the store's cost only: every request is judged as usual
// and answered with its verdict, but nothing is stored (so a replay is not recognised either).
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "console_commands.h"
#include "console_listener.h"
#include "console_machines.h"
#include "console_requests.h"
#include "console_store.h"
#include "http_listener.h"
#include "key_issue.h"
#include "kv_version.h"
#include "metrics_route.h"
#include "offline_import.h"
#include "registration_form.h"
#include "registration_service.h"
#include "registration_store.h"
#include "service_metrics.h"
#include "utc_dates.h"

namespace {

// A body beyond the listener's bound is refused with 413; the program's largest form is within.
static_assert(form_largest_body_bytes <= head_limits{}.body_bytes,
              "the body limit takes the largest form the program sends");
// The console's read-only store connections (its pages and exports run on the listener's
// pool of workers, as many).
constexpr int console_readers = 4;

struct options {
    std::string listen = "127.0.0.1";
    int port = 8443;
    std::vector<certificate_files> certificates;
    int keys = 0;
    const char *db = store_default_target;
    bool db_named = false; // the commands change no store that --db did not name
    int workers = 0;       // 0: from the processors
    int io_threads = 0;    // 0: one a processor
    int max_connections = cap_limits{}.total;
    int max_per_network = cap_limits{}.per_network;
    int first_byte_seconds = static_cast<int>(listener_limits{}.first_byte.count());
    int handshake_seconds = static_cast<int>(listener_limits{}.handshake.count());
    int request_seconds = static_cast<int>(listener_limits{}.request.count());
    int keep_alive_seconds = static_cast<int>(listener_limits{}.keep_alive_idle.count());
    int store_seconds = static_cast<int>(store_default_timeout.count());
    int store_per_minute = store_rate_settings{}.per_minute;
    int store_burst = store_rate_settings{}.burst;
    std::vector<ip_network> cap_exempt;
    std::vector<ip_network> trusted_proxies;
    bool list = false;
    bool json = false;
    listing_range range;
    bool range_given = false;
    bool help = false;
    bool version = false;
    bool bench_no_store = false;
    console_command command;
    // The console's listener (its pages and /metrics), off unless --console-listen names an
    // address.
    std::string console_address;
    uint16_t console_port = 0;
    bool console = false;
    std::vector<certificate_files> console_certificates;
    console_session_lifetimes console_lifetimes;
    std::vector<std::string> console_origins; // empty: console_default_origins
    int console_export_deadline = 600;
    int console_export_min_rate = 16 * 1024;
    const char *metrics_token_file = nullptr;
    const char *signing_key_file = nullptr;
};

void usage(FILE *out) {
    fputs("usage: kv-registration-service --cert FILE --key FILE [--cert FILE --key FILE]\n"
          "           [--listen ADDRESS] [--port N] [--db FILE|postgresql://...] [--workers N]\n"
          "           [--io-threads N] [--max-connections N] [--max-per-network N]\n"
          "           [--cap-exempt CIDR]... [--trusted-proxy CIDR]... [--first-byte-timeout S]\n"
          "           [--handshake-timeout S] [--request-timeout S] [--keep-alive-timeout S]\n"
          "           [--store-timeout S] [--store-rate PER_MINUTE] [--store-burst N]\n"
          "           [--bench-no-store]\n"
          "           [--console-listen ADDRESS:PORT [--metrics-token-file FILE]\n"
          "            [--signing-key FILE]]\n"
          "       kv-registration-service --list [--json] [--since YYYY-MM-DD]\n"
          "           [--until YYYY-MM-DD] [--limit N] [--db FILE|postgresql://...]\n"
          "       kv-registration-service --import FILE... --sender ADDRESS [--date YYYY-MM-DD]\n"
          "           [--check] [--db FILE|postgresql://...]\n"
          "       kv-registration-service --db FILE|postgresql://... --add-console-account NAME |\n"
          "           --set-console-password NAME | --list-console-accounts |\n"
          "           --remove-console-account NAME | --erase-email ADDRESS |\n"
          "           --set-console-role NAME ROLE | --add-key-feature NAME |\n"
          "           --list-key-features   (--add-console-account NAME --role ROLE;\n"
          "           roles: viewer, staff, issuer)\n"
          "       kv-registration-service --new-signing-key FILE\n"
          "       kv-registration-service --help | --version\n"
          "Console: --console-listen ADDRESS:PORT [--console-cert FILE --console-key FILE]\n"
          "           [--console-origin URL]... [--console-export-deadline S]\n"
          "           [--console-export-min-rate BYTES_PER_S]\n"
          "           (--console-test-lifetimes IDLE,TOTAL: session seconds, for tests only)\n"
          "Serves POST /dr.php and GET /healthz over HTTPS (default 127.0.0.1:8443, database\n"
          "registrations.sqlite); --list prints the stored registrations, one a line (--json:\n"
          "JSON lines; --since and --until: received on those days or between them, UTC;\n"
          "--limit N: the newest N); --import stores offline request files that came by mail.\n"
          "--bench-no-store judges but stores nothing, for measuring the store.\n"
          "Exit codes: 0 stopped, listed or done; 1 usage; 2 a certificate, key, database or\n"
          "address cannot be used.\n",
          out);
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
        {"--io-threads", &out->io_threads, 1, 256},
        {"--max-connections", &out->max_connections, 1, 100000},
        {"--max-per-network", &out->max_per_network, 1, 100000},
        {"--max-per-address", &out->max_per_network, 1, 100000}, // the former name
        {"--first-byte-timeout", &out->first_byte_seconds, 1, 3600},
        {"--handshake-timeout", &out->handshake_seconds, 1, 3600},
        {"--request-timeout", &out->request_seconds, 1, 3600},
        {"--keep-alive-timeout", &out->keep_alive_seconds, 1, 3600},
        {"--store-timeout", &out->store_seconds, 1, 3600},
        {"--store-rate", &out->store_per_minute, 1, 1000000},
        {"--store-burst", &out->store_burst, 1, 1000000},
        {"--console-export-deadline", &out->console_export_deadline, 1, 86400},
        {"--console-export-min-rate", &out->console_export_min_rate, 0, 1 << 30},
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
        } else if ((arg == "--cap-exempt" || arg == "--trusted-proxy") && has_value) {
            ip_network network;
            if (!parse_ip_network(argv[++i], &network)) {
                fprintf(stderr, "kv-registration-service: %s wants ADDRESS/PREFIX, not %s\n",
                        argv[i - 1], argv[i]);
                return false;
            }
            (arg == "--cap-exempt" ? out->cap_exempt : out->trusted_proxies).push_back(network);
        } else if (arg == "--listen" && has_value) {
            out->listen = argv[++i];
        } else if (arg == "--cert" && has_value) {
            out->certificates.push_back({argv[++i], ""});
        } else if (arg == "--key" && has_value) {
            if (out->keys >= static_cast<int>(out->certificates.size())) {
                fputs("kv-registration-service: each --key follows its --cert\n", stderr);
                return false;
            }
            out->certificates[static_cast<size_t>(out->keys++)].key = argv[++i];
        } else if (arg == "--console-listen" && has_value) {
            out->console =
                parse_listen_address(argv[++i], &out->console_address, &out->console_port);
            if (!out->console) {
                fprintf(stderr, "kv-registration-service: --console-listen wants ADDRESS:PORT\n");
                return false;
            }
        } else if ((arg == "--console-cert" || arg == "--console-key") && has_value) {
            if (out->console_certificates.empty()) {
                out->console_certificates.push_back({"", ""});
            }
            (arg == "--console-cert" ? out->console_certificates[0].cert
                                     : out->console_certificates[0].key) = argv[++i];
        } else if (arg == "--console-origin" && has_value) {
            // Compared as browsers send it: scheme, host and port, no path.
            std::string origin = argv[++i];
            if (origin.rfind("https://", 0) != 0 || origin.size() == 8 ||
                origin.find('/', 8) != std::string::npos) {
                fputs("kv-registration-service: --console-origin wants https://HOST[:PORT]\n",
                      stderr);
                return false;
            }
            out->console_origins.push_back(std::move(origin));
        } else if (arg == "--console-test-lifetimes" && has_value) {
            int idle = 0;
            int total = 0;
            const std::string value = argv[++i];
            const size_t comma = value.find(',');
            if (comma == std::string::npos ||
                !parse_number(value.substr(0, comma).c_str(), 1, 86400, &idle) ||
                !parse_number(value.substr(comma + 1).c_str(), 1, 86400, &total)) {
                fputs("kv-registration-service: --console-test-lifetimes wants IDLE,TOTAL\n",
                      stderr);
                return false;
            }
            out->console_lifetimes = {idle, total};
        } else if (arg == "--db" && has_value) {
            out->db = argv[++i];
            out->db_named = true;
        } else if ((arg == "--since" || arg == "--until") && has_value) {
            utc_date day{};
            if (!parse_utc_date(argv[++i], true, &day)) {
                fprintf(stderr, "kv-registration-service: %s wants a date YYYY-MM-DD, not %s\n",
                        argv[i - 1], argv[i]);
                return false;
            }
            (arg == "--since" ? out->range.since : out->range.until) = argv[i];
            out->range_given = true;
        } else if (arg == "--limit" && has_value) {
            int limit = 0;
            if (!parse_number(argv[++i], 1, 1000000000, &limit)) {
                fputs("kv-registration-service: --limit wants 1 to 1000000000\n", stderr);
                return false;
            }
            out->range.limit = limit;
            out->range_given = true;
        } else if (arg == "--help" || arg == "-h" || arg == "--version") {
            (arg == "--version" ? out->version : out->help) = true;
            return true;
        } else if (arg == "--list") {
            out->list = true;
        } else if (arg == "--json") {
            out->json = true;
        } else if (arg == "--bench-no-store") {
            out->bench_no_store = true;
        } else if (arg == "--metrics-token-file" && has_value) {
            out->metrics_token_file = argv[++i];
        } else if (arg == "--signing-key" && has_value) {
            out->signing_key_file = argv[++i];
        } else if (arg == "--role" && has_value) {
            out->command.role = argv[++i];
        } else if (bool takes_value = false;
                   is_console_command_option(arg, &out->command.kind, &takes_value) &&
                   (!takes_value || has_value)) {
            out->command.argument = takes_value ? argv[++i] : "";
            if (out->command.kind == console_command_set_role && i + 1 < argc) {
                out->command.role = argv[++i];
            }
        } else {
            fprintf(stderr, "kv-registration-service: unexpected argument %s\n", argv[i]);
            return false;
        }
    }
    if (out->range_given && !out->list) {
        fputs("kv-registration-service: --since, --until and --limit go with --list\n", stderr);
        return false;
    }
    if (out->command.kind != console_command_none && !out->db_named) {
        fputs("kv-registration-service: the account and erasure commands want --db, the store "
              "to change\n",
              stderr);
        return false;
    }
    if (out->list || out->command.kind != console_command_none) {
        return true;
    }
    if (out->json) {
        fputs("kv-registration-service: --json goes with --list\n", stderr);
        return false;
    }
    if (out->signing_key_file != nullptr && !out->console) {
        fputs("kv-registration-service: --signing-key goes with --console-listen\n", stderr);
        return false;
    }
    if (out->metrics_token_file != nullptr && !out->console) {
        fputs("kv-registration-service: --metrics-token-file goes with --console-listen\n", stderr);
        return false;
    }
    if (out->certificates.empty() || out->keys != static_cast<int>(out->certificates.size())) {
        fputs("kv-registration-service: --cert and --key are required to serve, in pairs\n",
              stderr);
        return false;
    }
    if (!out->console_certificates.empty() &&
        (out->console_certificates[0].cert.empty() || out->console_certificates[0].key.empty())) {
        fputs("kv-registration-service: --console-cert and --console-key go together\n", stderr);
        return false;
    }
    return true;
}

int list_mode(const options &opts) {
    std::string error;
    registration_store *store = open_registration_store(opts.db, store_for_listing, &error);
    const bool ok =
        store != nullptr && list_registrations(store, opts.json, stdout, &error, opts.range);
    close_registration_store(store);
    if (!ok) {
        fprintf(stderr, "kv-registration-service: cannot list %s: %s\n",
                store_target_text(opts.db).c_str(), error.c_str());
    }
    return ok ? 0 : 2;
}

// Descriptors the process holds beside its connections: standard streams, the listening
// sockets, the store's files, the event loops, with room to spare.
constexpr int own_descriptors = 64;

// Raises the soft limit on descriptors to needed (up to the hard limit); false with what to
// raise in *error when even the hard limit is lower. max_connections is for the message.
bool descriptors_suffice(int max_connections, int needed, std::string *error) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return true; // nothing to check against
    }
    const auto want = static_cast<rlim_t>(needed);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < want) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? want : std::min(want, limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < want) {
        *error = "--max-connections " + std::to_string(max_connections) + " needs " +
                 std::to_string(needed) +
                 " open files (with the console's connections and the process's own), but the"
                 " limit is " +
                 std::to_string(limit.rlim_cur) +
                 ": raise it (LimitNOFILE= in the systemd unit, ulimit -Hn and -n in a shell) or"
                 " lower --max-connections";
        return false;
    }
    return true;
}

const std::vector<certificate_files> &console_config_certificates(const options &opts) {
    return opts.console_certificates.empty() ? opts.certificates : opts.console_certificates;
}

unsigned processors() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 4 : n;
}

int serve(const options &opts) {
    // The metrics count what this process sees; the service, the routes and the listeners
    // hold on to them.
    service_metrics metrics;
    registration_settings settings;
    settings.target = opts.db;
    settings.workers =
        opts.workers > 0 ? opts.workers : static_cast<int>(std::max(4U, 2 * processors()));
    settings.store_timeout = std::chrono::seconds(opts.store_seconds);
    settings.no_store = opts.bench_no_store;
    settings.observer = registration_metrics(&metrics);
    settings.rate.per_minute = opts.store_per_minute;
    settings.rate.burst = opts.store_burst;
    settings.rate.exempt = opts.cap_exempt;
    registration_service service(settings);

    listener_config config;
    config.address = opts.listen;
    config.port = static_cast<uint16_t>(opts.port);
    config.certificates = opts.certificates;
    listener_limits &limits = config.limits;
    limits.first_byte = std::chrono::seconds(opts.first_byte_seconds);
    limits.handshake = std::chrono::seconds(opts.handshake_seconds);
    limits.request = std::chrono::seconds(opts.request_seconds);
    limits.keep_alive_idle = std::chrono::seconds(opts.keep_alive_seconds);
    limits.caps.total = opts.max_connections;
    limits.caps.per_network = opts.max_per_network;
    limits.caps.exempt = opts.cap_exempt;
    if (!opts.cap_exempt.empty() || !opts.trusted_proxies.empty()) {
        limits.caps.reserve = default_reserve(opts.max_connections);
    }
    limits.trusted_proxies = opts.trusted_proxies;
    config.routes = service.routes();
    make_service_metrics(
        &metrics, [&service] { return static_cast<double>(service.busy_store_connections()); });
    std::string token;
    std::string error;
    if (opts.metrics_token_file != nullptr &&
        !load_metrics_token(opts.metrics_token_file, &token, &error)) {
        fprintf(stderr, "kv-registration-service: --metrics-token-file: %s\n", error.c_str());
        return 2;
    }

    // Each connection is a descriptor: the limit must hold every listener's total and the
    // process's own (store, log, console, signals).
    const int console_total = opts.console ? console_listener_limits(limits).caps.total : 0;
    if (!descriptors_suffice(
            opts.max_connections,
            opts.max_connections + console_total + own_descriptors + settings.workers, &error)) {
        fprintf(stderr, "kv-registration-service: %s\n", error.c_str());
        return 2;
    }

    // One io_context a thread, each serving the connections handed to it: handlers of a
    // connection never move between threads (moving them cost twice the CPU a request).
    const unsigned io_threads =
        opts.io_threads > 0 ? static_cast<unsigned>(opts.io_threads) : processors();
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    std::vector<boost::asio::any_io_executor> keep_running;
    for (unsigned i = 0; i < io_threads; ++i) {
        contexts.push_back(std::make_unique<boost::asio::io_context>(1));
        config.connection_contexts.push_back(contexts.back().get());
        keep_running.push_back(boost::asio::prefer(
            contexts.back()->get_executor(), boost::asio::execution::outstanding_work.tracked));
    }
    boost::asio::io_context &io = *contexts.front();
    std::unique_ptr<http_listener> listener = http_listener::open(io, config, &error);
    if (!listener) {
        fprintf(stderr, "kv-registration-service: %s\n", error.c_str());
        return 2;
    }
    if (!service.start(&error)) {
        fprintf(stderr, "kv-registration-service: cannot use database %s: %s\n",
                store_target_text(opts.db).c_str(), error.c_str());
        return 2;
    }
    // The console's listener: its pages, on store connections of its own opened once the
    // service has brought the schema to its version, and /metrics (no account needed there:
    // loopback clients or the bearer token).
    // The console's connections are closed by these owners on every way out, after the
    // console's listener (declared after them) is gone.
    std::unique_ptr<console_store, void (*)(console_store *)> console_db(nullptr,
                                                                         close_console_store);
    std::unique_ptr<registration_store, void (*)(registration_store *)> console_registrations(
        nullptr, close_registration_store);
    std::shared_ptr<console_app> console;
    // The request intake's thread stops (this owner deletes nothing) before the store closes
    // and before the console, which holds the desk, is gone.
    std::unique_ptr<console_request_desk, void (*)(console_request_desk *)> intake_running(
        nullptr, stop_request_intake);
    std::shared_ptr<console_logins> logins;
    std::unique_ptr<http_listener> console_listener;
    if (opts.console) {
        console = std::make_shared<console_app>();
        console->lifetimes = opts.console_lifetimes;
        console->export_limits.deadline = std::chrono::seconds(opts.console_export_deadline);
        console->export_limits.min_bytes_per_second =
            static_cast<uint64_t>(opts.console_export_min_rate);
        console_db.reset(open_console_store(opts.db, console_readers, &error));
        console->store = console_db.get();
        if (console->store == nullptr) {
            fprintf(stderr, "kv-registration-service: the console cannot use %s: %s\n",
                    store_target_text(opts.db).c_str(), error.c_str());
            return 2;
        }
        // The intake page stores offline request files on a connection of its own, and counts
        // them among this process's stored registrations.
        console_registrations.reset(open_registration_store(opts.db, store_for_serving, &error));
        console->registrations = console_registrations.get();
        if (console->registrations == nullptr) {
            fprintf(stderr, "kv-registration-service: the console cannot use %s: %s\n",
                    store_target_text(opts.db).c_str(), error.c_str());
            return 2;
        }
        // The request queue: taken in every 30 s, counted for the metrics; keys only with the
        // signing key, which never leaves the desk.
        console->requests = std::make_shared<console_request_desk>();
        if (opts.signing_key_file != nullptr) {
            console->requests->signing = std::make_unique<signing_key>();
            if (!load_signing_key_file(opts.signing_key_file, console->requests->signing.get(),
                                       &error)) {
                fprintf(stderr, "kv-registration-service: --signing-key: %s\n", error.c_str());
                return 2;
            }
        }
        start_request_intake(console->requests.get(), opts.db);
        intake_running.reset(console->requests.get());
        add_request_metrics(&metrics.registry, console->requests.get(), console->store);
        console->offline_stored = [observer = settings.observer](int verdict) {
            observer.stored(verdict, registration_source::offline);
        };
        listener_config console_config;
        console_config.address = opts.console_address;
        console_config.port = opts.console_port;
        console_config.certificates = console_config_certificates(opts);
        console_config.limits = console_listener_limits(limits);
        console_config.limits.pool_threads = console_readers;
        logins = std::make_shared<console_logins>(console.get(), console_login_limits{});
        console_config.routes.push_back(metrics_http_route(&metrics, token));
        add_console_routes(&console_config, console, logins);
        console_config.connection_contexts = config.connection_contexts;
        console_listener = http_listener::open(io, console_config, &error);
        if (!console_listener) {
            fprintf(stderr, "kv-registration-service: console: %s\n", error.c_str());
            return 2;
        }
    }
    add_transport_metrics(
        &metrics, console_listener
                      ? std::vector<const http_listener *>{listener.get(), console_listener.get()}
                      : std::vector<const http_listener *>{listener.get()});
    std::atomic<bool> stopping{false};
    // A stop signal that comes again while the service stops (or as it exits) changes nothing:
    // the signal set takes it while it lives, and its handlers are ignored from the moment the
    // set is gone (it puts back the default, which would end the process at once).
    struct repeated_stop_signals_ignored {
        repeated_stop_signals_ignored() = default;
        repeated_stop_signals_ignored(const repeated_stop_signals_ignored &) = delete;
        repeated_stop_signals_ignored &operator=(const repeated_stop_signals_ignored &) = delete;
        ~repeated_stop_signals_ignored() {
            std::signal(SIGINT, SIG_IGN);
            std::signal(SIGTERM, SIG_IGN);
        }
    } const stop_signals_after_the_set;
    boost::asio::signal_set stop_signals(io, SIGINT, SIGTERM);
    stop_signals.async_wait([&](const boost::system::error_code &ec, int) {
        if (!ec) {
            stopping = true;
            listener->stop();
            if (console_listener) {
                console_listener->stop();
            }
            // From here each context runs until its last connection has closed.
            keep_running.clear();
        }
    });
    listener->start();
    const bool v6 = opts.listen.find(':') != std::string::npos;
    printf("listening on https://%s%s%s:%u/dr.php\n", v6 ? "[" : "", opts.listen.c_str(),
           v6 ? "]" : "", listener->port());
    if (console_listener) {
        // Origins are known once the port is (a free one with port 0).
        console->origins =
            opts.console_origins.empty()
                ? console_default_origins(opts.console_address, console_listener->port(),
                                          console_config_certificates(opts))
                : opts.console_origins;
        console_listener->start();
        const bool console_v6 = opts.console_address.find(':') != std::string::npos;
        printf("console listening on https://%s%s%s:%u/\n", console_v6 ? "[" : "",
               opts.console_address.c_str(), console_v6 ? "]" : "", console_listener->port());
    }
    // The machines page's index reads every row once (seconds on a large store): now, rather
    // than while its first visitor waits. A stop ends the reading.
    std::thread warm_machines;
    if (console) {
        warm_machines = std::thread([&console, &stopping] {
            console_warm_machine_index(console->machines.get(), console->store, stopping);
        });
    }
    fflush(stdout);

    std::vector<std::thread> threads;
    for (unsigned i = 1; i < io_threads; ++i) {
        threads.emplace_back([context = contexts[i].get()] { context->run(); });
    }
    io.run();
    for (std::thread &t : threads) {
        t.join();
    }
    stopping = true;
    if (warm_machines.joinable()) {
        warm_machines.join();
    }
    if (logins) {
        logins->stop(); // before the store goes; a login still waiting answers into the void
    }
    // Store calls under way finish; requests still queued (their connections closed at the
    // grace's end) are answered into the void. Then whatever they posted runs down.
    service.stop();
    for (const auto &context : contexts) {
        context->restart();
        context->run();
    }
    const transport_events &seen = listener->events();
    fprintf(stderr,
            "kv-registration-service: stopped after %llu requests; refused: %llu too large, %llu"
            " encoded, %llu badly framed, %llu at the total, %llu at a network's cap, %llu not in"
            " time; %llu evicted for a newcomer; %llu TLS handshakes failed\n",
            static_cast<unsigned long long>(seen.requests.load()),
            static_cast<unsigned long long>(seen.refused_too_large.load()),
            static_cast<unsigned long long>(seen.refused_encoded.load()),
            static_cast<unsigned long long>(seen.refused_framing.load()),
            static_cast<unsigned long long>(seen.refused_over_total.load()),
            static_cast<unsigned long long>(seen.refused_over_network.load()),
            static_cast<unsigned long long>(seen.refused_deadline.load()),
            static_cast<unsigned long long>(seen.evicted.load()),
            static_cast<unsigned long long>(seen.tls_handshake_failures.load()));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (is_import_command(argc, argv)) {
        return run_import_command(argc, argv, record_console_import);
    }
    if (argc == 3 && std::string_view(argv[1]) == "--new-signing-key") {
        return run_new_signing_key_command(argv[2]);
    }
    options opts;
    if (!parse_options(argc, argv, &opts)) {
        usage(stderr);
        return 1;
    }
    if (opts.help) {
        usage(stdout);
        return 0;
    }
    if (opts.version) {
        printf("kv-registration-service %s\n", KV_VERSION);
        return 0;
    }
    if (opts.command.kind != console_command_none) {
        return run_console_command(opts.command, opts.db);
    }
    return opts.list ? list_mode(opts) : serve(opts);
}
