// The console's pages and export on a large store. --fill N first adds N realistic rows
// (many machines, some of them again under a new digest after their memory grew, a mix of
// verdicts and a long tail of e-mail domains, spread over the last year) straight into the
// table, in large transactions (COPY on PostgreSQL); then every page is asked for repeatedly
// through the console's own routes, with a real session, and the export is streamed whole.
// Prints p50, p95 and the slowest time of each page, and the export's rows per second.
//
//   console_bench TARGET [--fill N] [--iterations K]
//   console_bench --help | -h | --version
//
// It logs in with an account of its own, made for the run with a random name and password and
// removed with its sessions at the end.
#include <libpq-fe.h>
#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "address_search.h"
#include "console_pages.h"
#include "console_store.h"
#include "kv_version.h"
#include "registration_store.h"
#include "schema_steps.h"
#include "store_backend.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct generated_row {
    std::string received, client, email, digest, request, marketing, content;
    int verdict;
};

std::string hex_digits(std::mt19937_64 &random, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out(n, '0');
    for (char &c : out) {
        c = digits[random() % 16];
    }
    return out;
}

// The row_number-th generated row of a store of rows rows, received within the year to now.
generated_row make_row(std::mt19937_64 &random, size_t row_number, size_t rows, time_t now) {
    const size_t machines = std::max<size_t>(rows / 4, 1);
    const size_t machine = random() % machines;
    // One machine in twenty has its memory grown halfway through the year: a new digest.
    const bool moved = machine % 20 == 0 && row_number > rows / 2;
    std::mt19937_64 of_machine(machine);
    std::string digest = hex_digits(of_machine, 64);
    const std::string uuid = hex_digits(of_machine, 8) + "-" + hex_digits(of_machine, 4) + "-" +
                             hex_digits(of_machine, 4) + "-" + hex_digits(of_machine, 4) + "-" +
                             hex_digits(of_machine, 12);
    const std::string board = "/" + hex_digits(of_machine, 7) + "/CN" + hex_digits(of_machine, 12);
    const std::string firmware = hex_digits(of_machine, 7);
    std::string memory = std::to_string(8589934592ULL << (of_machine() % 3));
    if (moved) {
        digest = hex_digits(of_machine, 64);
        memory = "68719476736";
    }
    // Zipf-like domains: a few large customers, a long tail.
    const size_t domain = static_cast<size_t>(std::pow(20000.0, (random() % 10000) / 10000.0));
    generated_row r;
    const time_t when = now - static_cast<time_t>((rows - row_number) * (365 * 86400.0 / rows));
    char stamp[utc_stamp_chars + 1];
    format_utc_stamp(when, stamp);
    r.received = stamp;
    r.client = "198.51." + std::to_string(machine % 256) + "." + std::to_string(1 + machine % 250);
    const unsigned roll = static_cast<unsigned>(random() % 100);
    r.verdict = roll < 85 ? 1 : roll < 93 ? -2 : roll < 97 ? -1 : -3;
    r.email =
        "user" + std::to_string(machine % 50) + "@company" + std::to_string(domain) + ".example";
    if (r.verdict == -2) {
        r.email = "user" + std::to_string(machine) + "@gmail.com";
    }
    r.digest = digest;
    r.request = "KESTRAVONIX/C#" + digest + "#KESTRA/VONIX#x64-based PC#OptiPlex 7070&" + uuid +
                "#Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz&BFEBFBFF000806EA#" + memory +
                "#Board Works Ltd.&" + board + "#Dell Inc.&" + firmware + "#";
    r.marketing = "Owner " + std::to_string(machine) + "#ws-" + std::to_string(machine) +
                  ".example.net#" + r.received.substr(0, 19) + "#";
    r.content = hex_digits(random, 64);
    return r;
}

