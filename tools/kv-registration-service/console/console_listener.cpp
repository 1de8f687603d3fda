/*
 * Serves the console through the shared HTTP listener. Ordinary pages run on the listener's pool
 * through console_route, and streamed answers such as exports are gathered into pieces and cut
 * when they run too long or too slowly. Logins go through console_logins instead. Its own worker
 * threads take jobs from a bounded queue and allow one check at a time per account and client
 * network. A timer thread holds back each delayed answer and also sweeps expired sessions at a
 * fixed interval. The rest parses listen addresses and builds the origins the console answers
 * from, including names from the certificates' subject alternative names.
 */
#include "console_listener.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace asio = boost::asio;

namespace {

// An export goes out in pieces of about this size (a row is far smaller), so that a million
// rows are a few thousand writes, and never more than one piece is held.
constexpr size_t export_piece_bytes = 64 * 1024;

// Whether an export that has sent bytes in ran may go on (console_app::export_limits).
bool export_may_go_on(const console_app &app, std::chrono::steady_clock::duration ran,
                      uint64_t bytes) {
    // No export outlives the deadline. Within the grace period any pace is allowed; after it, the
    // average rate so far must reach min_bytes_per_second. With a minimum of 1000 bytes/s, 15000
    // bytes after 20 seconds is too slow, because 20000 would be needed.
    const auto &limits = app.export_limits;
    if (ran > limits.deadline) {
        return false;
    }
    const double seconds = std::chrono::duration<double>(ran).count();
    return ran <= limits.grace ||
           static_cast<double>(bytes) >= seconds * static_cast<double>(limits.min_bytes_per_second);
}

void answer(console_app &app, const http_request &request, response_stream &reply) {
    console_reply r = console_route(app, request);
    // An answer without a stream is sent whole. Otherwise the head goes out first, and the body
    // follows as the stream produces it.
    if (!r.stream) {
        reply.respond(std::move(r.response));
        return;
    }
    if (!reply.begin(r.response.status, std::move(r.response.fields))) {
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    uint64_t sent = 0;
    std::string piece;
    piece.reserve(export_piece_bytes);
    const auto send = [&] {
        // The limit is checked before this piece is counted, so sent holds only what earlier
        // pieces delivered; a piece refused here is never written.
        if (!export_may_go_on(app, std::chrono::steady_clock::now() - started, sent)) {
            fprintf(stderr,
                    "console: an export to %s was cut after %llu bytes (too slow or too long)\n",
                    request.client_address.c_str(), static_cast<unsigned long long>(sent));
            return false;
        }
        sent += piece.size();
        const bool taken = reply.write(piece);
        piece.clear();
        return taken;
    };
    // Parts are gathered until a piece reaches export_piece_bytes and only then sent; a false from
    // send is handed back to the stream.
    const bool whole = r.stream([&](std::string_view part) {
        piece += part;
        return piece.size() < export_piece_bytes || send();
    });
    // A cut export ends without its last chunk, so the client sees that it is incomplete.
    if (whole && (piece.empty() || send())) {
        reply.finish();
    }
}

} // namespace

// Shared by console_logins, its worker threads, the timer thread and pending timer handlers. lock
// guards jobs, in_flight and stopping, and work wakes the workers when a job is queued or stopping
// is set.
struct console_login_state {
    console_app *app = nullptr;
    console_login_limits limits;
    std::mutex lock;
    std::condition_variable work;
    std::deque<std::function<void()>> jobs;
    std::set<std::string> in_flight; // account and network of each login being checked
    bool stopping = false;
    std::vector<std::thread> workers;
    asio::io_context timers{1};
    // Without this guard, timers.run() would return as soon as no timer is waiting; stop resets it
    // so that run() can end.
    asio::executor_work_guard<asio::io_context::executor_type> keep{timers.get_executor()};
    asio::steady_timer sweep{timers};
    std::thread timer_thread;

    // Each worker runs one job at a time, outside the lock, so other logins can be queued
    // meanwhile. Once stopping is set, a worker returns even if jobs are left.
    void run_jobs() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> hold(lock);
                work.wait(hold, [&] { return stopping || !jobs.empty(); });
                if (stopping) {
                    return;
                }
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
    }
};

