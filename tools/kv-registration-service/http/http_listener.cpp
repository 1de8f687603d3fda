#include "http_listener.h"

#include <algorithm>
#include <csignal>

#include "http_connection.h"

using namespace listener_detail;

void listener_state::accept() {
    // Each connection on a context of its own in turn (each run by one thread, so its
    // handlers never run at once), or on a strand of the listener's context.
    const auto &contexts = config.connection_contexts;
    const asio::any_io_executor target =
        contexts.empty()
            ? asio::any_io_executor(asio::make_strand(io))
            : asio::any_io_executor(contexts[next_context++ % contexts.size()]->get_executor());
    acceptor.async_accept(
        target, [this, self = shared_from_this()](const error_code &ec, tcp::socket socket) {
            if (!acceptor.is_open() || stopping) {
                return;
            }
            if (!ec) {
                auto c = std::make_shared<connection>(self, std::move(socket));
                {
                    const std::lock_guard<std::mutex> hold(lock);
                    open[c.get()] = c;
                }
                asio::dispatch(c->executor(), [c] { c->start(); });
                accept();
                return;
            }
            // Out of descriptors or memory for a moment: try again shortly rather than spin.
            auto retry = std::make_shared<asio::steady_timer>(acceptor.get_executor(),
                                                              std::chrono::milliseconds(50));
            retry->async_wait([this, self, retry](const error_code &) {
                if (acceptor.is_open() && !stopping) {
                    accept();
                }
            });
        });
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
    const auto &routes = state->config.routes;
    if (std::any_of(routes.begin(), routes.end(),
                    [](const http_route &route) { return bool(route.answer_on_pool); })) {
        state->pool.start(std::max(1U, state->config.limits.pool_threads));
    }
    return std::unique_ptr<http_listener>(new http_listener(std::move(state)));
}

uint16_t http_listener::port() const {
    error_code ec;
    return state_->acceptor.local_endpoint(ec).port();
}

void http_listener::start() {
    asio::dispatch(state_->acceptor.get_executor(), [state = state_] { state->accept(); });
}

void http_listener::stop() {
    asio::dispatch(state_->acceptor.get_executor(), [state = state_] {
        if (state->stopping.exchange(true)) {
            return;
        }
        error_code ignored;
        state->acceptor.close(ignored);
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