bool fill_sqlite(const char *path, size_t rows) {
    sqlite3 *db = nullptr;
    if (sqlite3_open(path, &db) != SQLITE_OK) {
        return false;
    }
    sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO registrations (received_utc, client_address, verdict,"
                       " reason, sealing_date, email, hardware_digest, request_record,"
                       " marketing_record, content_digest, product_uuid, board_serial,"
                       " firmware_serial) VALUES (?1, ?2, ?3, ?4,"
                       " CASE WHEN ?5 IS NULL THEN NULL ELSE substr(?1, 1, 10) END, ?5, ?6,"
                       " ?7, ?8, ?9, ?10, ?11, ?12)",
                       -1, &stmt, nullptr);
    std::mt19937_64 random(20261217);
    const time_t now = time(nullptr);
    bool ok = stmt != nullptr;
    for (size_t i = 0; ok && i < rows; ++i) {
        const generated_row r = make_row(random, i, rows, now);
        const bool content = r.verdict != -1;
        auto text = [&](int index, const std::string &v, bool present) {
            return present ? sqlite3_bind_text(stmt, index, v.data(), static_cast<int>(v.size()),
                                               SQLITE_TRANSIENT)
                           : sqlite3_bind_null(stmt, index);
        };
        text(1, r.received, true);
        text(2, r.client, true);
        sqlite3_bind_int(stmt, 3, r.verdict);
        text(4, r.verdict == -2 ? "free-mail address" : "email address",
             r.verdict == -1 || r.verdict == -2);
        text(5, r.email, content);
        text(6, r.digest, content);
        text(7, r.request, content);
        text(8, r.marketing, content);
        text(9, r.content, content);
        const stored_identifiers identifiers = identifiers_of(r.request);
        for (size_t k = 0; k < identifier_column_count; ++k) {
            text(10 + static_cast<int>(k), std::string(identifiers[k].value_or("")),
                 content && identifiers[k].has_value());
        }
        ok = sqlite3_step(stmt) == SQLITE_DONE && sqlite3_reset(stmt) == SQLITE_OK;
        if (ok && i % 100000 == 99999) {
            ok = sqlite3_exec(db, "COMMIT; BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
        }
    }
    // The service's batches of the address search, at once: every row filled is searched
    // through the trigram table.
    const sqlite3_int64 top = sqlite3_last_insert_rowid(db);
    for (const char *sql : {address_search_index, address_search_advance}) {
        sqlite3_stmt *batch = nullptr;
        ok = ok && sqlite3_prepare_v2(db, sql, -1, &batch, nullptr) == SQLITE_OK &&
             sqlite3_bind_int64(batch, 1, top) == SQLITE_OK && sqlite3_step(batch) == SQLITE_DONE;
        sqlite3_finalize(batch);
    }
    if (!ok) {
        fprintf(stderr, "console_bench: %s\n", sqlite3_errmsg(db));
    }
    sqlite3_finalize(stmt);
    ok = ok && sqlite3_exec(db, "COMMIT; ANALYZE", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

bool fill_postgres(const char *uri, size_t rows) {
    PGconn *conn = PQconnectdb(uri);
    PGresult *started =
        PQexec(conn, "COPY registrations (received_utc, client_address, verdict,"
                     " reason, sealing_date, email, hardware_digest, request_record,"
                     " marketing_record, content_digest, product_uuid, board_serial,"
                     " firmware_serial) FROM STDIN");
    bool ok = PQresultStatus(started) == PGRES_COPY_IN;
    PQclear(started);
    std::mt19937_64 random(20261217);
    const time_t now = time(nullptr);
    std::string line;
    for (size_t i = 0; ok && i < rows; ++i) {
        const generated_row r = make_row(random, i, rows, now);
        const bool content = r.verdict != -1;
        auto cell = [&](const std::string &v, bool present, bool last = false) {
            line += present ? v : "\\N";
            line += last ? '\n' : '\t';
        };
        line.clear();
        cell(r.received, true);
        cell(r.client, true);
        cell(std::to_string(r.verdict), true);
        cell(r.verdict == -2 ? "free-mail address" : "email address",
             r.verdict == -1 || r.verdict == -2);
        cell(r.received.substr(0, 10), content);
        cell(r.email, content);
        cell(r.digest, content);
        cell(r.request, content);
        cell(r.marketing, content);
        cell("\\\\x" + r.content, content);
        const stored_identifiers identifiers = identifiers_of(r.request);
        for (size_t k = 0; k < identifier_column_count; ++k) {
            cell(std::string(identifiers[k].value_or("")), content && identifiers[k].has_value(),
                 k + 1 == identifier_column_count);
        }
        ok = PQputCopyData(conn, line.data(), static_cast<int>(line.size())) == 1;
    }
    ok = PQputCopyEnd(conn, ok ? nullptr : "generator failed") == 1 && ok;
    PGresult *finished = PQgetResult(conn);
    ok = ok && PQresultStatus(finished) == PGRES_COMMAND_OK;
    if (!ok) {
        fprintf(stderr, "console_bench: %s\n", PQerrorMessage(conn));
    }
    PQclear(finished);
    PQclear(PQexec(conn, "ANALYZE registrations"));
    PQfinish(conn);
    return ok;
}

const std::string *field_of(const http_response &r, const char *name) {
    for (const auto &[n, v] : r.fields) {
        if (n == name) {
            return &v;
        }
    }
    return nullptr;
}

http_request request_for(const std::string &target, const std::string &cookie) {
    http_request r;
    r.method = "GET";
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    r.query = q == std::string::npos ? "" : target.substr(q + 1);
    r.fields = {{"host", "127.0.0.1:9443"}, {"cookie", "kv_session=" + cookie}};
    r.client_address = "127.0.0.1";
    return r;
}

void usage(FILE *out) {
    fputs("usage: console_bench TARGET [--fill N] [--iterations K]\n"
          "       console_bench --help | --version\n"
          "TARGET is a SQLite file or a postgresql:// URI; --fill adds N rows first.\n"
          "Exit codes: 0 measured; 1 usage; 2 the store or a page failed.\n",
          out);
}

// A whole number from low to high, or false.
bool parse_count(const char *text, unsigned long long low, unsigned long long high,
                 unsigned long long *out) {
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || value < low ||
        value > high) {
        return false;
    }
    *out = value;
    return true;
}

// The run's account, removed with its sessions when the run ends however it ends.
struct bench_account {
    console_store *store;
    std::string name;
    bench_account(console_store *s, std::string n) : store(s), name(std::move(n)) {}
    bench_account(const bench_account &) = delete;
    bench_account &operator=(const bench_account &) = delete;
    ~bench_account() {
        std::string error;
        if (console_remove_account(store, name, &error) != console_account_done) {
            fprintf(stderr, "console_bench: cannot remove the account %s: %s\n", name.c_str(),
                    error.c_str());
        }
    }
};

// Random lowercase hex digits from libsodium's generator.
std::string random_hex(size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    randombytes_buf(raw.data(), raw.size());
    std::string out;
    for (const unsigned char b : raw) {
        out += "0123456789abcdef"[b >> 4];
        out += "0123456789abcdef"[b & 15];
    }
    return out;
}

// Set by SIGINT or SIGTERM: the measuring stops, and the run's account is removed all the same.
volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int) {
    stop_requested = 1;
}

// Logs in as name and asks for every page iterations times, then streams the export; prints
// the figures. Returns the exit code (130 when stopped by a signal).
int measure(console_app &app, const std::string &name, const std::string &password,
            int iterations) {
    http_request login = request_for("/login", "");
    login.method = "POST";
    login.fields = {{"host", "127.0.0.1:9443"}, {"origin", "https://127.0.0.1:9443"}};
    login.body = "name=" + name + "&password=" + password;
    console_login_form form;
    console_reply in;
    int delay_ms = 0;
    if (console_read_login(app, login, &form, &in)) {
        in = console_answer_login(app, form, &delay_ms);
    }
    const std::string *set_cookie = field_of(in.response, "set-cookie");
    if (set_cookie == nullptr) {
        fputs("console_bench: cannot log in\n", stderr);
        return 2;
    }
    const std::string cookie = set_cookie->substr(11, 64);
    std::string error;

    // A moved machine and a row deep in the table, for the pages that need one.
    std::vector<console_registration> newest;
    bool more = false;
    console_list_registrations(app.store, {}, 0, 1, &newest, &more, &error);
    const int64_t top = newest.empty() ? 1 : newest[0].id;
    std::mt19937_64 machine_zero(0);
    const std::string moved_digest = hex_digits(machine_zero, 64);
    const std::string pages[] = {
        "/?days=7",
        "/?days=30",
        "/?days=90",
        "/?days=365",
        "/registrations",
        "/registrations?before=" + std::to_string(top / 2),
        "/registrations?email=company12",
        "/registrations?email=user7",
        "/registrations?email=user7%40company3.example",
        "/registrations?email=company19873",
        "/registrations?email=no-such-part",
        "/registrations?digest=" + moved_digest.substr(0, 6),
        "/registrations?verdict=-3&from=2026-06-01",
        "/registrations?waiting=folded",
        "/registrations?client=198.51.77.78",
        "/registration?id=" + std::to_string(top / 3),
        "/machine?digest=" + moved_digest,
        "/machines",
        "/machines?page=1000",
        "/events",
    };
    // The machines page's first request reads every row once to build its index; it is timed
    // apart, and the rounds below see the index kept up to date.
    {
        const auto start = clock_type::now();
        const console_reply r = console_route(app, request_for("/machines", cookie));
        printf("machines index built by the first request in %.0f ms (status %u)\n",
               std::chrono::duration<double, std::milli>(clock_type::now() - start).count(),
               r.response.status);
    }
    // Every round asks for every page once, so that a busy moment of the machine falls on
    // all of them alike.
    std::vector<std::vector<double>> times(std::size(pages));
    for (int i = 0; i < iterations; ++i) {
        if (stop_requested != 0) {
            fputs("console_bench: stopped\n", stderr);
            return 130;
        }
        for (size_t p = 0; p < std::size(pages); ++p) {
            const auto start = clock_type::now();
            const console_reply r = console_route(app, request_for(pages[p], cookie));
            times[p].push_back(
                std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
            if (r.response.status != 200) {
                fprintf(stderr, "console_bench: %s answered %u\n", pages[p].c_str(),
                        r.response.status);
                return 2;
            }
        }
    }
    printf("%-56s %9s %9s %9s\n", "page", "p50 ms", "p95 ms", "max ms");
    for (size_t p = 0; p < std::size(pages); ++p) {
        std::vector<double> &t = times[p];
        std::sort(t.begin(), t.end());
        printf("%-56s %9.2f %9.2f %9.2f\n", pages[p].substr(0, 56).c_str(), t[t.size() / 2],
               t[std::min(t.size() - 1, t.size() * 95 / 100)], t.back());
    }
    const auto start = clock_type::now();
    const console_reply csv = console_route(app, request_for("/export.csv", cookie));
    size_t lines = 0;
    size_t bytes = 0;
    csv.stream([&](std::string_view piece) {
        ++lines;
        bytes += piece.size();
        return true;
    });
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    printf("export: %zu rows, %.1f MB in %.2f s: %.0f rows/s\n", lines - 1, bytes / 1e6, seconds,
           (lines - 1) / seconds);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const char *target = nullptr;
    unsigned long long fill = 0;
    unsigned long long iterations = 50;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (arg == "--version") {
            printf("console_bench %s\n", KV_VERSION);
            return 0;
        }
        if ((arg == "--fill" || arg == "--iterations") && i + 1 < argc) {
            if (!(arg == "--fill" ? parse_count(argv[++i], 0, 100000000, &fill)
                                  : parse_count(argv[++i], 1, 1000000, &iterations))) {
                fprintf(stderr, "console_bench: %s wants a number, not %s\n", argv[i - 1], argv[i]);
                usage(stderr);
                return 1;
            }
        } else if (!arg.empty() && arg[0] != '-' && target == nullptr) {
            target = argv[i];
        } else {
            fprintf(stderr, "console_bench: unexpected argument %s\n", argv[i]);
            usage(stderr);
            return 1;
        }
    }
    if (target == nullptr) {
        usage(stderr);
        return 1;
    }
    if (sodium_init() < 0) {
        fputs("console_bench: libsodium cannot start\n", stderr);
        return 2;
    }
    std::string error;
    const auto opening = clock_type::now();
    registration_store *schema = open_registration_store(target, store_for_starting, &error);
    if (schema == nullptr) {
        fprintf(stderr, "console_bench: %s\n", error.c_str());
        return 2;
    }
    close_registration_store(schema);
    printf("schema ready (created or brought up to date) in %.1f s\n",
           std::chrono::duration<double>(clock_type::now() - opening).count());
    if (fill > 0) {
        const auto start = clock_type::now();
        const auto rows = static_cast<size_t>(fill);
        if (!(is_postgres_target(target) ? fill_postgres(target, rows)
                                         : fill_sqlite(target, rows))) {
            return 2;
        }
        printf("filled %zu rows in %.1f s\n", rows,
               std::chrono::duration<double>(clock_type::now() - start).count());
    }
    console_app app;
    // The origin that its login form is sent from (run_pages), as a console's own.
    app.origins = {"https://127.0.0.1:9443"};
    app.store = open_console_store(target, 2, &error);
    app.origins = {"https://127.0.0.1:9443"}; // the login's Origin below
    if (app.store == nullptr) {
        fprintf(stderr, "console_bench: %s\n", error.c_str());
        return 2;
    }
    // Hex digits, so that neither needs escaping in the login form.
    const std::string name = "bench-" + random_hex(4);
    const std::string password = random_hex(16);
    if (console_add_account(app.store, name, password, time(nullptr), &error) !=
        console_account_done) {
        fprintf(stderr, "console_bench: cannot add the account %s: %s\n", name.c_str(),
                error.c_str());
        close_console_store(app.store);
        return 2;
    }
    int code = 0;
    {
        const bench_account account(app.store, name);
        std::signal(SIGINT, request_stop);
        std::signal(SIGTERM, request_stop);
        code = measure(app, name, password, static_cast<int>(iterations));
    }
    close_console_store(app.store);
    return code;
}
