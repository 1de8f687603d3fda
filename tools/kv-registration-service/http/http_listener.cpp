#include "http_listener.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "ascii_text.h"
#include "proxy_header.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;
using error_code = boost::system::error_code;

namespace {

// Bytes asked of the socket at a time: a head of 8 KiB, or a form, in one read.
constexpr size_t read_chunk_bytes = 16384;
// A connection being closed: how long, and how much, of what the client still sends is read
// and dropped, so that the close does not reset the reply away before the client reads it.
constexpr auto linger_time = std::chrono::seconds(1);
constexpr size_t linger_bytes = 256 * 1024;

class connection;

// The workers of answer_on_pool routes.
class worker_pool {
  public:
    void start(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { run(); });
        }
    }
    void post(std::function<void()> task) {
        const std::lock_guard<std::mutex> hold(lock_);
        tasks_.push_back(std::move(task));
        ready_.notify_one();
    }
    ~worker_pool() {
        stop();
    }
    // Lets the workers finish what they run and joins them. Idempotent.
    void stop() {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            ending_ = true;
            ready_.notify_all();
        }
        for (std::thread &t : threads_) {
            t.join();
        }
        threads_.clear();
    }

  private:
    void run() {
        for (;;) {
            std::unique_lock<std::mutex> hold(lock_);
            ready_.wait(hold, [&] { return ending_ || !tasks_.empty(); });
            if (tasks_.empty()) {
                return;
            }
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            hold.unlock();
            task();
        }
    }
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    bool ending_ = false;
};

} // namespace

// Shared by the listener and its connections, so that a connection outliving the listener
// object (a reply still queued somewhere) finds its limits and counts.
struct listener_state : std::enable_shared_from_this<listener_state> {
    explicit listener_state(asio::io_context &io, listener_config c)
        : io(io), config(std::move(c)), tls(asio::ssl::context::tls_server),
          acceptor(asio::make_strand(io)), caps(config.limits.caps),
          grace_timer(acceptor.get_executor()) {}

    asio::io_context &io;
    listener_config config;
    asio::ssl::context tls;
    tcp::acceptor acceptor;
    connection_caps caps;
    transport_events events;
    worker_pool pool;
    asio::steady_timer grace_timer;
    std::atomic<bool> stopping{false};
    std::mutex lock; // guards open
    std::map<connection *, std::weak_ptr<connection>> open;
    bool grace_armed = false;
    size_t next_context = 0; // on the acceptor's strand

    void log(const std::string &line) {
        if (config.log) {
            config.log(line);
        } else {
            fprintf(stderr, "%s\n", line.c_str());
        }
    }
    void accept();
    void closed(connection *c);
};

namespace {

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
// (a chunked body, or one that the close ends).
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

// Completes a blocking write of the worker pool once, also when its handler is dropped unrun.
struct write_waiter {
    std::promise<bool> done;
    bool set = false;
    void finish(bool ok) {
        if (!set) {
            set = true;
            done.set_value(ok);
        }
    }
    ~write_waiter() {
        finish(false);
    }
};

class connection : public std::enable_shared_from_this<connection> {
  public:
    connection(std::shared_ptr<listener_state> state, tcp::socket socket)
        : state_(std::move(state)), stream_(std::move(socket), state_->tls),
          timer_(stream_.get_executor()) {
        ++state_->events.open_connections;
    }
    ~connection() {
        if (admitted_) {
            state_->caps.release(network_);
        }
        --state_->events.open_connections;
        state_->closed(this);
    }

    void start() {
        error_code ec;
        stream_.next_layer().set_option(tcp::no_delay(true), ec);
        const tcp::endpoint peer = stream_.next_layer().remote_endpoint(ec);
        if (ec) {
            return; // gone already
        }
        client_ = to_ip(peer.address());
        if (any_network_contains(state_->config.limits.trusted_proxies, client_)) {
            arm(clock_type::now() + state_->config.limits.handshake, true);
            read_proxy_header();
        } else {
            admit();
        }
    }

    // Stopping: see http_listener::stop.
    void stop() {
        stopping_ = true;
        if (phase_ == phase_handshake || phase_ == phase_idle) {
            close_now();
        } else if (phase_ == phase_reading) {
            arm(std::min(deadline_, clock_type::now() + state_->config.limits.stop_grace), true);
        }
    }
    void close_now() {
        if (phase_ == phase_closed) {
            return;
        }
        phase_ = phase_closed;
        error_code ec;
        timer_.cancel();
        stream_.next_layer().close(ec);
        awaiting_route_ = asio::any_io_executor();
    }

    // From the reply callback, on any thread.
    void post_reply(http_response response) {
        asio::post(stream_.get_executor(),
                   [self = shared_from_this(), response = std::move(response)]() mutable {
                       self->send_reply(std::move(response));
                   });
    }
    void send_reply(http_response response) {
        if (phase_ != phase_handling) {
            return;
        }
        write_reply(response.status, response.fields, std::move(response.body),
                    closing_ || stopping_);
    }

