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

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <unordered_map>

#include "admission_table.h"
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
          acceptor(asio::make_strand(io)), admissions(config.limits.caps),
          grace_timer(acceptor.get_executor()) {}

    asio::io_context &io;
    listener_config config;
    asio::ssl::context tls;
    tcp::acceptor acceptor;
    admission_table admissions;
    transport_events events;
    worker_pool pool;
    asio::steady_timer grace_timer;
    std::atomic<bool> stopping{false};
    std::mutex lock; // guards open and by_admission
    std::map<connection *, std::weak_ptr<connection>> open;
    std::unordered_map<uint64_t, std::weak_ptr<connection>> by_admission;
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
    void admitted(uint64_t id, const std::shared_ptr<connection> &c);
    // Closes the connection that admission gave up for a newcomer.
    void evict(uint64_t id);
    void closed(connection *c, uint64_t admission_id);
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

// TLS over the connection's own socket: OpenSSL reads and writes the descriptor itself (made
// non-blocking) and the socket's readiness drives it, so a session keeps no buffers beside
// OpenSSL's own, which SSL_MODE_RELEASE_BUFFERS frees while nothing is under way (an idle
// kept-alive connection then holds little more than its keys). One operation at a time;
// every completion runs from the executor, never inside the call that started it.
class tls_channel {
  public:
    using handler = std::function<void(const error_code &, size_t)>;

    tls_channel(tcp::socket &socket, SSL_CTX *ctx) : socket_(socket), ssl_(SSL_new(ctx)) {
        error_code ec;
        socket_.native_non_blocking(true, ec);
        if (ssl_ != nullptr && (ec || SSL_set_fd(ssl_, socket_.native_handle()) != 1)) {
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
    }
    ~tls_channel() {
        SSL_free(ssl_);
    }
    tls_channel(const tls_channel &) = delete;
    tls_channel &operator=(const tls_channel &) = delete;

    bool usable() const {
        return ssl_ != nullptr;
    }
    void handshake(handler done) {
        attempt([this] { return SSL_accept(ssl_); }, std::move(done));
    }
    // Reads what has come, at most max bytes, and appends it to *into (which must outlive
    // the call). Nothing is allocated while it waits: the bytes land in a buffer of the
    // thread's and are copied out at once.
    void read_append(std::string *into, size_t max, handler done) {
        attempt(
            [this, into, max] {
                thread_local std::array<char, read_chunk_bytes> scratch;
                const int n =
                    SSL_read(ssl_, scratch.data(), static_cast<int>(std::min(max, scratch.size())));
                if (n > 0) {
                    into->append(scratch.data(), static_cast<size_t>(n));
                }
                return n;
            },
            std::move(done));
    }
    // All of bytes, which must stay put until done runs.
    void write(const std::string *bytes, handler done) {
        write_from(bytes, 0, std::move(done));
    }
    // Whether OpenSSL holds bytes already read from the socket.
    bool has_pending() const {
        return SSL_has_pending(ssl_) == 1;
    }
    // Sends the close_notify; the peer's is not waited for (what it sends is drained).
    void shutdown(handler done) {
        attempt(
            [this] {
                const int r = SSL_shutdown(ssl_);
                return r == 0 ? 1 : r;
            },
            std::move(done));
    }

  private:
    // OpenSSL writes a buffer whole unless partial writes are on (they are not here), but a
    // short count is carried on from all the same.
    void write_from(const std::string *bytes, size_t offset, handler done) {
        if (offset >= bytes->size()) {
            finish(std::move(done), {}, offset);
            return;
        }
        attempt(
            [this, bytes, offset] {
                return SSL_write(ssl_, bytes->data() + offset,
                                 static_cast<int>(bytes->size() - offset));
            },
            [this, bytes, offset, done = std::move(done)](const error_code &ec, size_t n) mutable {
                if (ec) {
                    done(ec, offset);
                } else {
                    write_from(bytes, offset + n, std::move(done));
                }
            });
    }
    void finish(handler done, const error_code &ec, size_t n) {
        asio::post(socket_.get_executor(), [done = std::move(done), ec, n] { done(ec, n); });
    }
    void attempt(std::function<int()> op, handler done) {
        ERR_clear_error();
        const int r = op();
        if (r > 0) {
            finish(std::move(done), {}, static_cast<size_t>(r));
            return;
        }
        const int why = SSL_get_error(ssl_, r);
        if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
            socket_.async_wait(
                why == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
                [this, op = std::move(op), done = std::move(done)](const error_code &ec) mutable {
                    if (ec) {
                        done(ec, 0);
                    } else {
                        attempt(std::move(op), std::move(done));
                    }
                });
            return;
        }
        ERR_clear_error();
        finish(std::move(done),
               why == SSL_ERROR_ZERO_RETURN ? error_code(asio::error::eof)
                                            : error_code(asio::error::connection_aborted),
               0);
    }

