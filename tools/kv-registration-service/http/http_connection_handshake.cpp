#include "http_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace listener_detail {

void connection::begin_tls() {
    tls_ = std::make_unique<tls_channel>(socket_, state_->tls.native_handle());
    if (!tls_->usable()) {
        close_now();
        return;
    }
    made_progress();
    // The handshake's time counts from the accept.
    wait_until(stage_wait::handshake, accepted_ + pressed(state_->config.limits.handshake));
    tls_->handshake(
        [self = shared_from_this()](const error_code &ec, size_t) { self->on_handshake(ec); });
}

void connection::on_handshake(const error_code &ec) {
    if (phase_ == phase_closed) {
        return;
    }
    if (ec) {
        ++state_->events.tls_handshake_failures;
        close_now();
        return;
    }
    if (stopping_ && !request_bytes_waiting()) {
        close_now();
        return;
    }
    // The client's Finished is acknowledged at once: nothing follows it from here (no
    // tickets), and a client that leaves Nagle's algorithm on would hold its request
    // back until that acknowledgement came (the kernel delays it by up to 40 ms).
    const int on = 1;
    setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    phase_ = phase_reading;
    made_progress();
    wait_until(stage_wait::request, request_deadline());
    next_request();
}

} // namespace listener_detail
