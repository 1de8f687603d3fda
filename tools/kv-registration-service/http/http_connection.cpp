/*
 * Holds what every stage of a connection shares. The constructor and destructor keep the
 * listener's open count in step, and the destructor releases the admission slot and tells the
 * listener the connection is gone. One timer carries one deadline at a time: wait_until records
 * what is awaited and when, and on_deadline closes the connection only if that recorded deadline
 * has passed, so a stage that re-arms overrides a completion already queued. made_progress reports
 * the connection's current stage to the admission table.
 */
#include "http_connection.h"

#include <cerrno>

#include <sys/socket.h>

namespace listener_detail {

connection::connection(std::shared_ptr<listener_state> state, tcp::socket socket)
    : state_(std::move(state)), socket_(std::move(socket)), timer_(socket_.get_executor()) {
    // Counted for every record, admitted or not, and uncounted in the destructor.
    ++state_->events.open_connections;
}

connection::~connection() {
    // An id of 0 means the connection was never admitted, so there is no slot to release.
    if (admission_id_ != 0) {
        state_->admissions.release(admission_id_);
    }
    --state_->events.open_connections;
    state_->closed(this, admission_id_);
}

// An IPv4-mapped address from a dual-stack socket becomes IPv4 here, so it is matched and counted
// as IPv4.
ip_address connection::to_ip(const asio::ip::address &address) {
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return ip_address_from_bytes(bytes.data(), bytes.size());
    }
    const auto bytes = address.to_v6().to_bytes();
    return ip_address_from_bytes(bytes.data(), bytes.size());
}

// Whether the socket, readable, holds the client's close rather than its bytes.
bool connection::peer_closed() {
    char byte;
    // A non-blocking peek of one byte. A result of 0 is an orderly close, and any error other than
    // "nothing yet" or an interruption counts as closed.
    const ssize_t n = recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool connection::request_bytes_waiting() {
    error_code ec;
    // The TLS layer may already hold bytes taken off the socket. An error from available counts as
    // no bytes.
    return (tls_ && tls_->has_pending()) || (socket_.available(ec) > 0 && !ec);
}

// A phase's deadline, shrunk toward the first byte's as the service fills.
clock_type::duration connection::pressed(std::chrono::seconds normal) const {
    return shrunk_deadline(normal, state_->config.limits.first_byte, state_->admissions.pressure());
}

// Where eviction sees this connection (admission_table.h).
connection_stage connection::stage() const {
    // Busy while a route or a write has the request. Waiting means during the handshake, or before
    // the first request has begun. Anything else is between requests.
    if (phase_ == phase_handling || phase_ == phase_writing) {
        return stage_busy;
    }
    if (phase_ == phase_handshake || (served_ == 0 && !parser_)) {
        return stage_waiting;
    }
    return stage_between;
}

void connection::made_progress() {
    if (admission_id_ != 0) {
        // Only admitted connections are in the table.
        state_->admissions.progress(admission_id_, stage(), clock_type::now());
    }
}

void connection::wait_until(stage_wait wait, clock_type::time_point deadline) {
    waiting_ = wait;
    deadline_ = deadline;
    timer_.expires_at(deadline);
    // The shared_ptr keeps the record alive until the wait completes. A cancel completes it with
    // an error, which is ignored.
    timer_.async_wait([self = shared_from_this()](const error_code &ec) {
        if (!ec) {
            self->on_deadline();
        }
    });
}

void connection::disarm() {
    timer_.cancel();
}

void connection::on_deadline() {
    // A wait that completed just as the deadline was moved: the new one stands.
    if (phase_ == phase_closed || clock_type::now() < deadline_) {
        return;
    }
    // first_byte, handshake and request count as refusals; next_request, reply_taken and linger
    // are ordinary closes.
    if (refused_when_late(waiting_)) {
        ++state_->events.refused_deadline;
    }
    close_now();
}

} // namespace listener_detail
