// The one way the service makes a libpq connection, for the store's workers and the console's
// connections alike: the keywords that bound its waits (each unless the URI sets it), the
// connection made by polling its socket until a deadline, the server's notices kept out of the
// log; and the one reading of a server's error.
#ifndef KV_TOOLS_PG_CONNECTION_H
#define KV_TOOLS_PG_CONNECTION_H

#include <libpq-fe.h>

#include <string>

#include "registration_store.h"

struct pg_connection_settings {
    const char *application_name;
    // The caller's own wait for a statement, in ms: the server ends a statement that runs
    // longer (statement_timeout) and the kernel a connection whose peer is gone that long
    // (tcp_user_timeout). 0: neither (the console's statements, an export, may run long).
    int timeout_ms;
    // Every transaction of the session is read-only (default_transaction_read_only), added to
    // what the URI's own "options" say.
    bool read_only;
    // Prepared statements planned for their values at each run (plan_cache_mode), never with
    // PostgreSQL's generic plan, made for no values in particular after a few runs: the
    // console's filters, where a plan for any day may walk a year of rows for one day.
    bool custom_plans;
};

// Connects to target (a libpq URI or connection string), waiting on the socket until deadline;
// libpq tries the URI's hosts in turn and keeps only one that target_session_attrs accepts.
// Returns the connection in blocking mode, the caller's to PQfinish; null with *error (the
// server's or libpq's words, possibly on several lines) on failure.
PGconn *pg_connect(const std::string &target, const pg_connection_settings &settings,
                   store_deadline deadline, std::string *error);

// Waits until conn's socket is readable (or writable, with for_write), up to deadline: false
// when the deadline passed first. An error of poll itself returns true, for libpq to meet.
bool pg_wait_socket(PGconn *conn, bool for_write, store_deadline deadline);

// The server's own words for a failure: result's primary message only (its detail may quote
// the values of a row), or the connection's message (result null); never empty.
void pg_error_text(PGconn *conn, const PGresult *result, std::string *error);

#endif
