// The console's routes: every page and form as a function of one request, over the console's
// store. Nothing here knows the transport: the listener hands each request over and sends
// back the reply, streaming the body of an export through its writer.
//
// Every path but /login and /style.css needs a session (a cookie kv_session); without one a
// GET is sent to /login (303) and anything else is refused (403). Every state-changing request
// is a POST with the session's CSRF token (field "csrf") and an Origin that is one of the
// console's own (console_app::origins, never what the request's Host says), or "null" from a
// browser that says in Sec-Fetch-Site that the console's own page sent it; a login POST needs
// that too. Every reply carries the security headers (Strict-Transport-Security among them),
// and every reply but the stylesheet Cache-Control: no-store. /dr.php is never served here.
#ifndef KV_TOOLS_CONSOLE_PAGES_H
#define KV_TOOLS_CONSOLE_PAGES_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "console_machines.h"
#include "console_store.h"
#include "http_message.h"
#include "registration_store.h"

struct console_request_desk;

struct console_app {
    console_store *store = nullptr;
    // The request queue's and the keys' state (console_requests.h); null: no signing key, and
    // requests taken in only as their pages are asked for.
    std::shared_ptr<console_request_desk> requests;
    // The console's own origins as browsers send them in Origin ("https://console.example",
    // "https://127.0.0.1:8443"); empty: no POST is taken.
    std::vector<std::string> origins;
    // Where the intake page stores offline request files (null: the page only opens them),
    // and what is told of each row it stored (the process's metrics), with its verdict.
    // One connection: the page's requests take turns on it.
    registration_store *registrations = nullptr;
    std::mutex registrations_lock;
    std::function<void(int verdict)> offline_stored;
    console_session_lifetimes lifetimes;
    console_login_policy login_policy;
    // The clock, and the wait before a throttled login's answer when console_route answers
    // the login itself (the listener's logins wait on a timer instead); tests may replace both.
    std::function<time_t()> now = [] { return time(nullptr); };
    std::function<void(int milliseconds)> wait;
    int page_rows = 50;
    // The machines page's index of the store, kept from request to request.
    std::shared_ptr<console_machine_index> machines = make_console_machine_index();
    // An export is cut once it has run for deadline, or when, from grace on, the client has
    // taken less than min_bytes_per_second on average: a slow reader holds a worker and the
    // rows in flight no longer than that.
    struct {
        std::chrono::seconds deadline{600};
        std::chrono::seconds grace{10};
        uint64_t min_bytes_per_second = 16 * 1024;
    } export_limits;
};

// Writes one piece of a streamed body; false when the client is gone (the stream then stops).
using console_body_writer = std::function<bool(std::string_view)>;

struct console_reply {
    http_response response;
    // For a streamed body (the export): writes it, piece by piece, after the response's fields
    // went out; response.body is empty then. False when it stopped early.
    std::function<bool(const console_body_writer &)> stream;
};

// The largest login form taken: a name of at most 64 characters and a password, encoded.
constexpr size_t console_login_body_bytes = 4096;

// A login form that passed the checks that need no store.
struct console_login_form {
    std::string name; // an account name by is_console_account_name
    std::string password;
    std::string client_address;
};

// Checks a POST /login by the request alone: its Origin, its size and the name's form. False
// with the answer in *refusal (403, 413, or the page of a wrong login) when it fails; nothing
// is stored or hashed then.
bool console_read_login(const console_app &app, const http_request &request,
                        console_login_form *form, console_reply *refusal);
// The answer to a login form: the throttle, the password's check and, for a good one, a new
// session. It blocks on the store and the hash; *delay_ms is how long the answer must wait
// before it goes out (the throttle's delay; 0 for none).
console_reply console_answer_login(console_app &app, const console_login_form &form, int *delay_ms);
// The answer to a login while one for the same account and network is still being checked.
console_reply console_login_in_flight();
// The answer to a login when the logins' checks are all busy: 503 with Retry-After.
console_reply console_login_busy(int retry_seconds);

// The largest request body that the console's forms need: the intake page's upload of the
// most files of the largest size, and its confirmation that carries them back.
size_t console_body_limit();

// Answers request from the table of the console's pages (console_page_keys). Pages but /login,
// /style.css and /favicon.ico need a session; so does learning that a method and path are
// outside the table (then answered as console_unrouted does).
console_reply console_route(console_app &app, const http_request &request);

// The method and path of each console page, in the order of the one table of them.
struct console_page_key {
    const char *method;
    const char *path;
};
std::vector<console_page_key> console_page_keys();

// The console's answer to a request whose method and path no route of served has: 405 with
// Allow for a path served under other methods, else 404.
console_reply console_unrouted(const http_request &request,
                               const std::vector<console_page_key> &served);

// The CSRF token of a session token: derived from it (no second secret to store), in hex.
std::string console_csrf_token(std::string_view session_token);

#endif
