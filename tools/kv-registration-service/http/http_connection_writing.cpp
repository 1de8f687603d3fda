/*
 * Turns a route's answer into bytes on the connection's TLS stream, and moves the connection on
 * once they are written. Replies from answer_async routes come through the callback from
 * make_reply: they are posted to the connection's executor and written in one piece by
 * write_reply. answer_on_pool routes write through pooled_stream, and each of its calls parks the
 * worker in write_blocking until write_piece's write completes. Both paths share out_, which must
 * hold the bytes until tls_->write finishes. Both end in after_reply, which counts the request and
 * then closes, lingers or waits for the next request.
 */
#include "http_connection.h"

#include <algorithm>
#include <ctime>
#include <iterator>

namespace listener_detail {

namespace {

// Current UTC time as Day, DD Mon YYYY HH:MM:SS GMT; in the C locale that is 29 characters, well
// inside the 40-byte buffer.
std::string http_date() {
    const time_t now = time(nullptr);
    struct tm broken {};
    gmtime_r(&now, &broken);
    char text[40];
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &broken);
    return text;
}

// A field value as sent: CR and LF (which would start a field of the route's choosing) become
// blanks.
void append_field(std::string *out, std::string_view name, std::string_view value) {
    out->append(name);
    out->append(": ");
    std::transform(value.begin(), value.end(), std::back_inserter(*out),
                   [](char c) { return c == '\r' || c == '\n' ? ' ' : c; });
    out->append("\r\n");
}

// The head of a reply, up to and including the blank line. length < 0: no Content-Length

} // namespace

// The route's fields come first, in the order given, then Content-Length, Transfer-Encoding, Date
// and Connection, each through append_field. For status 200 with a 5-byte body, the head carries
// content-length: 5 and date, and ends with the blank line.
std::string reply_head(unsigned status,
                       const std::vector<std::pair<std::string, std::string>> &fields,
                       long long length, bool chunked, bool closing) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    head.append(reason.data(), reason.size());
    head.append("\r\n");
    for (const auto &[name, value] : fields) {
        append_field(&head, name, value);
    }
    if (length >= 0) {
        append_field(&head, "content-length", std::to_string(length));
    }
    if (chunked) {
        append_field(&head, "transfer-encoding", "chunked");
    }
    append_field(&head, "date", http_date());
    if (closing) {
        append_field(&head, "connection", "close");
    }
    head.append("\r\n");
    return head;
}

// From the reply callback, on any thread.
void connection::post_reply(http_response response) {
    // State is touched only on the connection's executor; the captured shared pointer keeps the
    // connection alive until send_reply runs.
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), response = std::move(response)]() mutable {
                   self->send_reply(std::move(response));
               });
}

void connection::send_reply(http_response response) {
    // A reply arriving in any other phase, such as after the connection closed, is dropped.
    if (phase_ != phase_handling) {
        return;
    }
    // A stop requested meanwhile also makes this the last reply, so Connection: close goes out
    // with it.
    write_reply(response.status, response.fields, std::move(response.body), closing_ || stopping_);
}

// From a worker: writes bytes and waits until the socket took them.
bool connection::write_blocking(std::string bytes, bool last, bool close_after) {
    auto waiter = std::make_shared<write_waiter>();
    std::future<bool> done = waiter->done.get_future();
    asio::post(socket_.get_executor(), [self = shared_from_this(), bytes = std::move(bytes), last,
                                        close_after, waiter]() mutable {
        // Once a piece asks to close after it, closing_ stays set for the rest of the connection.
        self->closing_ = self->closing_ || close_after;
        self->write_piece(std::move(bytes), last, std::move(waiter));
    });
    // The worker drops its reference, so the waiter lives on only in the posted handler and the
    // write callback; the worker then blocks on the future.
    waiter.reset();
    return done.get();
}

void connection::abort_from_worker() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close_now(); });
}

// One write: the head and the body together.
void connection::write_reply(unsigned status,
                             const std::vector<std::pair<std::string, std::string>> &fields,
                             std::string body, bool closing) {
    // tls_->write gets only a pointer, so out_ must keep head and body alive until the callback
    // runs.
    closing_ = closing;
    out_ = reply_head(status, fields, static_cast<long long>(body.size()), false, closing);
    out_.append(body);
    phase_ = phase_writing;
    wait_until(stage_wait::reply_taken, clock_type::now() + state_->config.limits.request);
    tls_->write(&out_, [self = shared_from_this()](const error_code &ec, size_t) {
        self->after_reply(ec);
    });
}

void connection::write_piece(std::string bytes, bool last, std::shared_ptr<write_waiter> waiter) {
    // Outside handling or writing, the worker is released with false, so its handler gives up.
    if (phase_ != phase_handling && phase_ != phase_writing) {
        waiter->finish(false);
        return;
    }
    phase_ = phase_writing;
    // Replacing out_ is sound because write_blocking waits for the previous piece's callback
    // before a worker can send the next.
    out_ = std::move(bytes);
    wait_until(stage_wait::reply_taken, clock_type::now() + state_->config.limits.request);
    tls_->write(&out_, [self = shared_from_this(), last, waiter](const error_code &ec, size_t) {
        // The worker is woken first. An error or the last piece ends the reply through
        // after_reply; between pieces the connection stays in phase_writing.
        waiter->finish(!ec);
        if (ec || last) {
            self->after_reply(ec);
        } else {
            self->disarm();
        }
    });
}

