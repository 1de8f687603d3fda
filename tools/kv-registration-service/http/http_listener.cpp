#include "http_listener.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "http_connection.h"

using namespace listener_detail;

void listener_state::accept(tcp::acceptor &on) {
    // A connection's handlers never run at once: it lives on a context run by one thread (the
    // accepting acceptor's), or, accepted by the listener's own acceptor, on a strand of the
    // listener's context.
    const asio::any_io_executor target =
        &on == &acceptor ? asio::any_io_executor(asio::make_strand(io)) : on.get_executor();
    on.async_accept(target, [this, &on, self = shared_from_this()](const error_code &ec,
                                                                   tcp::socket socket) {
        if (!on.is_open() || stopping) {
            return;
        }
        if (!ec) {
            auto c = std::make_shared<connection>(self, std::move(socket));
            {
                // Checked again under the lock that the stop collects the open connections
                // under: an acceptor on another thread than the stop's either gets its
                // connection into that collection or closes it unread.
                const std::lock_guard<std::mutex> hold(lock);
                if (stopping) {
                    ++events.refused_stopping;
                    return;
                }
                open[c.get()] = c;
            }
            asio::dispatch(c->executor(), [c] { c->start(); });
            accept(on);
            return;
        }
        // Out of descriptors or memory for a moment: try again shortly rather than spin.
        auto retry =
            std::make_shared<asio::steady_timer>(on.get_executor(), std::chrono::milliseconds(50));
        retry->async_wait([this, &on, self, retry](const error_code &) {
            if (on.is_open() && !stopping) {
                accept(on);
            }
        });
    });
}

// Each acceptor is closed on its own executor, as every other call on it is made.
void listener_state::close_acceptors() {
    error_code ignored;
    acceptor.close(ignored);
    for (const auto &on : context_acceptors) {
        asio::dispatch(on->get_executor(), [on = on.get(), self = shared_from_this()] {
            error_code ignored_too;
            on->close(ignored_too);
        });
    }
}

void listener_state::admitted(uint64_t id, const std::shared_ptr<connection> &c) {
    const std::lock_guard<std::mutex> hold(lock);
    by_admission[id] = c;
}

void listener_state::evict(uint64_t id) {
    std::shared_ptr<connection> c;
    {
        const std::lock_guard<std::mutex> hold(lock);
        const auto found = by_admission.find(id);
        if (found != by_admission.end()) {
            c = found->second.lock();
            by_admission.erase(found);
        }
    }
    if (c) {
        asio::post(c->executor(), [c] { c->evict(); });
    }
}

void listener_state::closed(connection *c, uint64_t admission_id) {
    const std::lock_guard<std::mutex> hold(lock);
    open.erase(c);
    by_admission.erase(admission_id);
    if (open.empty() && grace_armed) {
        // The last connection is gone: the grace need not run out.
        asio::post(grace_timer.get_executor(),
                   [self = shared_from_this()] { self->grace_timer.cancel(); });
    }
}

http_listener::http_listener(std::shared_ptr<listener_state> state) : state_(std::move(state)) {}

http_listener::~http_listener() {
    state_->pool.stop();
    error_code ignored;
    state_->acceptor.close(ignored);
    for (const auto &on : state_->context_acceptors) {
        on->close(ignored);
    }
}

std::unique_ptr<http_listener> http_listener::open(asio::io_context &io, listener_config config,
                                                   std::string *error) {
    // OpenSSL writes to the sockets itself (tls_channel), with write(2): a client gone away
    // must give an error there, not end the process.
    signal(SIGPIPE, SIG_IGN);
    auto state = std::make_shared<listener_state>(io, std::move(config));
    if (!apply_tls_profile(state->tls.native_handle(), state->config.certificates, error)) {
        return nullptr;
    }
    error_code ec;
    tcp::resolver resolver(io);
    const auto found =
        resolver.resolve(state->config.address, std::to_string(state->config.port),
                         tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) {
        *error = "cannot resolve " + state->config.address + ": " + ec.message();
        return nullptr;
    }
    const tcp::endpoint endpoint = found.begin()->endpoint();
    tcp::acceptor &acceptor = state->acceptor;
    // SO_REUSEADDR alone: a restart binds at once over connections still in TIME_WAIT, but a
    // second instance on the same port is refused (SO_REUSEPORT would let both listen).
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        *error = "cannot listen on " + state->config.address + " port " +
                 std::to_string(state->config.port) + ": " + ec.message();
        return nullptr;
    }
    for (asio::io_context *context : state->config.connection_contexts) {
        const int copy = dup(acceptor.native_handle());
        if (copy < 0) {
            *error = std::string("cannot share the listening socket: ") + strerror(errno);
            return nullptr;
        }
        auto on = std::make_unique<tcp::acceptor>(*context);
        on->assign(endpoint.protocol(), copy, ec);
        if (ec) {
            close(copy);
            *error = "cannot share the listening socket: " + ec.message();
            return nullptr;
        }
        state->context_acceptors.push_back(std::move(on));
    }
    state->port = acceptor.local_endpoint(ec).port();
    if (!state->context_acceptors.empty()) {
        // Its copies listen; left open, it would wake its context for every connection too.
        acceptor.close(ec);
    }
    const auto &routes = state->config.routes;
    if (std::any_of(routes.begin(), routes.end(),
                    [](const http_route &route) { return bool(route.answer_on_pool); })) {
        state->pool.start(std::max(1U, state->config.limits.pool_threads));
    }
    return std::unique_ptr<http_listener>(new http_listener(std::move(state)));
}

uint16_t http_listener::port() const {
    return state_->port;
}

void http_listener::start() {
    if (state_->context_acceptors.empty()) {
        asio::dispatch(state_->acceptor.get_executor(),
                       [state = state_] { state->accept(state->acceptor); });
        return;
    }
    for (const auto &on : state_->context_acceptors) {
        asio::dispatch(on->get_executor(), [state = state_, on = on.get()] { state->accept(*on); });
    }
}

void http_listener::stop() {
    asio::dispatch(state_->acceptor.get_executor(), [state = state_] {
        if (state->stopping.exchange(true)) {
            return;
        }
        state->close_acceptors();
        std::vector<std::shared_ptr<connection>> open;
        {
            const std::lock_guard<std::mutex> hold(state->lock);
            for (auto &[raw, weak] : state->open) {
                if (auto c = weak.lock()) {
                    open.push_back(std::move(c));
                }
            }
            state->grace_armed = !state->open.empty();
        }
        for (const auto &c : open) {
            asio::post(c->executor(), [c] { c->stop(); });
        }
        if (open.empty()) {
            return;
        }
        state->grace_timer.expires_after(state->config.limits.stop_grace);
        state->grace_timer.async_wait([state](const error_code &ec) {
            if (ec) {
                return;
            }
            std::vector<std::shared_ptr<connection>> left;
            {
                const std::lock_guard<std::mutex> hold(state->lock);
                for (auto &[raw, weak] : state->open) {
                    if (auto c = weak.lock()) {
                        left.push_back(std::move(c));
                    }
                }
            }
            for (const auto &c : left) {
                asio::post(c->executor(), [c] { c->close_now(); });
            }
        });
    });
}

const transport_events &http_listener::events() const {
    return state_->events;
}
