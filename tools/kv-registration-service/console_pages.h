// The console's routes: every page and form as a function of one request, over the console's
// store. Nothing here knows the transport: the listener hands each request over and sends
// back the reply, streaming the body of an export through its writer.
//
// Every path but /login and /style.css needs a session (a cookie kv_session); without one a
// GET is sent to /login (303) and anything else is refused (403). Every state-changing request
// is a POST with the session's CSRF token (field "csrf") and an Origin that is the console's
// own ("https://" and the Host it was asked as), or "null" from a browser that says in
// Sec-Fetch-Site that the console's own page sent it; a login POST needs that too. Every
// reply carries the security headers, and every reply but the stylesheet Cache-Control:
// no-store. /dr.php is never served here.
#ifndef KV_TOOLS_CONSOLE_PAGES_H
#define KV_TOOLS_CONSOLE_PAGES_H

#include <cstddef>
#include <ctime>
#include <functional>
#include <mutex>
#include <string_view>

#include "console_machines.h"
#include "console_store.h"
#include "http_message.h"
#include "registration_store.h"

struct console_app {
    console_store *store = nullptr;
    // Where the intake page stores offline request files (null: the page only opens them),
    // and what is told of each row it stored (the process's metrics), with its verdict.
    // One connection: the page's requests take turns on it.
    registration_store *registrations = nullptr;
    std::mutex registrations_lock;
    std::function<void(int verdict)> offline_stored;
    console_session_lifetimes lifetimes;
    console_login_policy login_policy;
    // The clock and the wait before a throttled login's answer; tests may replace both.
    std::function<time_t()> now = [] { return time(nullptr); };
    std::function<void(int milliseconds)> wait;
    int page_rows = 50;
    // The machines page's index of the store, kept from request to request.
    std::shared_ptr<console_machine_index> machines = make_console_machine_index();
};

// Writes one piece of a streamed body; false when the client is gone (the stream then stops).
using console_body_writer = std::function<bool(std::string_view)>;

struct console_reply {
    http_response response;
    // For a streamed body (the export): writes it, piece by piece, after the response's fields
    // went out; response.body is empty then. False when it stopped early.
    std::function<bool(const console_body_writer &)> stream;
};

// The largest request body that the console's forms need: the intake page's upload of the
// most files of the largest size, and its confirmation that carries them back.
size_t console_body_limit();

console_reply console_route(console_app &app, const http_request &request);

// The CSRF token of a session token: derived from it (no second secret to store), in hex.
std::string console_csrf_token(std::string_view session_token);

#endif
