/*
 * Reads requests in two steps. next_request finds a head in in_, runs this service's checks on it,
 * then feeds it to Beast's parser; continue_body then feeds the body until the parser is done.
 * read_more and on_read form the loop that appends bytes to in_ and returns to whichever step is
 * pending, chosen by whether parser_ is set. dispatch converts the message, picks a route and
 * hands it over. Bytes left in in_ after one request serve the next one (pipelining). Every
 * refusal goes through refuse, which counts it and writes a closing reply.
 */
#include "http_connection.h"

#include <algorithm>

#include "ascii_text.h"

namespace listener_detail {

// A request's deadline from its first byte; within the grace once stopping.
clock_type::time_point connection::request_deadline() const {
    const clock_type::time_point normal =
        clock_type::now() + pressed(state_->config.limits.request);
    // For example, if the pressed time is 30 s and the grace is 5 s, a stopping connection gets
    // now plus 5 s.
    return stopping_ ? std::min(normal, clock_type::now() + state_->config.limits.stop_grace)
                     : normal;
}

// Whatever the client has sent, appended to in_: a connection waiting for its bytes holds
// no buffer for them.
void connection::read_more() {
    tls_->read_append(
        &in_, read_chunk_bytes,
        [self = shared_from_this()](const error_code &ec, size_t n) { self->on_read(ec, n); });
}

void connection::on_read(const error_code &ec, size_t n) {
    if (phase_ == phase_closed) {
        return;
    }
    // A read of 0 bytes is the client's close. A deadline that closed the socket makes the read
    // fail.
    if (ec || n == 0) {
        close_now(); // the client closed, or the deadline closed the socket
        return;
    }
    // The first bytes of a kept-alive connection's next request: the idle wait gives way to a
    // request deadline counted from now.
    if (phase_ == phase_idle) {
        phase_ = phase_reading;
        wait_until(stage_wait::request, request_deadline());
    }
    made_progress();
    // With parser_ set, the head is already parsed and the body is pending.
    if (parser_) {
        continue_body();
    } else {
        next_request();
    }
}

// Looks for the next request's head in what has been read, or reads on.
void connection::next_request() {
    const head_limits &limits = state_->config.limits.head;
    in_.erase(0, leading_blank_lines(in_));
    if (phase_ == phase_idle) {
        // With nothing buffered, a stopping connection closes. Otherwise the buffer is freed and
        // the keep-alive idle wait starts.
        if (in_.empty()) {
            if (stopping_ && !request_bytes_waiting()) {
                close_now();
                return;
            }
            // Swapping with an empty string releases the buffer's capacity; clear would keep it.
            std::string().swap(in_); // nothing kept between requests
            wait_until(stage_wait::next_request,
                       clock_type::now() + state_->config.limits.keep_alive_idle);
            read_more();
            return;
        }
        // Bytes that followed the previous request already start this one.
        phase_ = phase_reading; // a pipelined request
        wait_until(stage_wait::request, request_deadline());
    }
    const size_t head_end = find_head_end(in_, limits.head_bytes);
    // 0 means no complete head within head_bytes yet. The bare-LF check runs before the size
    // check, so a bare LF is reported as malformed rather than too large.
    if (head_end == 0) {
        if (has_bare_lf(in_, limits.head_bytes)) {
            refuse(refusal_malformed);
            return;
        }
        if (in_.size() >= limits.head_bytes) {
            refuse(refusal_head_too_large);
            return;
        }
        read_more();
        return;
    }
    // These checks see the raw head before Beast does.
    const head_check check = check_request_head(std::string_view(in_).substr(0, head_end), limits);
    if (check.refusal != refusal_none) {
        refuse(check.refusal);
        return;
    }
    started_ = clock_type::now();
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(limits.head_bytes));
    parser_->body_limit(limits.body_bytes);
    // With eager set, a single put may continue from the head into the body.
    parser_->eager(true);
    error_code ec;
    const size_t used = parser_->put(asio::buffer(in_.data(), head_end), ec);
    // The parser must take exactly the head found here. Any other count means the two disagree
    // about where the head ends.
    if (ec || used != head_end || !parser_->is_header_done()) {
        refuse(refusal_malformed);
        return;
    }
    in_.erase(0, head_end);
    const auto &head = parser_->get();
    version_ = head.version();
    // For example, a request line with HTTP/2.0 gives version 20 and a 505.
    if (version_ != 10 && version_ != 11) {
        refuse(refusal_malformed, 505);
        return;
    }
    // With keep_alive_requests at 100, the request arriving when served_ is 99 gets a closing
    // reply (99 + 1 >= 100).
    closing_ = stopping_ || version_ == 10 || !head.keep_alive() ||
               served_ + 1 >= state_->config.limits.keep_alive_requests;
    const auto expect = head.find(http::field::expect);
    // Expect matters only while body bytes remain. Any value other than 100-continue gets a 417.
    if (expect != head.end() && !parser_->is_done()) {
        if (!boost::beast::iequals(expect->value(), "100-continue")) {
            refuse(refusal_malformed, 417);
            return;
        }
        // The interim reply goes only to HTTP/1.1 clients whose body has not begun to arrive.
        // continue_sent_ keeps the bytes alive for the asynchronous write.
        if (version_ == 11 && in_.empty()) {
            continue_sent_ = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
            // The body is read once the interim reply is written: one write at a time.
            tls_->write(continue_sent_.get(),
                        [self = shared_from_this()](const error_code &ec, size_t) {
                            if (ec) {
                                self->close_now();
                            } else if (self->phase_ != phase_closed) {
                                self->continue_body();
                            }
                        });
            return;
        }
    }
    continue_body();
}

