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
// commits the requests of many threads together). A store's text for a
// failure (SQLite's or PostgreSQL's message) is given in *error so that the log can say why.
#ifndef KV_TOOLS_REGISTRATION_STORE_H
#define KV_TOOLS_REGISTRATION_STORE_H

#include <cstdio>
#include <ctime>
#include <string>

#include "registration_form.h"

struct registration_store;

enum store_purpose {
    store_for_starting, // creates or migrates the schema and proves that rows can be written
    store_for_serving,  // one more connection of a service started already
    store_for_listing,  // reads only; the table must exist
};

// Whether target names a PostgreSQL database (a libpq URI "postgresql://..." or
// "postgres://...") rather than a SQLite file.
bool is_postgres_target(const char *target);

// Opens a connection to the store that target names. For starting, the schema is created (or
// migrated to this service's version) in one transaction, and a trial row is written and
// rolled back: a store the service cannot write is refused here, not at the first request.
// Null on failure, with the reason in *error.
registration_store *open_registration_store(const char *target, store_purpose purpose,
                                            std::string *error);
void close_registration_store(registration_store *store);

// Stores the request judged in *judgement, received at received from client_address, and
// returns the verdict to answer once the row is committed: the judgement's, or for a replay
// the verdict of the first row. Returns 0 when the row cannot be committed (the caller answers
// with no verdict), with the store's reason in *error; a lost connection is opened again at
// the next call.
int store_registration(registration_store *store, const registration_judgement &judgement,
                       time_t received, const char *client_address, std::string *error);

// Where a stored request went: the verdict to give, the id of its row, and for a replay the
// id of the row that holds its content (else 0).
struct stored_row {
    int verdict;
    long long id;
    long long replay_of;
};

// Stores a request taken from an offline request file (source "offline"), judged in
// *judgement (records_valid, its content digest that of the file), received at received, with
// no client address. missing_units is the number of units that the file's cut records lack,
// or -1 when both are whole. The same file again is a replay, as for online requests. False
// when the rows cannot be committed, with the store's reason in *error.
bool store_offline_registration(registration_store *store, const registration_judgement &judgement,
                                long missing_units, time_t received, stored_row *out,
                                std::string *error);

// One request of a batch for store_registrations: the arguments of store_registration, and
// its result (verdict 0 with the reason in error when its rows were not committed).
struct store_request {
    const registration_judgement *judgement;
    time_t received;
    const char *client_address;
    int verdict;
    std::string error;
};

// Stores every request of requests[0..n): in one transaction with one sync where the store
// commits in groups (SQLite), one after another otherwise.
void store_registrations(registration_store *store, store_request *requests, size_t n);

bool store_is_shared(const registration_store *store);

// Whether the store answers a trivial query now (for the health check).
bool store_answers(registration_store *store, std::string *error);

// Writes every row, oldest first, one a line: tab-separated text with control characters
// escaped, or one JSON object a line. False when the table cannot be read.
bool list_registrations(registration_store *store, bool json, FILE *out, std::string *error);

#endif
