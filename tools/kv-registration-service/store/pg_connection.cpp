/*
 * Builds the keywords for a libpq connection from a target and the caller's settings, starts the
 * connection without blocking and drives PQconnectPoll, waiting on its socket through
 * pg_wait_socket until one deadline, then drops the server's notices. Every failure goes through
 * pg_error_text, which trims the message and never leaves it empty, and a failed connection is
 * finished before null is returned.
 */
#include "pg_connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace {

// Parallel arrays, keys[i] paired with values[i]; pg_connect turns both into null-ended pointer
// arrays, so they must keep the same length.
struct connect_keywords {
    std::vector<std::string> keys;
    std::vector<std::string> values;
};

// The keywords that bound a connection's waits, each unless the URI sets it: the server ends
// a statement that runs longer than the caller waits (statement_timeout), and the kernel ends
// a connection whose peer has gone (keepalives, tcp_user_timeout). A URI's own "options" keep
// their text, with statement_timeout added unless they set it, and the read-only default.
connect_keywords keywords_for(const std::string &target, const pg_connection_settings &settings) {
    std::vector<std::pair<std::string, std::string>> set_by_uri;
    char *parse_error = nullptr;
    // When libpq cannot read the target, set_by_uri stays empty and every default below is sent.
    if (PQconninfoOption *options = PQconninfoParse(target.c_str(), &parse_error)) {
        for (const PQconninfoOption *o = options; o->keyword != nullptr; ++o) {
            if (o->val != nullptr) {
                set_by_uri.emplace_back(o->keyword, o->val);
            }
        }
        PQconninfoFree(options);
    }
    PQfreemem(parse_error);
    auto uri_value = [&](const char *key) -> const std::string * {
        for (const auto &[k, v] : set_by_uri) {
            if (k == key) {
                return &v;
            }
        }
        return nullptr;
    };
    // tcp_user_timeout and statement_timeout both take milliseconds, so one text serves both:
    // 30000 for a 30-second wait.
    const std::string timeout = std::to_string(settings.timeout_ms);
    std::vector<std::pair<const char *, std::string>> defaults = {
        {"connect_timeout", "5"},     {"application_name", settings.application_name},
        {"keepalives", "1"},          {"keepalives_idle", "5"},
        {"keepalives_interval", "2"}, {"keepalives_count", "3"},
    };
    if (settings.timeout_ms > 0) {
        defaults.emplace_back("tcp_user_timeout", timeout);
    }
    connect_keywords k;
    for (const auto &[key, value] : defaults) {
        if (uri_value(key) == nullptr) {
            k.keys.emplace_back(key);
            k.values.push_back(value);
        }
    }
    // The URI last but for "options": its values win over those before it.
    k.keys.emplace_back("dbname");
    // With expand_dbname set in pg_connect, libpq reads this value as a whole connection string,
    // and the "options" added after it replace the URI's own.
    k.values.push_back(target);
    const std::string *uri_options = uri_value("options");
    std::string options = uri_options != nullptr ? *uri_options : std::string();
    auto add_option = [&](const std::string &option) {
        options += (options.empty() ? "" : " ") + option;
    };
    // The test is on the text, so a URI option that names statement_timeout at all, such as "-c
    // statement_timeout=0", keeps its own value.
    if (settings.timeout_ms > 0 && options.find("statement_timeout") == std::string::npos) {
        add_option("-c statement_timeout=" + timeout);
    }
    if (settings.read_only) {
        add_option("-c default_transaction_read_only=on");
    }
    if (settings.custom_plans && options.find("plan_cache_mode") == std::string::npos) {
        add_option("-c plan_cache_mode=force_custom_plan");
    }
    // Sent only when the text differs from the URI's: no URI options and nothing added leaves the
    // keyword out.
    if (uri_options == nullptr ? !options.empty() : options != *uri_options) {
        k.keys.emplace_back("options");
        k.values.push_back(options);
    }
    return k;
}

} // namespace

PGconn *pg_connect(const std::string &target, const pg_connection_settings &settings,
                   store_deadline deadline, std::string *error) {
    const connect_keywords k = keywords_for(target, settings);
    std::vector<const char *> keys;
    std::vector<const char *> values;
    for (size_t i = 0; i < k.keys.size(); ++i) {
        keys.push_back(k.keys[i].c_str());
        values.push_back(k.values[i].c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // A null here means libpq could not allocate the connection, which pg_error_text reports as
    // "no memory".
    PGconn *conn = PQconnectStartParams(keys.data(), values.data(), 1);
    if (conn == nullptr || PQstatus(conn) == CONNECTION_BAD) {
        pg_error_text(conn, nullptr, error);
        PQfinish(conn);
        return nullptr;
    }
    // The first wait after PQconnectStartParams is for the socket to become writable, as libpq's
    // polling protocol requires.
    PostgresPollingStatusType poll_status = PGRES_POLLING_WRITING;
    while (poll_status != PGRES_POLLING_OK) {
        if (poll_status == PGRES_POLLING_FAILED) {
            pg_error_text(conn, nullptr, error);
            PQfinish(conn);
            return nullptr;
        }
        // Each step waits in the direction libpq last asked for; the one deadline bounds the whole
        // handshake, not each step.
        if (!pg_wait_socket(conn, poll_status == PGRES_POLLING_WRITING, deadline)) {
            *error = "no connection to the database within the store's time limit";
            PQfinish(conn);
            return nullptr;
        }
        poll_status = PQconnectPoll(conn);
    }
    // The server's notices ("relation already exists, skipping" at every start) are not for
    // the service's log, which has one line a request.
    PQsetNoticeProcessor(
        conn, [](void *, const char *) {}, nullptr);
    return conn;
}

bool pg_wait_socket(PGconn *conn, bool for_write, store_deadline deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - store_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{PQsocket(conn), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
        // At most a second a wait, so the deadline is checked again at least once a second; a
        // timeout or EINTR loops back to that check.
        const int n = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return true; // let libpq meet the error itself
        }
    }
}

void pg_error_text(PGconn *conn, const PGresult *result, std::string *error) {
    const char *primary =
        result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    *error = primary != nullptr ? primary : conn != nullptr ? PQerrorMessage(conn) : "no memory";
    // libpq ends its messages with a line feed: "could not connect\n" becomes "could not connect".
    while (!error->empty() && (error->back() == '\n' || error->back() == ' ')) {
        error->pop_back();
    }
    if (error->empty()) {
        *error = "the server gave no reason";
    }
}