    // From a worker: writes bytes and waits until the socket took them.
    bool write_blocking(std::string bytes, bool last, bool close_after = false) {
        auto waiter = std::make_shared<write_waiter>();
        std::future<bool> done = waiter->done.get_future();
        asio::post(stream_.get_executor(), [self = shared_from_this(), bytes = std::move(bytes),
                                            last, close_after, waiter]() mutable {
            self->closing_ = self->closing_ || close_after;
            self->write_piece(std::move(bytes), last, std::move(waiter));
        });
        waiter.reset();
        return done.get();
    }
    void abort_from_worker() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close_now(); });
    }
    asio::any_io_executor executor() {
        return stream_.get_executor();
    }
    bool closing() const {
        return closing_;
    }
    unsigned request_version() const {
        return version_;
    }

  private:
    enum phase {
        phase_handshake, // PROXY header, caps and TLS handshake
        phase_idle,      // waiting for the first byte of a kept-alive connection's next request
        phase_reading,   // a request is arriving
        phase_handling,  // a route has the request
        phase_writing,   // a reply is being written
        phase_lingering, // closing: the reply is written
        phase_closed,
    };

    static ip_address to_ip(const asio::ip::address &address) {
        if (address.is_v4()) {
            const auto bytes = address.to_v4().to_bytes();
            return ip_address_from_bytes(bytes.data(), bytes.size());
        }
        const auto bytes = address.to_v6().to_bytes();
        return ip_address_from_bytes(bytes.data(), bytes.size());
    }

    // Closes the connection at deadline (a handshake or request not in time, a write the
    // client does not take, the linger's end).
    void arm(clock_type::time_point deadline, bool counted) {
        deadline_ = deadline;
        deadline_counted_ = counted;
        timer_.expires_at(deadline);
        timer_.async_wait([self = shared_from_this()](const error_code &ec) {
            if (!ec) {
                self->on_deadline();
            }
        });
    }
    void disarm() {
        timer_.cancel();
    }
    void on_deadline() {
        // A wait that completed just as the deadline was moved: the new one stands.
        if (phase_ == phase_closed || clock_type::now() < deadline_) {
            return;
        }
        if (deadline_counted_) {
            ++state_->events.refused_deadline;
        }
        close_now();
    }

    void read_proxy_header() {
        in_.resize(proxy_header_fixed_bytes);
        // Exactly the header's bytes: what follows is the TLS handshake, read by the stream.
        asio::async_read(stream_.next_layer(), asio::buffer(in_),
                         [self = shared_from_this()](const error_code &ec, size_t) {
                             self->on_proxy_fixed(ec);
                         });
    }
    void on_proxy_fixed(const error_code &ec) {
        size_t whole = 0;
        ip_address from;
        if (ec || parse_proxy_header(in_, &whole, &from) == proxy_invalid) {
            ++state_->events.refused_framing;
            close_now();
            return;
        }
        const size_t fixed = in_.size();
        in_.resize(whole);
        asio::async_read(stream_.next_layer(), asio::buffer(in_.data() + fixed, whole - fixed),
                         [self = shared_from_this()](const error_code &ec, size_t) {
                             self->on_proxy_whole(ec);
                         });
    }
    void on_proxy_whole(const error_code &ec) {
        size_t whole = 0;
        ip_address from;
        const proxy_parse parsed = ec ? proxy_invalid : parse_proxy_header(in_, &whole, &from);
        in_.clear();
        if (parsed != proxy_client && parsed != proxy_local) {
            ++state_->events.refused_framing;
            close_now();
            return;
        }
        if (parsed == proxy_client) {
            client_ = from;
        }
        admit();
    }

    void admit() {
        client_text_ = ip_address_text(client_);
        if (state_->stopping) {
            ++state_->events.refused_stopping;
            close_now();
            return;
        }
        bool log_cap = false;
        const admission verdict = state_->caps.admit(client_, &network_, &log_cap);
        if (verdict != admitted) {
            ++state_->events.refused_over_cap;
            if (log_cap) {
                state_->log("network " + client_network_key(client_) +
                            " reached its connection cap (" +
                            std::to_string(state_->config.limits.caps.per_network) + ")");
            }
            close_now();
            return;
        }
        admitted_ = true;
        if (deadline_ == clock_type::time_point{}) {
            arm(clock_type::now() + state_->config.limits.handshake, true);
        }
        stream_.async_handshake(
            asio::ssl::stream_base::server,
            [self = shared_from_this()](const error_code &ec) { self->on_handshake(ec); });
    }
    void on_handshake(const error_code &ec) {
        if (phase_ == phase_closed) {
            return;
        }
        if (ec) {
            ++state_->events.tls_handshake_failures;
            close_now();
            return;
        }
        if (stopping_) {
            close_now();
            return;
        }
        phase_ = phase_reading;
        arm(clock_type::now() + state_->config.limits.request, true);
        next_request();
    }

    void read_more() {
        const size_t had = in_.size();
        in_.resize(had + read_chunk_bytes);
        stream_.async_read_some(asio::buffer(in_.data() + had, read_chunk_bytes),
                                [self = shared_from_this(), had](const error_code &ec, size_t n) {
                                    self->in_.resize(had + n);
                                    self->on_read(ec, n);
                                });
    }
    void on_read(const error_code &ec, size_t n) {
        if (phase_ == phase_closed) {
            return;
        }
        if (ec || n == 0) {
            close_now(); // the client closed, or the deadline closed the socket
            return;
        }
        if (phase_ == phase_idle) {
            phase_ = phase_reading;
            arm(clock_type::now() + state_->config.limits.request, true);
        }
        if (parser_) {
            continue_body();
        } else {
            next_request();
        }
    }

    // Looks for the next request's head in what has been read, or reads on.
    void next_request() {
        const head_limits &limits = state_->config.limits.head;
        in_.erase(0, leading_blank_lines(in_));
        if (phase_ == phase_idle) {
            if (in_.empty()) {
                if (stopping_) {
                    close_now();
                    return;
                }
                arm(clock_type::now() + state_->config.limits.keep_alive_idle, false);
                read_more();
                return;
            }
            phase_ = phase_reading; // a pipelined request
            arm(clock_type::now() + state_->config.limits.request, true);
        }
        const size_t head_end = find_head_end(in_, limits.head_bytes);
        if (head_end == 0) {
            if (in_.size() >= limits.head_bytes) {
                refuse(refusal_head_too_large);
                return;
            }
            read_more();
            return;
        }
        const head_check check =
            check_request_head(std::string_view(in_).substr(0, head_end), limits);
        if (check.refusal != refusal_none) {
            refuse(check.refusal);
            return;
        }
        started_ = clock_type::now();
        parser_.emplace();
        parser_->header_limit(static_cast<uint32_t>(limits.head_bytes));
        parser_->body_limit(limits.body_bytes);
        parser_->eager(true);
        error_code ec;
        const size_t used = parser_->put(asio::buffer(in_.data(), head_end), ec);
        if (ec || used != head_end || !parser_->is_header_done()) {
            refuse(refusal_malformed);
            return;
        }
        in_.erase(0, head_end);
        const auto &head = parser_->get();
        version_ = head.version();
        if (version_ != 10 && version_ != 11) {
            refuse(refusal_malformed, 505);
            return;
        }
        closing_ = stopping_ || version_ == 10 || !head.keep_alive() ||
                   served_ + 1 >= state_->config.limits.keep_alive_requests;
        const auto expect = head.find(http::field::expect);
        if (expect != head.end() && !parser_->is_done()) {
            if (!boost::beast::iequals(expect->value(), "100-continue")) {
                refuse(refusal_malformed, 417);
                return;
            }
            if (version_ == 11 && in_.empty()) {
                continue_sent_ = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
                // The body is read once the interim reply is written: one write at a time.
                asio::async_write(stream_, asio::buffer(*continue_sent_),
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

    void continue_body() {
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

    void dispatch() {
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
            std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
            request.fields.emplace_back(std::move(name), std::string(field.value()));
        }
        request.body = std::move(message.body());
        request.client_address = client_text_;

        const http_route *route = nullptr;
        std::string allowed;
        for (const http_route &r : state_->config.routes) {
            if (r.path == request.path) {
                allowed += (allowed.empty() ? "" : ", ") + r.method;
                if (r.method == request.method) {
                    route = &r;
                }
            }
        }
        phase_ = phase_handling;
        disarm();
        // No operation of this connection is pending while its route works: this keeps its
        // io_context running (at a stop too) until the answer comes.
        awaiting_route_ =
            asio::prefer(stream_.get_executor(), asio::execution::outstanding_work.tracked);
        const http_route &unrouted = state_->config.unrouted;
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
        state_->pool.post([self = shared_from_this(), route, request = std::move(request)] {
            self->run_on_pool(*route, request);
        });
    }

    reply_callback make_reply();
    void run_on_pool(const http_route &route, const http_request &request);

    void refuse(request_refusal refusal, unsigned status = 0) {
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
        parser_.reset();
        in_.clear();
        started_ = clock_type::now();
        write_reply(status != 0 ? status : refusal_status(refusal), {}, "", true);
    }

    // One write: the head and the body together.
    void write_reply(unsigned status,
                     const std::vector<std::pair<std::string, std::string>> &fields,
                     std::string body, bool closing) {
        closing_ = closing;
        out_ = reply_head(status, fields, static_cast<long long>(body.size()), false, closing);
        out_.append(body);
        phase_ = phase_writing;
        arm(clock_type::now() + state_->config.limits.request, false);
        asio::async_write(
            stream_, asio::buffer(out_),
            [self = shared_from_this()](const error_code &ec, size_t) { self->after_reply(ec); });
    }

    void write_piece(std::string bytes, bool last, std::shared_ptr<write_waiter> waiter) {
        if (phase_ != phase_handling && phase_ != phase_writing) {
            waiter->finish(false);
            return;
        }
        phase_ = phase_writing;
        out_ = std::move(bytes);
        arm(clock_type::now() + state_->config.limits.request, false);
        asio::async_write(stream_, asio::buffer(out_),
                          [self = shared_from_this(), last, waiter](const error_code &ec, size_t) {
                              waiter->finish(!ec);
                              if (ec || last) {
                                  self->after_reply(ec);
                              } else {
                                  self->disarm();
                              }
                          });
    }

    void after_reply(const error_code &ec) {
        awaiting_route_ = asio::any_io_executor();
        if (phase_ == phase_closed) {
            return;
        }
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
        if (closing_ || stopping_) {
            linger();
            return;
        }
        phase_ = phase_idle;
        next_request();
    }

    // Ends the connection after its last reply: the TLS close, then no more sending, then
    // what the client still sends is read and dropped until it closes (within linger_time and
    // linger_bytes), so the reply is not lost to a reset.
    void linger() {
        phase_ = phase_lingering;
        in_.clear();
        in_.shrink_to_fit();
        arm(clock_type::now() + linger_time, false);
        stream_.async_shutdown([self = shared_from_this()](const error_code &) {
            if (self->phase_ == phase_closed) {
                return;
            }
            error_code ignored;
            self->stream_.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
            self->drain();
        });
    }
    void drain() {
        if (drained_ >= linger_bytes) {
            close_now();
            return;
        }
        stream_.next_layer().async_read_some(
            asio::buffer(discard_), [self = shared_from_this()](const error_code &ec, size_t n) {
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

    std::shared_ptr<listener_state> state_;
    asio::ssl::stream<tcp::socket> stream_;
    asio::steady_timer timer_;
    clock_type::time_point deadline_{};
    bool deadline_counted_ = false;
    phase phase_ = phase_handshake;
    ip_address client_;
    std::string client_text_;
    std::string network_;
    bool admitted_ = false;
    bool stopping_ = false;
    bool closing_ = false;
    unsigned served_ = 0;
    unsigned version_ = 11;
    std::string in_;  // read and not yet used; at most a head, a body and one read beyond
    std::string out_; // the reply or piece being written
    std::shared_ptr<std::string> continue_sent_;
    asio::any_io_executor awaiting_route_; // tracks work while a route has the request
    std::optional<http::request_parser<http::string_body>> parser_;
    clock_type::time_point started_{};
    std::array<char, 4096> discard_{};
    size_t drained_ = 0;
};

// The state behind one reply callback: answers once; a callback dropped unused answers 503.
struct reply_state {
    explicit reply_state(std::shared_ptr<connection> c) : target(std::move(c)) {}
    std::shared_ptr<connection> target;
    std::mutex lock;

    void answer(http_response response) {
        std::shared_ptr<connection> c;
        {
            const std::lock_guard<std::mutex> hold(lock);
            c = std::move(target);
        }
        if (c) {
            c->post_reply(std::move(response));
        }
    }
    ~reply_state() {
        if (target) {
            http_response unanswered;
            unanswered.status = 503;
            target->post_reply(std::move(unanswered));
        }
    }
};

reply_callback connection::make_reply() {
    auto state = std::make_shared<reply_state>(shared_from_this());
    return [state](http_response response) { state->answer(std::move(response)); };
}

// The reply of an answer_on_pool route; see response_stream.
class pooled_stream final : public response_stream {
  public:
    explicit pooled_stream(std::shared_ptr<connection> c) : c_(std::move(c)) {}
    ~pooled_stream() override {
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
        return c_->write_blocking(chunked_ ? "0\r\n\r\n" : "", true);
    }

  private:
    enum { nothing_sent, begun, finished } state_ = nothing_sent;
    bool chunked_ = true;
    std::shared_ptr<connection> c_;
};

void connection::run_on_pool(const http_route &route, const http_request &request) {
    pooled_stream reply(shared_from_this());
    try {
        route.answer_on_pool(request, reply);
    } catch (const std::exception &e) {
        state_->log(std::string("a route failed: ") + e.what());
    } catch (...) {
        state_->log("a route failed");
    }
}

} // namespace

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

void listener_state::closed(connection *c) {
    const std::lock_guard<std::mutex> hold(lock);
    open.erase(c);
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