void connection::after_reply(const error_code &ec) {
    awaiting_route_ = asio::any_io_executor();
    if (phase_ == phase_closed) {
        return;
    }
    // clear alone keeps the capacity, so a large reply's buffer would otherwise stay with a
    // kept-alive connection.
    out_.clear();
    out_.shrink_to_fit();
    state_->events.request_microseconds += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - started_)
            .count());
    ++state_->events.requests;
    if (ec) {
        close_now();
        return;
    }
    ++served_;
    // A closing reply or a stop ends the connection through linger instead of reading another
    // request.
    if (closing_ || stopping_) {
        linger();
        return;
    }
    phase_ = phase_idle;
    made_progress();
    next_request();
}

// The state behind one reply callback: answers once; a callback dropped unused answers 503.
struct reply_state {
    explicit reply_state(std::shared_ptr<connection> c) : target(std::move(c)) {}
    std::shared_ptr<connection> target;
    std::mutex lock;

    void answer(http_response response) {
        std::shared_ptr<connection> c;
        {
            const std::lock_guard<std::mutex> hold(lock);
            // Taking the pointer under the lock lets only the first of racing answers post; any
            // later one finds null and is dropped.
            c = std::move(target);
        }
        if (c) {
            c->post_reply(std::move(response));
        }
    }
    ~reply_state() {
        // Reached only when the last copy of the callback goes without answer having run.
        if (target) {
            http_response unanswered;
            unanswered.status = 503;
            target->post_reply(std::move(unanswered));
        }
    }
};

reply_callback connection::make_reply() {
    // Every copy of the returned std::function shares this one reply_state.
    auto state = std::make_shared<reply_state>(shared_from_this());
    return [state](http_response response) { state->answer(std::move(response)); };
}

// The reply of an answer_on_pool route; see response_stream.
class pooled_stream final : public response_stream {
  public:
    explicit pooled_stream(std::shared_ptr<connection> c) : c_(std::move(c)) {}
    ~pooled_stream() override {
        // Runs when the route returns or throws: nothing sent gives 500, and a stream begun but
        // unfinished closes the connection.
        if (state_ == nothing_sent) {
            http_response failed;
            failed.status = 500;
            send_whole(std::move(failed));
        } else if (state_ == begun) {
            c_->abort_from_worker();
        }
    }
    bool respond(http_response response) override {
        return send_whole(std::move(response));
    }
    bool send_whole(http_response response) {
        if (state_ != nothing_sent) {
            return false;
        }
        state_ = finished;
        std::string bytes =
            reply_head(response.status, response.fields,
                       static_cast<long long>(response.body.size()), false, c_->closing());
        bytes.append(response.body);
        return c_->write_blocking(std::move(bytes), true);
    }
    bool begin(unsigned status, std::vector<std::pair<std::string, std::string>> fields) override {
        if (state_ != nothing_sent) {
            return false;
        }
        state_ = begun;
        // HTTP/1.1 gets chunked framing. Other versions get a body ended by closing: the head says
        // Connection: close and close_after sets closing_.
        chunked_ = c_->request_version() == 11;
        return c_->write_blocking(
            reply_head(status, fields, -1, chunked_, c_->closing() || !chunked_), false, !chunked_);
    }
    bool write(std::string_view piece) override {
        if (state_ != begun) {
            return false;
        }
        if (piece.empty()) {
            return true;
        }
        std::string bytes;
        if (chunked_) {
            char size[20];
            // A 300-byte piece goes out as 12c CR LF, the piece, then CR LF; 24 covers 16 hex
            // digits and both CR LF pairs.
            snprintf(size, sizeof size, "%zx\r\n", piece.size());
            bytes.reserve(piece.size() + 24);
            bytes.append(size);
            bytes.append(piece);
            bytes.append("\r\n");
        } else {
            bytes.assign(piece);
        }
        return c_->write_blocking(std::move(bytes), false);
    }
    bool finish() override {
        if (state_ != begun) {
            return false;
        }
        state_ = finished;
        // An unchunked body sends nothing here; last makes after_reply run, and with closing_ set
        // it lingers instead of reading on.
        return c_->write_blocking(chunked_ ? "0\r\n\r\n" : "", true);
    }

  private:
    enum { nothing_sent, begun, finished } state_ = nothing_sent;
    bool chunked_ = true;
    std::shared_ptr<connection> c_;
};

void connection::run_on_pool(const http_route &route, const http_request &request) {
    // On the stack, so its destructor's 500 or abort also covers a route that throws; exceptions
    // are logged and not rethrown.
    pooled_stream reply(shared_from_this());
    try {
        route.answer_on_pool(request, reply);
    } catch (const std::exception &e) {
        state_->log(std::string("a route failed: ") + e.what());
    } catch (...) {
        state_->log("a route failed");
    }
}

} // namespace listener_detail
