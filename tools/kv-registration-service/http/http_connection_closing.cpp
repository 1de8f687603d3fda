#include "http_connection.h"

namespace listener_detail {

namespace {

// A connection being closed: how long, and how much, of what the client still sends is read
// and dropped, so that the close does not reset the reply away before the client reads it.
constexpr auto linger_time = std::chrono::seconds(1);
constexpr size_t linger_bytes = 256 * 1024;

} // namespace

// Stopping: see http_listener::stop. A connection whose request may have begun to arrive
// (a handshake under way, whose client may send its request with its Finished; a
// kept-alive one with bytes waiting) is read and answered within the grace.
void connection::stop() {
    stopping_ = true;
    const bool may_hold_a_request =
        (phase_ == phase_handshake && tls_) ||
        (phase_ == phase_idle && (!in_.empty() || request_bytes_waiting()));
    if (phase_ == phase_reading || may_hold_a_request) {
        // A kept-alive connection with bytes waiting is reading its next request.
        const stage_wait wait =
            waiting_ == stage_wait::next_request ? stage_wait::request : waiting_;
        wait_until(wait, std::min(deadline_, clock_type::now() + state_->config.limits.stop_grace));
    } else if (phase_ == phase_handshake || phase_ == phase_idle) {
        close_now();
    }
}

void connection::close_now() {
    if (phase_ == phase_closed) {
        return;
    }
    phase_ = phase_closed;
    error_code ec;
    timer_.cancel();
    socket_.close(ec);
    awaiting_route_ = asio::any_io_executor();
}

// Given up for a newcomer (admission_table.h). A request that a route took meanwhile is
// answered first, and the connection closed after it.
void connection::evict() {
    if (stage() == stage_busy) {
        closing_ = true;
    } else {
        close_now();
    }
}

// Ends the connection after its last reply: the TLS close, then no more sending, then
// what the client still sends is read and dropped until it closes (within linger_time and
// linger_bytes), so the reply is not lost to a reset.
void connection::linger() {
    phase_ = phase_lingering;
    std::string().swap(in_);
    wait_until(stage_wait::linger, clock_type::now() + linger_time);
    tls_->shutdown([self = shared_from_this()](const error_code &, size_t) {
        if (self->phase_ == phase_closed) {
            return;
        }
        error_code ignored;
        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
        self->discard_ = std::make_unique<std::array<char, 4096>>();
        self->drain();
    });
}

void connection::drain() {
    if (drained_ >= linger_bytes) {
        close_now();
        return;
    }
    socket_.async_read_some(asio::buffer(*discard_),
                            [self = shared_from_this()](const error_code &ec, size_t n) {
                                if (self->phase_ == phase_closed) {
                                    return;
                                }
                                if (ec) {
                                    self->close_now();
                                    return;
                                }
                                self->drained_ += n;
                                self->drain();
                            });
}

} // namespace listener_detail
