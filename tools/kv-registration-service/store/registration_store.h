// The registration service's storage, behind one narrow interface: a SQLite file (the default,
// no set-up) or a PostgreSQL database shared by several service instances. Every request gets
// a row with its time, the client's address and its verdict. Only requests whose records were
// opened and checked keep their content (address, records, digest); a malformed request keeps
// its reason and nothing of what it carried, and a replay (the same five values again) keeps a
// reference to the first row instead of a second copy. Whether content is a replay is decided
// by the database itself (a unique index and an insert that reports the conflict), so that it
// holds for instances judging the same content at the same moment.
//
// A registration_store is one connection: used by one thread at a time, unless
// store_is_shared says that it may store and answer for many threads at once (SQLite's, which
// commits the requests of many threads together). A store's text for a failure (SQLite's or
// PostgreSQL's message) is given on one line, so that the log can say why.
//
// Every call that writes has a deadline, held by the service itself: a database that stops
// answering (a stopped server acknowledges packets but runs no statement) ends the call at the
// deadline, and PostgreSQL's connection is then dropped, since it is in an unknown state.
#ifndef KV_TOOLS_REGISTRATION_STORE_H
#define KV_TOOLS_REGISTRATION_STORE_H

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>

#include "registration_form.h"

struct registration_store;

using store_clock = std::chrono::steady_clock;
using store_deadline = store_clock::time_point;

// The store when --db names none: a SQLite file in the working directory.
constexpr const char *store_default_target = "registrations.sqlite";

// The service's default bound on one request's storing (--store-timeout).
constexpr std::chrono::seconds store_default_timeout{5};

enum store_purpose {
    store_for_starting, // creates or migrates the schema and proves that rows can be written
    store_for_serving,  // one more connection of a service started already
    store_for_listing,  // reads only; the table must exist
};

// What became of one request's rows.
enum store_outcome {
    store_committed,       // committed; answer with the result's verdict
    store_failed,          // nothing was committed (not sent, or refused by the database)
    store_outcome_unknown, // sent, then the connection was lost: the rows may be committed
    store_deadline_passed, // the deadline came first: the rows may be committed even so
};

struct store_result {
    store_outcome outcome = store_failed;
    int verdict = 0;   // with store_committed: the judgement's, or the first row's for a replay
    std::string error; // otherwise: why, on one line
};

// Whether target names a PostgreSQL database (a libpq URI "postgresql://..." or
// "postgres://...") rather than a SQLite file.
bool is_postgres_target(const char *target);

// Whether target may be used: a PostgreSQL URI that carries a password is refused (it would
// be shown in the process list and in messages), with *error saying where a password goes.
bool store_target_acceptable(const char *target, std::string *error);

// target as messages may show it: a SQLite file name as it is, a URI with any password (in
// its user part or as a parameter) replaced by "***".
std::string store_target_text(const char *target);

// Puts a store's message on one line, as every message of the stores is given: line breaks
// (libpq puts one between the attempts at the hosts of a URI) become "; ", other control
// characters a space.
void store_message_on_one_line(std::string *text);

// Opens a connection to the store that target names (refused as store_target_acceptable
// says). For starting, the schema is created (or migrated to this service's version) in one
// transaction, and a trial write is made: a store the service cannot write is refused here,
// not at the first request. A PostgreSQL connection for serving is made at its first use.
// timeout bounds each later statement in the database too (PostgreSQL's statement_timeout,
// unless the URI sets it) and SQLite's lock waits at the opening. Null on failure, with the
// reason in *error.
registration_store *
open_registration_store(const char *target, store_purpose purpose, std::string *error,
                        std::chrono::milliseconds timeout = store_default_timeout);
void close_registration_store(registration_store *store);

// Stores the request judged in *judgement, received at received from client_address; the
// verdict to answer comes only with store_committed. A lost connection is made again (and a
// statement that is safe to repeat, the insert of content, is sent once more); nothing waits
// past deadline.
store_result store_registration(registration_store *store, const registration_judgement &judgement,
                                time_t received, const char *client_address,
                                store_deadline deadline);

// Where an offline request's rows went: the id of its row, and for a replay the id of the row
// that holds its content (else 0).
struct stored_row {
    long long id = 0;
    long long replay_of = 0;
};

// Stores a request taken from an offline request file (source "offline", no client address),
// judged in *judgement (records_valid, its content digest that of the file), received at
// received. missing_units is the number of units that the file's cut records lack, or -1 when
// both are whole. The same file again is a replay, as for online requests. As
// store_registration otherwise; *row is set with store_committed.
store_result store_offline_registration(registration_store *store,
                                        const registration_judgement &judgement, long missing_units,
                                        time_t received, store_deadline deadline, stored_row *row);

// One request for store_registrations.
struct store_request {
    const registration_judgement *judgement;
    time_t received;
    const char *client_address;
    store_deadline deadline;
};

// Stores n requests as store_registration does, results[i] for requests[i]: SQLite's in one
// transaction (each under a savepoint of its own, so a request that fails is rolled back
// alone) with one sync, waiting for the file's lock until the earliest deadline among them;
// PostgreSQL's one after another. For a writer thread that takes every request queued at once.
void store_registrations(registration_store *store, const store_request *requests, size_t n,
                         store_result *results);

bool store_is_shared(const registration_store *store);

// A write that proves the store takes rows now, leaving no registration behind: PostgreSQL an
// insert rolled back, SQLite a committed update of a one-row table (a rolled-back SQLite
// transaction may write nothing to the file and so would not meet a full disk).
bool store_trial_write(registration_store *store, store_deadline deadline, std::string *error);

// Which rows a listing holds: those received on the day since or later and on the day until
// or earlier (YYYY-MM-DD, UTC; empty: no bound), and of those the newest limit (0: all).
struct listing_range {
    std::string since;
    std::string until;
    long long limit = 0;
};

// Writes the rows of range, oldest first, one a line: tab-separated text with control
// characters escaped, or one JSON object a line. False when the table cannot be read.
bool list_registrations(registration_store *store, bool json, FILE *out, std::string *error,
                        const listing_range &range = {});

#endif
