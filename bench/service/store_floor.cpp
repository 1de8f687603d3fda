// store_floor: what storing a registration costs at the least, as the figures' floor beside
// the service's store. It writes rows of the service's columns and sizes (a request record, a
// marketing record, an address, digests) into a bare table, without indexes (but its key) or
// triggers, with its insert prepared once, at the durability that the service keeps:
//
//   SQLite: WAL with synchronous=FULL, the rows of the clients waiting meanwhile committed
//           together in one transaction (the service's group commit), one connection;
//   PostgreSQL: one connection a client, each row one statement in autocommit mode with
//           synchronous_commit = on.
//
//   store_floor (--sqlite FILE | --postgres URI) [--clients N] [--rate R] [--duration S]
//               [--warmup S] [--store-pid PID] [--json]
//
// N clients (threads) each write one row and wait for its commit, then the next; with --rate
// they together offer R rows a second (each client at its own even pace, as requests arrive at
// the service), so that groups form as they do in a cell of that rate, else as fast as they
// can. Reports the rows a second of the measured part, the mean rows a commit, and the CPU a
// row of this process and, with --store-pid (a database server's main process), of that
// process and its children, over the measured window. The file or the table "floor_rows" is
// made afresh. Not run by the tests.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "process_figures.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct options {
    const char *sqlite = nullptr;
    const char *postgres = nullptr;
    int clients = 16;
    double rate = 0;
    double duration = 10;
    double warmup = 2;
    long store_pid = 0;
    bool json = false;
};

// The columns the service writes for an accepted registration, in a bare table.
constexpr const char *bare_table =
    "CREATE TABLE floor_rows (id %s, received_utc TEXT NOT NULL, client_address TEXT NOT NULL,"
    " verdict INTEGER NOT NULL, reason TEXT, sealing_date TEXT, email TEXT, hardware_digest TEXT,"
    " request_record TEXT, marketing_record TEXT, content_digest %s, source TEXT NOT NULL,"
    " missing_units INTEGER, product_uuid TEXT, board_serial TEXT, firmware_serial TEXT)";
constexpr const char *insert_row =
    "INSERT INTO floor_rows (received_utc, client_address, verdict, reason, sealing_date, email,"
    " hardware_digest, request_record, marketing_record, content_digest, source, missing_units,"
    " product_uuid, board_serial, firmware_serial) VALUES (%c1, %c2, %c3, %c4, %c5, %c6, %c7,"
    " %c8, %c9, %c10, %c11, %c12, %c13, %c14, %c15)";