namespace {

void schedule_sweep(const std::shared_ptr<console_login_state> &s) {
    s->sweep.expires_after(s->limits.sweep_every);
    // The handler holds the state only weakly, so a waiting sweep does not keep it alive. An
    // error, or a state that is already gone, ends the chain; otherwise the handler schedules the
    // next sweep.
    s->sweep.async_wait([weak = std::weak_ptr<console_login_state>(s)](
                            const boost::system::error_code &ec) {
        const std::shared_ptr<console_login_state> s = weak.lock();
        if (ec || !s) {
            return;
        }
        {
            const std::lock_guard<std::mutex> hold(s->lock);
            // A full queue skips this round's sweep and leaves room for logins; the next sweep is
            // still scheduled.
            if (s->jobs.size() < s->limits.queue) {
                s->jobs.emplace_back([app = s->app] {
                    std::string error;
                    if (!console_sweep_sessions(app->store, app->now(), app->lifetimes, &error)) {
                        fprintf(stderr, "console: expired sessions not deleted: %s\n",
                                error.c_str());
                    }
                });
            }
        }
        s->work.notify_one();
        schedule_sweep(s);
    });
}

} // namespace

console_logins::console_logins(console_app *app, console_login_limits limits)
    : state_(std::make_shared<console_login_state>()) {
    state_->app = app;
    state_->limits = limits;
    // There is at least one worker even when limits.threads is 0, or no login would ever be
    // answered. The threads hold a raw pointer to the state, and stop, which the destructor calls,
    // joins them.
    for (unsigned i = 0; i < std::max(limits.threads, 1U); ++i) {
        state_->workers.emplace_back([s = state_.get()] { s->run_jobs(); });
    }
    schedule_sweep(state_);
    state_->timer_thread = std::thread([s = state_.get()] { s->timers.run(); });
}

console_logins::~console_logins() {
    stop();
}

// A second call returns at once. Queued jobs are dropped and the workers are joined first; then
// the guard is released and the timers are stopped, so the timer thread's run() returns and the
// thread can be joined.
void console_logins::stop() {
    {
        const std::lock_guard<std::mutex> hold(state_->lock);
        if (state_->stopping) {
            return;
        }
        state_->stopping = true;
        state_->jobs.clear();
    }
    state_->work.notify_all();
    for (std::thread &t : state_->workers) {
        t.join();
    }
    state_->keep.reset();
    state_->timers.stop();
    state_->timer_thread.join();
}

void console_logins::answer(const http_request &request, reply_callback reply) {
    const console_app &app = *state_->app;
    console_login_form form;
    console_reply refusal;
    if (!console_read_login(app, request, &form, &refusal)) {
        reply(std::move(refusal.response));
        return;
    }
    // One login at a time per account name and client network; the newline keeps the two parts
    // apart.
    const std::string key = form.name + "\n" + console_client_network(form.client_address);
    enum { queued, in_flight, busy } taken = busy;
    {
        const std::lock_guard<std::mutex> hold(state_->lock);
        // A login whose key is already being checked is answered as in flight. Otherwise it is
        // queued while there is room, and refused as busy when the queue is full or stop has
        // begun.
        if (!state_->stopping && state_->in_flight.count(key) != 0) {
            taken = in_flight;
        } else if (!state_->stopping && state_->jobs.size() < state_->limits.queue) {
            taken = queued;
            state_->in_flight.insert(key);
            const std::shared_ptr<console_login_state> s = state_;
            state_->jobs.emplace_back([s, form = std::move(form), key, reply] {
                int delay_ms = 0;
                http_response response = console_answer_login(*s->app, form, &delay_ms).response;
                // Weak: a timer's handler that the stopped timers drop must not keep them.
                auto done = [weak = std::weak_ptr<console_login_state>(s), key, reply,
                             response = std::move(response)]() mutable {
                    if (const std::shared_ptr<console_login_state> owner = weak.lock()) {
                        const std::lock_guard<std::mutex> hold(owner->lock);
                        owner->in_flight.erase(key);
                    }
                    reply(std::move(response));
                };
                if (delay_ms <= 0) {
                    done();
                    return;
                }
                // The pair stays in flight until the answer goes: guesses one after the other
                // each wait out their delay.
                auto timer = std::make_shared<asio::steady_timer>(
                    s->timers, std::chrono::milliseconds(delay_ms));
                // The handler holds the shared timer, so the timer lives until it fires; the reply
                // then goes out on the timer thread.
                timer->async_wait([timer, done = std::move(done)](
                                      const boost::system::error_code &) mutable { done(); });
            });
        }
    }
    // The wake-up and the replies come after the lock is released, so a reply never runs while the
    // lock is held.
    switch (taken) {
    case queued:
        state_->work.notify_one();
        break;
    case in_flight:
        reply(console_login_in_flight().response);
        break;
    case busy:
        reply(console_login_busy(state_->limits.retry_after_seconds).response);
        break;
    }
}

