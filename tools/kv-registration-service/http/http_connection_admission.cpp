#include "http_connection.h"

#include "proxy_header.h"

namespace listener_detail {

void connection::start() {
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    const tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (ec) {
        return; // gone already
    }
    client_ = to_ip(peer.address());
    accepted_ = clock_type::now();
    // A balancer's connections are counted once its PROXY header names the client.
    balancer_ = any_network_contains(state_->config.limits.trusted_proxies, client_);
    if (!balancer_ && !admit(false)) {
        return;
    }
    // Until its first byte a connection is its socket and this record: no TLS session, no
    // buffer.
    wait_until(stage_wait::first_byte, accepted_ + state_->config.limits.first_byte);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code &ec) {
        if (self->phase_ == phase_closed) {
            return;
        }
        if (ec || self->peer_closed()) {
            self->close_now(); // gone before its first byte
        } else if (self->balancer_) {
            self->read_proxy_header();
        } else {
            self->begin_tls();
        }
    });
}

void connection::read_proxy_header() {
    in_.resize(proxy_header_fixed_bytes);
    // Exactly the header's bytes: what follows is the TLS handshake.
    asio::async_read(
        socket_, asio::buffer(in_),
        [self = shared_from_this()](const error_code &ec, size_t) { self->on_proxy_fixed(ec); });
}

void connection::on_proxy_fixed(const error_code &ec) {
    size_t whole = 0;
    ip_address from;
    if (ec || parse_proxy_header(in_, &whole, &from) == proxy_invalid) {
        ++state_->events.refused_framing;
        close_now();
        return;
    }
    const size_t fixed = in_.size();
    in_.resize(whole);
    asio::async_read(
        socket_, asio::buffer(in_.data() + fixed, whole - fixed),
        [self = shared_from_this()](const error_code &ec, size_t) { self->on_proxy_whole(ec); });
}

void connection::on_proxy_whole(const error_code &ec) {
    size_t whole = 0;
    ip_address from;
    const proxy_parse parsed = ec ? proxy_invalid : parse_proxy_header(in_, &whole, &from);
    std::string().swap(in_);
    if (parsed != proxy_client && parsed != proxy_local) {
        ++state_->events.refused_framing;
        close_now();
        return;
    }
    if (parsed == proxy_client) {
        client_ = from;
    }
    // A LOCAL header is the balancer's own connection (its health check).
    if (admit(parsed == proxy_local)) {
        begin_tls();
    }
}

// Counts the connection in; false when it was refused (and closed).
bool connection::admit(bool balancer_own) {
    client_text_ = ip_address_text(client_);
    if (state_->stopping) {
        ++state_->events.refused_stopping;
        close_now();
        return false;
    }
    const admission_decision decision =
        state_->admissions.admit(client_, balancer_own, clock_type::now());
    if (!decision.log_line.empty()) {
        state_->log(decision.log_line);
    }
    if (decision.verdict != admitted) {
        ++(decision.verdict == refused_over_network ? state_->events.refused_over_network
                                                    : state_->events.refused_over_total);
        close_now();
        return false;
    }
    admission_id_ = decision.id;
    state_->admitted(admission_id_, shared_from_this());
    if (decision.evicted != 0) {
        ++state_->events.evicted;
        state_->evict(decision.evicted);
    }
    return true;
}

} // namespace listener_detail
