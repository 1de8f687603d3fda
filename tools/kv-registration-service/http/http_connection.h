// The listener's connections, split by stage, each stage in a file of its own that owns its
// deadline (the one timer of a connection, armed by the stage it is in):
//   admission   (http_connection_admission.cpp): the first byte, the PROXY header of a trusted
//               balancer, the admission table's verdict;
//   handshake   (http_connection_handshake.cpp): the TLS session, from the first byte on;
//   reading     (http_connection_reading.cpp): our head checks, then Beast's parser, the route;
//   writing     (http_connection_writing.cpp): head and body in one write, the reply callback,
//               the pooled stream of answer_on_pool routes;
//   closing     (http_connection_closing.cpp): the stop, eviction, the TLS close and the
//               linger.
// The record itself (http_connection.cpp) holds what every stage shares: the socket, the
// client, the timer and the admission table's view of the connection. Internal to kv_http.
#ifndef KV_TOOLS_HTTP_CONNECTION_H
#define KV_TOOLS_HTTP_CONNECTION_H

#include <utility> // first: Boost.Asio's awaitable.hpp takes std::exchange from it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "admission_table.h"
#include "http_listener.h"
#include "tls_channel.h"

namespace listener_detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;
using error_code = boost::system::error_code;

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

} // namespace listener_detail

// Shared by the listener and its connections, so that a connection outliving the listener
// object (a reply still queued somewhere) finds its limits and counts.
struct listener_state : std::enable_shared_from_this<listener_state> {
    using connection = listener_detail::connection;
    using tcp = listener_detail::tcp;
    explicit listener_state(boost::asio::io_context &io, listener_config c)
        : io(io), config(std::move(c)), tls(boost::asio::ssl::context::tls_server),
          acceptor(boost::asio::make_strand(io)), admissions(config.limits.caps),
          grace_timer(acceptor.get_executor()) {}

    boost::asio::io_context &io;
    listener_config config;
    boost::asio::ssl::context tls;
    tcp::acceptor acceptor;
    // With connection contexts: one acceptor on each, all on the one listening socket (each a
    // descriptor of its own), so that a connection is taken by whichever thread is free first,
    // never queued behind a thread that is busy with a handshake while another waits idle.
    std::vector<std::unique_ptr<tcp::acceptor>> context_acceptors;
    uint16_t port = 0; // the one bound
    admission_table admissions;
    transport_events events;
    listener_detail::worker_pool pool;
    boost::asio::steady_timer grace_timer;
    std::atomic<bool> stopping{false};
    std::mutex lock; // guards open and by_admission
    std::map<connection *, std::weak_ptr<connection>> open;
    std::unordered_map<uint64_t, std::weak_ptr<connection>> by_admission;
    bool grace_armed = false;

    void log(const std::string &line) {
        if (config.log) {
            config.log(line);
        } else {
            fprintf(stderr, "%s\n", line.c_str());
        }
    }
    // Accepts on `on`: one of context_acceptors, each connection on its context; or acceptor,
    // each connection on a strand of its own.
    void accept(tcp::acceptor &on);
    void close_acceptors();
    void admitted(uint64_t id, const std::shared_ptr<connection> &c);
    // Closes the connection that admission gave up for a newcomer.
    void evict(uint64_t id);
    void closed(connection *c, uint64_t admission_id);
};

namespace listener_detail {

// What a stage waits for, each with its own deadline; one at a time per connection.
enum class stage_wait {
    first_byte,   // admission: anything at all from the client (from the accept)
    handshake,    // handshake: the TLS session (from the accept, shrunk as the service fills)
    request,      // reading: a request whole (from its first byte, shrunk likewise)
    next_request, // reading: a kept-alive connection's next first byte
    reply_taken,  // writing: the client taking a reply or a piece of one
    linger,       // closing: the client's close after the last reply
};
// Whether running out counts as a refusal (kv_requests_refused_total{reason="deadline"}):
// the client did not send in time. A kept-alive connection that sends nothing more, a client
// that does not read, and the linger's end are ordinary closes.
constexpr bool refused_when_late(stage_wait wait) {
    return wait == stage_wait::first_byte || wait == stage_wait::handshake ||
           wait == stage_wait::request;
}

// The head of a reply, up to and including the blank line. length < 0: no Content-Length
// (a chunked body, or one that the close ends).
std::string reply_head(unsigned status,
                       const std::vector<std::pair<std::string, std::string>> &fields,
                       long long length, bool chunked, bool closing);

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
    connection(std::shared_ptr<listener_state> state, tcp::socket socket);
    ~connection();
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;

    // Admission: from the accept, on the connection's executor.
    void start();
    // Closing. Stopping: see http_listener::stop. A connection whose request may have begun
    // to arrive (a handshake under way, whose client may send its request with its Finished;
    // a kept-alive one with bytes waiting) is read and answered within the grace.
    void stop();
    void close_now();
    // Given up for a newcomer (admission_table.h). A request that a route took meanwhile is
    // answered first, and the connection closed after it.
    void evict();

    // Writing, from the reply callback, on any thread.
    void post_reply(http_response response);
    // Writing, from a worker: writes bytes and waits until the socket took them.
    bool write_blocking(std::string bytes, bool last, bool close_after = false);
    void abort_from_worker();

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

    // The record (http_connection.cpp).
    static ip_address to_ip(const asio::ip::address &address);
    bool peer_closed();                                              // readable, but closed
    bool request_bytes_waiting();                                    // in OpenSSL or the socket
    clock_type::duration pressed(std::chrono::seconds normal) const; // shrunk as it fills
    connection_stage stage() const; // where eviction sees this connection
    void made_progress();
    // Arms the one timer for wait: the connection is closed at deadline (see stage_wait).
    void wait_until(stage_wait wait, clock_type::time_point deadline);
    void disarm();
    void on_deadline();

    // Admission (http_connection_admission.cpp).
    void read_proxy_header();
    void on_proxy_fixed(const error_code &ec);
    void on_proxy_whole(const error_code &ec);
    bool admit(bool balancer_own); // false when refused (and closed)

    // Handshake (http_connection_handshake.cpp).
    void begin_tls();
    void on_handshake(const error_code &ec);

    // Reading (http_connection_reading.cpp).
    clock_type::time_point request_deadline() const; // within the grace once stopping
    void read_more();
    void on_read(const error_code &ec, size_t n);
    void next_request();
    void continue_body();
    void dispatch();
    void refuse(request_refusal refusal, unsigned status = 0);

    // Writing (http_connection_writing.cpp).
    void send_reply(http_response response);
    void write_reply(unsigned status,
                     const std::vector<std::pair<std::string, std::string>> &fields,
                     std::string body, bool closing);
    void write_piece(std::string bytes, bool last, std::shared_ptr<write_waiter> waiter);
    void after_reply(const error_code &ec);
    reply_callback make_reply();
    void run_on_pool(const http_route &route, const http_request &request);

    // Closing (http_connection_closing.cpp).
    void linger();
    void drain();

    std::shared_ptr<listener_state> state_;
    tcp::socket socket_;
    std::unique_ptr<tls_channel> tls_; // from the first byte on
    asio::steady_timer timer_;
    clock_type::time_point accepted_{};
    clock_type::time_point deadline_{};
    stage_wait waiting_ = stage_wait::first_byte;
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

} // namespace listener_detail

#endif