listener_limits console_listener_limits(const listener_limits &service_limits) {
    listener_limits limits = service_limits;
    // No more than the largest form needs: the intake page's upload and its confirmation.
    limits.head.body_bytes = console_body_limit();
    return limits;
}

void add_console_routes(listener_config *config, std::shared_ptr<console_app> app,
                        std::shared_ptr<console_logins> logins) {
    // The method and path of every route of the listener, for the answer outside them.
    std::vector<std::pair<std::string, std::string>> served(config->routes.size());
    std::transform(config->routes.begin(), config->routes.end(), served.begin(),
                   [](const http_route &route) {
                       return std::pair{route.method, route.path};
                   });
    // POST /login is answered asynchronously through logins, so its delay waits on a timer instead
    // of a pool thread. Every other console page runs answer on the pool.
    for (const console_page_key &page : console_page_keys()) {
        served.emplace_back(page.method, page.path);
        http_route route;
        route.method = page.method;
        route.path = page.path;
        if (route.method == "POST" && route.path == "/login") {
            route.answer_async = [logins](const http_request &request, reply_callback reply) {
                logins->answer(request, std::move(reply));
            };
            config->routes.push_back(std::move(route));
            continue;
        }
        route.answer_on_pool = [app](const http_request &request, response_stream &reply) {
            answer(*app, request, reply);
        };
        config->routes.push_back(std::move(route));
    }
    config->unrouted.answer_on_pool = [served = std::move(served)](const http_request &request,
                                                                   response_stream &reply) {
        // keys points into served, which the closure owns, so the pointers stay valid for the
        // whole call.
        std::vector<console_page_key> keys;
        for (const auto &[method, path] : served) {
            keys.push_back({method.c_str(), path.c_str()});
        }
        reply.respond(console_unrouted(request, keys).response);
    };
}

bool parse_listen_address(std::string_view text, std::string *address, uint16_t *port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        return false;
    }
    std::string_view host = text.substr(0, colon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') {
            return false;
        }
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return false; // an IPv6 address needs its brackets
    }
    const std::string_view digits = text.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        value > 65535) {
        return false;
    }
    *address = std::string(host);
    *port = static_cast<uint16_t>(value);
    return true;
}

std::string console_origin(std::string_view host, uint16_t port) {
    const bool v6 = host.find(':') != std::string_view::npos;
    std::string origin = "https://";
    origin += v6 ? "[" + std::string(host) + "]" : std::string(host);
    if (port != 443) {
        origin += ":" + std::to_string(port);
    }
    return origin;
}

std::vector<std::string> console_default_origins(const std::string &address, uint16_t port,
                                                 const std::vector<certificate_files> &files) {
    std::vector<std::string> origins{console_origin(address, port)};
    for (const certificate_files &f : files) {
        // Only the first certificate of each file is read, and a file that cannot be opened or
        // parsed adds no origins. Each name taken from the certificate is paired with the listen
        // port.
        FILE *in = fopen(f.cert.c_str(), "r");
        X509 *cert = in != nullptr ? PEM_read_X509(in, nullptr, nullptr, nullptr) : nullptr;
        if (in != nullptr) {
            fclose(in);
        }
        auto *names = cert != nullptr ? static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(
                                            cert, NID_subject_alt_name, nullptr, nullptr))
                                      : nullptr;
        for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
            const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
            if (name->type == GEN_DNS) {
                const ASN1_STRING *dns = name->d.dNSName;
                const std::string host(reinterpret_cast<const char *>(ASN1_STRING_get0_data(dns)),
                                       static_cast<size_t>(ASN1_STRING_length(dns)));
                // A wildcard name matches hosts that are not known here: --console-origin.
                if (host.find('*') == std::string::npos) {
                    origins.push_back(console_origin(host, port));
                }
            } else if (name->type == GEN_IPADD) {
                const ASN1_OCTET_STRING *ip = name->d.iPAddress;
                char text[64] = "";
                // Address bytes 16 long are read as IPv6; any other length is read as IPv4.
                const int family = ASN1_STRING_length(ip) == 16 ? AF_INET6 : AF_INET;
                if (inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text) != nullptr) {
                    origins.push_back(console_origin(text, port));
                }
            }
        }
        GENERAL_NAMES_free(names);
        X509_free(cert);
    }
    // Sorted and deduplicated, because the listen address and the certificates can name the same
    // host.
    std::sort(origins.begin(), origins.end());
    origins.erase(std::unique(origins.begin(), origins.end()), origins.end());
    return origins;
}