std::string with_placeholder(char mark) {
    std::string out;
    for (const char *p = insert_row; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 'c') {
            out += mark;
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

// One row as the service stores a registration: every row content of its own.
struct row {
    std::string received, date, email, digest, request, marketing, uuid, board, firmware;
    unsigned char content[32];
};

std::string hex(std::mt19937_64 &random, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out(n, '0');
    std::generate(out.begin(), out.end(), [&] { return digits[random() % 16]; });
    return out;
}

row make_row(std::mt19937_64 &random) {
    row r;
    char stamp[21];
    const time_t now = time(nullptr);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", gmtime(&now));
    r.received = stamp;
    r.date = r.received.substr(0, 10);
    r.email = "ops" + std::to_string(random() % 1000) + "@keller-werkzeuge.de";
    r.digest = hex(random, 64);
    r.uuid = hex(random, 8) + "-" + hex(random, 4) + "-" + hex(random, 4) + "-" + hex(random, 4) +
             "-" + hex(random, 12);
    r.board = "/" + hex(random, 7) + "/CN" + hex(random, 12) + "/";
    r.firmware = hex(random, 7);
    r.request = "KESTRAVONIX/C#" + r.digest + "#KESTRA/VONIX#x64-based PC#OptiPlex 7070&" + r.uuid +
                "#Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz&BFEBFBFF000806EA#17045651456"
                "#Board Works Ltd.&" +
                r.board + "#Dell Inc.&" + r.firmware + "#";
    r.marketing =
        "M. Keller#ws-" + hex(random, 6) + ".example.net#" + r.received.substr(0, 19) + "#";
    for (unsigned char &c : r.content) {
        c = static_cast<unsigned char>(random());
    }
    return r;
}

// What the clients share: the measured window and its counts.
struct run_state {
    clock_type::time_point measure_from, measure_to;
    std::atomic<long> rows{0};
    std::atomic<long> commits{0};
    std::atomic<bool> failed{false};
    char failure[256] = {};
    std::mutex failure_lock;

    void fail(const char *what) {
        const std::lock_guard<std::mutex> hold(failure_lock);
        if (!failed.exchange(true)) {
            snprintf(failure, sizeof failure, "%s", what);
        }
    }
};

// One client's row waiting for its commit.
struct job {
    const row *r;
    bool done;
};

// The SQLite floor's group commit, as the service's: a client that finds the connection free
// writes every row queued by then, its own among them, in one transaction.
struct sqlite_floor {
    sqlite3 *db = nullptr;
    sqlite3_stmt *insert = nullptr;
    std::mutex lock;
    std::condition_variable finished;
    std::vector<job *> queue;
    bool busy = false;
};

bool bind_row(sqlite3_stmt *s, const row &r) {
    auto text = [&](int i, const std::string &v) {
        return sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC) ==
               SQLITE_OK;
    };
    auto literal = [&](int i, const char *v) {
        return sqlite3_bind_text(s, i, v, -1, SQLITE_STATIC) == SQLITE_OK;
    };
    return text(1, r.received) && literal(2, "192.0.2.10") &&
           sqlite3_bind_int(s, 3, 1) == SQLITE_OK && sqlite3_bind_null(s, 4) == SQLITE_OK &&
           text(5, r.date) && text(6, r.email) && text(7, r.digest) && text(8, r.request) &&
           text(9, r.marketing) &&
           sqlite3_bind_blob(s, 10, r.content, 32, SQLITE_STATIC) == SQLITE_OK &&
           literal(11, "online") && sqlite3_bind_null(s, 12) == SQLITE_OK && text(13, r.uuid) &&
           text(14, r.board) && text(15, r.firmware);
}

// Writes the batch in one transaction; false on an error.
bool write_sqlite_batch(sqlite_floor *f, const std::vector<job *> &batch) {
    bool ok = sqlite3_exec(f->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (const job *j : batch) {
        ok = ok && bind_row(f->insert, *j->r) && sqlite3_step(f->insert) == SQLITE_DONE;
        sqlite3_reset(f->insert);
        sqlite3_clear_bindings(f->insert);
    }
    return sqlite3_exec(f->db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) ==
               SQLITE_OK &&
           ok;
}

bool store_sqlite_row(sqlite_floor *f, const row &r, run_state *state) {
    job own{&r, false};
    std::unique_lock<std::mutex> hold(f->lock);
    f->queue.push_back(&own);
    while (!own.done) {
        if (f->busy) {
            f->finished.wait(hold);
            continue;
        }
        f->busy = true;
        std::vector<job *> batch;
        batch.swap(f->queue);
        hold.unlock();
        const bool ok = write_sqlite_batch(f, batch);
        const clock_type::time_point now = clock_type::now();
        if (now >= state->measure_from && now <= state->measure_to) {
            ++state->commits;
        }
        if (!ok) {
            state->fail(sqlite3_errmsg(f->db));
        }
        hold.lock();
        f->busy = false;
        for (job *j : batch) {
            j->done = true;
        }
        f->finished.notify_all();
    }
    return !state->failed;
}

// A client's pace: with a rate, its next start; without, none.
struct pacer {
    clock_type::duration interval{};
    clock_type::time_point next;

    void wait() {
        if (interval.count() > 0) {
            std::this_thread::sleep_until(next);
            next += interval;
        }
    }
};

pacer pace_of(const options &o, int client, clock_type::time_point start) {
    pacer p;
    if (o.rate > 0) {
        p.interval = std::chrono::duration_cast<clock_type::duration>(
            std::chrono::duration<double>(o.clients / o.rate));
        p.next = start + p.interval * client / o.clients;
    }
    return p;
}

void count_row(run_state *state, clock_type::time_point ended) {
    if (ended >= state->measure_from && ended <= state->measure_to) {
        ++state->rows;
    }
}

bool run_sqlite(const options &o, run_state *state) {
    for (const char *suffix : {"", "-wal", "-shm"}) {
        unlink((std::string(o.sqlite) + suffix).c_str());
    }
    sqlite_floor f;
    char create[1024];
    snprintf(create, sizeof create, bare_table, "INTEGER PRIMARY KEY", "BLOB");
    const std::string insert = with_placeholder('?');
    if (sqlite3_open(o.sqlite, &f.db) != SQLITE_OK ||
        sqlite3_exec(f.db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr,
                     nullptr) != SQLITE_OK ||
        sqlite3_exec(f.db, create, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(f.db, insert.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &f.insert,
                           nullptr) != SQLITE_OK) {
        fprintf(stderr, "store_floor: %s\n", sqlite3_errmsg(f.db));
        sqlite3_close(f.db);
        return false;
    }
    const clock_type::time_point start = clock_type::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < o.clients; ++i) {
        clients.emplace_back([&, i] {
            std::mt19937_64 random(static_cast<uint64_t>(i) * 7919 + 1);
            pacer p = pace_of(o, i, start);
            while (!state->failed && clock_type::now() < state->measure_to) {
                p.wait();
                const row r = make_row(random);
                if (!store_sqlite_row(&f, r, state)) {
                    return;
                }
                count_row(state, clock_type::now());
            }
        });
    }
    for (std::thread &t : clients) {
        t.join();
    }
    sqlite3_finalize(f.insert);
    sqlite3_close(f.db);
    return !state->failed;
}

bool run_postgres(const options &o, run_state *state) {
    const char *keys[] = {"dbname", "options", nullptr};
    const char *values[] = {o.postgres, "-c synchronous_commit=on", nullptr};
    PGconn *setup = PQconnectdbParams(keys, values, 1);
    char create[1024];
    snprintf(create, sizeof create, bare_table,
             "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY", "BYTEA");
    PGresult *made =
        PQexec(setup, (std::string("DROP TABLE IF EXISTS floor_rows; ") + create).c_str());
    const bool ok = PQresultStatus(made) == PGRES_COMMAND_OK;
    PQclear(made);
    if (!ok) {
        fprintf(stderr, "store_floor: %s", PQerrorMessage(setup));
        PQfinish(setup);
        return false;
    }
    const std::string insert = with_placeholder('$');
    const clock_type::time_point start = clock_type::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < o.clients; ++i) {
        clients.emplace_back([&, i] {
            PGconn *conn = PQconnectdbParams(keys, values, 1);
            PGresult *prepared = PQprepare(conn, "floor_insert", insert.c_str(), 15, nullptr);
            if (PQresultStatus(prepared) != PGRES_COMMAND_OK) {
                state->fail(PQerrorMessage(conn));
            }
            PQclear(prepared);
            std::mt19937_64 random(static_cast<uint64_t>(i) * 7919 + 1);
            pacer p = pace_of(o, i, start);
            while (!state->failed && clock_type::now() < state->measure_to) {
                p.wait();
                const row r = make_row(random);
                const char *v[15] = {r.received.c_str(),
                                     "192.0.2.10",
                                     "1",
                                     nullptr,
                                     r.date.c_str(),
                                     r.email.c_str(),
                                     r.digest.c_str(),
                                     r.request.c_str(),
                                     r.marketing.c_str(),
                                     reinterpret_cast<const char *>(r.content),
                                     "online",
                                     nullptr,
                                     r.uuid.c_str(),
                                     r.board.c_str(),
                                     r.firmware.c_str()};
                int lengths[15] = {};
                int formats[15] = {};
                lengths[9] = 32;
                formats[9] = 1;
                PGresult *done = PQexecPrepared(conn, "floor_insert", 15, v, lengths, formats, 0);
                const bool stored = PQresultStatus(done) == PGRES_COMMAND_OK;
                PQclear(done);
                if (!stored) {
                    state->fail(PQerrorMessage(conn));
                    break;
                }
                const clock_type::time_point ended = clock_type::now();
                count_row(state, ended);
                state->commits += ended >= state->measure_from && ended <= state->measure_to;
            }
            PQfinish(conn);
        });
    }
    for (std::thread &t : clients) {
        t.join();
    }
    PQfinish(setup);
    return !state->failed;
}

bool parse(int argc, char **argv, options *o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--json") {
            o->json = true;
            continue;
        }
        if (value == nullptr) {
            return false;
        }
        ++i;
        if (arg == "--sqlite") {
            o->sqlite = value;
        } else if (arg == "--postgres") {
            o->postgres = value;
        } else if (arg == "--clients") {
            o->clients = atoi(value);
        } else if (arg == "--rate") {
            o->rate = atof(value);
        } else if (arg == "--duration") {
            o->duration = atof(value);
        } else if (arg == "--warmup") {
            o->warmup = atof(value);
        } else if (arg == "--store-pid") {
            o->store_pid = atol(value);
        } else {
            return false;
        }
    }
    return (o->sqlite != nullptr) != (o->postgres != nullptr) && o->clients > 0 &&
           o->clients <= 1000 && o->duration > 0 && o->warmup >= 0 && o->rate >= 0;
}

} // namespace

