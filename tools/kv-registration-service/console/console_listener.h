// The console on a listener of its own: its routes for http_listener, the pages run on the
// listener's worker pool (they wait on the console's own store connections), an export
// streamed to the client in pieces of bounded size, and the logins apart from them all.
//
// A login never holds a page's worker: its check (the store's throttle and the password's
// Argon2id hash) runs on the few threads of console_logins, with a bounded queue beyond which
// a login is answered 503 with Retry-After, and the throttle's delay is a timer, not a
// sleeping thread. One login at a time per account and client network is checked; a second
// one meanwhile is refused at once as throttled.
#ifndef KV_TOOLS_CONSOLE_LISTENER_H
#define KV_TOOLS_CONSOLE_LISTENER_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console_pages.h"
#include "http_listener.h"

struct console_login_limits {
    // Checks at a time. Each Argon2id check takes the hash's 64 MiB, so one keeps the
    // process's memory within a hash of its usual size however many logins come.
    unsigned threads = 1;
    size_t queue = 16; // logins waiting for a thread; beyond them, 503
    int retry_after_seconds = 5;
    std::chrono::seconds sweep_every{60}; // how often expired sessions are deleted
};

struct console_login_state;

class console_logins {
  public:
    // Starts the threads and the timer; app must outlive the object (or its stop).
    console_logins(console_app *app, console_login_limits limits);
    ~console_logins();
    console_logins(const console_logins &) = delete;
    console_logins &operator=(const console_logins &) = delete;

    // Answers a POST /login through reply, from another thread once checked. Never blocks.
    void answer(const http_request &request, reply_callback reply);
    // Finishes the checks under way; logins queued or waiting for their delay are dropped
    // (their replies answer 503), and later ones are answered 503 at once.
    void stop();

  private:
    std::shared_ptr<console_login_state> state_;
};

// The listener's limits for the console: form bodies of a few kilobytes, and the requests'
// deadlines of the service; the export's writes are bounded one by one and as a whole
// (console_app::export_limits).
listener_limits console_listener_limits(const listener_limits &service_limits);

// Serves the console on config: a route for every console page (console_page_keys), after the
// routes that config holds already (GET /metrics), and the console's answer to any method and
// path outside them all (console_unrouted). POST /login is answered by logins, off the page
// workers. The routes hold on to app and logins.
void add_console_routes(listener_config *config, std::shared_ptr<console_app> app,
                        std::shared_ptr<console_logins> logins);

// Splits "ADDRESS:PORT" ("[v6]:PORT" for IPv6) into *address and *port; false when it is not
// that form or the port is not 0..65535.
bool parse_listen_address(std::string_view text, std::string *address, uint16_t *port);

// The origin a browser sends for a page of https://host:port ("[...]" around an IPv6 host, no
// port for 443).
std::string console_origin(std::string_view host, uint16_t port);
// The console's origins when none are configured: the listen address's and each name and
// address that the certificates' subjectAltName lists (wildcards left out), on port. A
// certificate that cannot be read adds nothing.
std::vector<std::string> console_default_origins(const std::string &address, uint16_t port,
                                                 const std::vector<certificate_files> &files);

#endif