void connection::continue_body() {
    // Each put consumes what it can. need_more with nothing used calls for another read, while
    // need_more with progress loops again. body_limit becomes a too-large refusal.
    while (!parser_->is_done()) {
        if (in_.empty()) {
            read_more();
            return;
        }
        error_code ec;
        const size_t used = parser_->put(asio::buffer(in_), ec);
        in_.erase(0, used);
        if (ec == http::error::need_more) {
            if (used == 0) {
                read_more();
                return;
            }
            continue;
        }
        if (ec) {
            refuse(ec == http::error::body_limit ? refusal_body_too_large : refusal_malformed);
            return;
        }
    }
    dispatch();
}

void connection::dispatch() {
    // Resetting parser_ sends the next on_read back to next_request.
    http::request<http::string_body> message = parser_->release();
    parser_.reset();
    http_request request;
    request.method = std::string(message.method_string());
    const auto target = message.target();
    if (!split_request_target(std::string_view(target.data(), target.size()), &request.path,
                              &request.query)) {
        refuse(refusal_malformed);
        return;
    }
    for (const auto &field : message) {
        std::string name(field.name_string());
        // Field names are lowercased for routes.
        std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
        request.fields.emplace_back(std::move(name), std::string(field.value()));
    }
    request.body = std::move(message.body());
    request.client_address = client_text_;

    const http_route *route = nullptr;
    std::string allowed;
    // Only an exact path matches. allowed collects every method for that path, so for routes GET
    // /x and POST /x, a PUT /x finds no route and gets a 405 with "allow: GET, POST". If several
    // routes share a path and method, the last one wins.
    for (const http_route &r : state_->config.routes) {
        if (r.path == request.path) {
            allowed += (allowed.empty() ? "" : ", ") + r.method;
            if (r.method == request.method) {
                route = &r;
            }
        }
    }
    phase_ = phase_handling;
    made_progress();
    // No deadline runs while a route has the request.
    disarm();
    // No operation of this connection is pending while its route works: this keeps its
    // io_context running (at a stop too) until the answer comes.
    awaiting_route_ =
        asio::prefer(socket_.get_executor(), asio::execution::outstanding_work.tracked);
    const http_route &unrouted = state_->config.unrouted;
    // An unrouted handler, when set, takes every unmatched request, including one that would
    // otherwise get a 405.
    if (route == nullptr && (unrouted.answer_async || unrouted.answer_on_pool)) {
        route = &unrouted;
    }
    if (route == nullptr) {
        const unsigned status = allowed.empty() ? 404 : 405;
        std::vector<std::pair<std::string, std::string>> fields;
        if (status == 405) {
            fields.emplace_back("allow", allowed);
        }
        write_reply(status, fields, "", closing_);
        return;
    }
    if (route->answer_async) {
        route->answer_async(std::move(request), make_reply());
        return;
    }
    // The lambda holds self, and self holds state_, so the route pointer into config stays valid
    // while the task waits.
    state_->pool.post([self = shared_from_this(), route, request = std::move(request)] {
        self->run_on_pool(*route, request);
    });
}

void connection::refuse(request_refusal refusal, unsigned status) {
    switch (refusal) {
    case refusal_head_too_large:
    case refusal_body_too_large:
        ++state_->events.refused_too_large;
        break;
    case refusal_encoded:
    case refusal_length_required:
        ++state_->events.refused_encoded;
        break;
    default:
        ++state_->events.refused_framing;
        break;
    }
    // Buffered bytes are dropped. The reply is always closing, so nothing after it is read. A
    // status of 0 takes refusal_status's default.
    parser_.reset();
    in_.clear();
    started_ = clock_type::now();
    write_reply(status != 0 ? status : refusal_status(refusal), {}, "", true);
}

} // namespace listener_detail