int main(int argc, char **argv) {
    options o;
    if (!parse(argc, argv, &o)) {
        fputs("usage: store_floor (--sqlite FILE | --postgres URI) [--clients N] [--rate R]\n"
              "                   [--duration S] [--warmup S] [--store-pid PID] [--json]\n",
              stderr);
        return 1;
    }
    run_state state;
    const auto seconds = [](double s) {
        return std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(s));
    };
    state.measure_from = clock_type::now() + seconds(o.warmup);
    state.measure_to = state.measure_from + seconds(o.duration);
    double own_start = -1;
    double own_end = -1;
    double store_start = -1;
    double store_end = -1;
    std::thread sampler([&] {
        std::this_thread::sleep_until(state.measure_from);
        own_start = own_cpu_ms();
        store_start = o.store_pid != 0 ? process_tree_cpu_ms(o.store_pid) : -1;
        std::this_thread::sleep_until(state.measure_to);
        own_end = own_cpu_ms();
        store_end = o.store_pid != 0 ? process_tree_cpu_ms(o.store_pid) : -1;
    });
    const bool ok = o.sqlite != nullptr ? run_sqlite(o, &state) : run_postgres(o, &state);
    sampler.join();
    if (!ok) {
        fprintf(stderr, "store_floor: %s\n", state.failure);
        return 2;
    }
    const double rows = static_cast<double>(std::max(1L, state.rows.load()));
    const double own = (own_end - own_start) / rows;
    const double store = store_start >= 0 && store_end >= 0 ? (store_end - store_start) / rows : -1;
    const double per_commit = rows / static_cast<double>(std::max(1L, state.commits.load()));
    if (o.json) {
        printf("{\"store\":\"%s\",\"clients\":%d,\"offered_per_s\":%.1f,\"rows\":%ld,"
               "\"rows_per_s\":%.1f,\"rows_per_commit\":%.2f,\"own_cpu_ms_per_row\":%.3f,"
               "\"store_cpu_ms_per_row\":%.3f}\n",
               o.sqlite != nullptr ? "sqlite" : "postgres", o.clients, o.rate, state.rows.load(),
               static_cast<double>(state.rows.load()) / o.duration, per_commit, own, store);
    } else {
        printf("%s floor, %d clients: %.1f rows/s, %.2f rows a commit, %.3f ms CPU a row here",
               o.sqlite != nullptr ? "SQLite" : "PostgreSQL", o.clients,
               static_cast<double>(state.rows.load()) / o.duration, per_commit, own);
        if (store >= 0) {
            printf(", %.3f ms in the database server", store);
        }
        printf("\n");
    }
    return 0;
}