    tcp::socket &socket_;
    SSL *ssl_;
};

class connection : public std::enable_shared_from_this<connection> {
  public:
    connection(std::shared_ptr<listener_state> state, tcp::socket socket)
        : state_(std::move(state)), socket_(std::move(socket)), timer_(socket_.get_executor()) {
        ++state_->events.open_connections;
    }
    ~connection() {
        if (admission_id_ != 0) {
            state_->admissions.release(admission_id_);
        }
        --state_->events.open_connections;
        state_->closed(this, admission_id_);
    }

    void start() {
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
        arm(accepted_ + state_->config.limits.first_byte, true);
        socket_.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this()](const error_code &ec) {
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

    // Stopping: see http_listener::stop. A connection whose request may have begun to arrive
    // (a handshake under way, whose client may send its request with its Finished; a
    // kept-alive one with bytes waiting) is read and answered within the grace.
    void stop() {
        stopping_ = true;
        const bool may_hold_a_request =
            (phase_ == phase_handshake && tls_) ||
            (phase_ == phase_idle && (!in_.empty() || request_bytes_waiting()));
        if (phase_ == phase_reading || may_hold_a_request) {
            arm(std::min(deadline_, clock_type::now() + state_->config.limits.stop_grace), true);
        } else if (phase_ == phase_handshake || phase_ == phase_idle) {
            close_now();
        }
    }
    void close_now() {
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
    void evict() {
        if (stage() == stage_busy) {
            closing_ = true;
        } else {
            close_now();
        }
    }

    // From the reply callback, on any thread.
    void post_reply(http_response response) {
        asio::post(socket_.get_executor(),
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
        asio::post(socket_.get_executor(), [self = shared_from_this(), bytes = std::move(bytes),
                                            last, close_after, waiter]() mutable {
            self->closing_ = self->closing_ || close_after;
            self->write_piece(std::move(bytes), last, std::move(waiter));
        });
        waiter.reset();
        return done.get();
    }
    void abort_from_worker() {
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close_now(); });
    }
    asio::any_io_executor executor() {
        return socket_.get_executor();
    }
    bool closing() const {
        return closing_;
    }
    unsigned request_version() const {
        return version_;
    }

  private:
    enum phase {
        phase_handshake, // first byte, PROXY header, admission and TLS handshake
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

    // Whether the socket, readable, holds the client's close rather than its bytes.
    bool peer_closed() {
        char byte;
        const ssize_t n = recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    bool request_bytes_waiting() {
        error_code ec;
        return (tls_ && tls_->has_pending()) || (socket_.available(ec) > 0 && !ec);
    }

    // A phase's deadline, shrunk toward the first byte's as the service fills.
    clock_type::duration pressed(std::chrono::seconds normal) const {
        return shrunk_deadline(normal, state_->config.limits.first_byte,
                               state_->admissions.pressure());
    }

    // A request's deadline from its first byte; within the grace once stopping.
    clock_type::time_point request_deadline() const {
        const clock_type::time_point normal =
            clock_type::now() + pressed(state_->config.limits.request);
        return stopping_ ? std::min(normal, clock_type::now() + state_->config.limits.stop_grace)
                         : normal;
    }

    // Where eviction sees this connection (admission_table.h).
    connection_stage stage() const {
        if (phase_ == phase_handling || phase_ == phase_writing) {
            return stage_busy;
        }
        if (phase_ == phase_handshake || (served_ == 0 && !parser_)) {
            return stage_waiting;
        }
        return stage_between;
    }
    void made_progress() {
        if (admission_id_ != 0) {
            state_->admissions.progress(admission_id_, stage(), clock_type::now());
        }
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
        // Exactly the header's bytes: what follows is the TLS handshake.
        asio::async_read(socket_, asio::buffer(in_),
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
        asio::async_read(socket_, asio::buffer(in_.data() + fixed, whole - fixed),
                         [self = shared_from_this()](const error_code &ec, size_t) {
                             self->on_proxy_whole(ec);
                         });
    }
    void on_proxy_whole(const error_code &ec) {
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
    bool admit(bool balancer_own) {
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

    void begin_tls() {
        tls_ = std::make_unique<tls_channel>(socket_, state_->tls.native_handle());
        if (!tls_->usable()) {
            close_now();
            return;
        }
        made_progress();
        // The handshake's time counts from the accept.
        arm(accepted_ + pressed(state_->config.limits.handshake), true);
        tls_->handshake(
            [self = shared_from_this()](const error_code &ec, size_t) { self->on_handshake(ec); });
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
        arm(request_deadline(), true);
        next_request();
    }

    // Whatever the client has sent, appended to in_: a connection waiting for its bytes holds
    // no buffer for them.
    void read_more() {
        tls_->read_append(
            &in_, read_chunk_bytes,
            [self = shared_from_this()](const error_code &ec, size_t n) { self->on_read(ec, n); });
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
            arm(request_deadline(), true);
        }
        made_progress();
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
                if (stopping_ && !request_bytes_waiting()) {
                    close_now();
                    return;
                }
                std::string().swap(in_); // nothing kept between requests
                arm(clock_type::now() + state_->config.limits.keep_alive_idle, false);
                read_more();
                return;
            }
            phase_ = phase_reading; // a pipelined request
            arm(request_deadline(), true);
        }
        const size_t head_end = find_head_end(in_, limits.head_bytes);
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
        made_progress();
        disarm();
        // No operation of this connection is pending while its route works: this keeps its
        // io_context running (at a stop too) until the answer comes.
        awaiting_route_ =
            asio::prefer(socket_.get_executor(), asio::execution::outstanding_work.tracked);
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
        tls_->write(&out_, [self = shared_from_this()](const error_code &ec, size_t) {
            self->after_reply(ec);
        });
    }

    void write_piece(std::string bytes, bool last, std::shared_ptr<write_waiter> waiter) {
        if (phase_ != phase_handling && phase_ != phase_writing) {
            waiter->finish(false);
            return;
        }
        phase_ = phase_writing;
        out_ = std::move(bytes);
        arm(clock_type::now() + state_->config.limits.request, false);
        tls_->write(&out_, [self = shared_from_this(), last, waiter](const error_code &ec, size_t) {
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
        made_progress();
        next_request();
    }

    // Ends the connection after its last reply: the TLS close, then no more sending, then
    // what the client still sends is read and dropped until it closes (within linger_time and
    // linger_bytes), so the reply is not lost to a reset.
    void linger() {
        phase_ = phase_lingering;
        std::string().swap(in_);
        arm(clock_type::now() + linger_time, false);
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
    void drain() {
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

    std::shared_ptr<listener_state> state_;
    tcp::socket socket_;
    std::unique_ptr<tls_channel> tls_; // from the first byte on
    asio::steady_timer timer_;
    clock_type::time_point accepted_{};
    clock_type::time_point deadline_{};
    bool deadline_counted_ = false;
    phase phase_ = phase_handshake;
    ip_address client_;
    std::string client_text_;
    bool balancer_ = false;     // the peer is a trusted balancer (a PROXY header comes first)
    uint64_t admission_id_ = 0; // 0 until admitted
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
    std::unique_ptr<std::array<char, 4096>> discard_; // while lingering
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
