// An HTTPS listener: its own acceptor, TLS context, limits and routes, served on an
// io_context that the caller runs on threads of its choosing. Each accepted connection is one
// record (http_connection.h, a file for each stage) owning its socket, client address and
// network, deadline and byte budget, and from its first byte on its TLS session; every limit
// is checked before memory is spent on what it bounds. Which connections are held when the
// service is full is the admission table's choice (admission_table.h). The service runs one
// listener for the registration routes; another program part can construct one more, with
// its own port, limits and routes, without changes here.
//
// A route answers in one of two ways:
//   - answer_async: called on an I/O thread, it must not block; it answers through the reply
//     callback, from any thread, once (a callback dropped unused answers 503);
//   - answer_on_pool: called on a worker thread of the listener's own, it may block (on a
//     database, say) and may stream its body in pieces, each write waiting for the client to
//     take it, so a slow client holds back the handler, never the service's memory.
#ifndef KV_TOOLS_HTTP_LISTENER_H
#define KV_TOOLS_HTTP_LISTENER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admission_table.h"
#include "client_networks.h"
#include "http_message.h"
#include "request_checks.h"
#include "tls_profile.h"

namespace boost::asio {
class io_context;
}

// What the transport counts, for the log and for export: refusals by reason, TLS handshake
// failures, open connections and the time requests took (read whole to reply written).
struct transport_events {
    std::atomic<uint64_t> refused_too_large{0};    // 413, 431
    std::atomic<uint64_t> refused_encoded{0};      // 411, 415
    std::atomic<uint64_t> refused_framing{0};      // 400 and the like
    std::atomic<uint64_t> refused_over_total{0};   // no room left (admission_table.h)
    std::atomic<uint64_t> refused_over_network{0}; // the client's network at its cap
    std::atomic<uint64_t> refused_stopping{0};     // closed unread while the listener stops
    std::atomic<uint64_t> evicted{0};              // closed to make room for a newcomer
    std::atomic<uint64_t> refused_deadline{0};     // first byte, handshake or request not in time
    std::atomic<uint64_t> tls_handshake_failures{0};
    std::atomic<int64_t> open_connections{0};
    std::atomic<uint64_t> requests{0};             // answered by a route or refused by the routing
    std::atomic<uint64_t> request_microseconds{0}; // their durations added up
};

// A route's answer, callable once from any thread (see the header comment).
using reply_callback = std::function<void(http_response)>;

// The reply of a route that runs on the worker pool. Every call blocks until the socket has
// taken the bytes, and returns false once the client is gone (the handler should give up).
// Either respond once, or begin, write any number of pieces and finish. A handler that
// returns having sent nothing answers 500; one that began and did not finish has its
// connection closed, so that the client sees a cut-off body, never a complete-looking one.
class response_stream {
  public:
    virtual ~response_stream() = default;
    virtual bool respond(http_response response) = 0;
    // A streamed reply: chunked for HTTP/1.1 clients, and for HTTP/1.0 ones a body that the
    // closing of the connection ends.
    virtual bool begin(unsigned status,
                       std::vector<std::pair<std::string, std::string>> fields) = 0;
    virtual bool write(std::string_view piece) = 0;
    virtual bool finish() = 0;
};

struct http_route {
    std::string method; // "GET", "POST", ...
    std::string path;   // matched exactly against the target's path
    std::function<void(http_request request, reply_callback reply)> answer_async;
    std::function<void(const http_request &request, response_stream &reply)> answer_on_pool;
};

struct listener_limits {
    head_limits head; // sizes, field count, which encodings are taken
    // A connection that sends nothing by then is closed; it is also the bound toward which
    // the handshake and request deadlines shrink as the service fills (above 3/4 of its total).
    std::chrono::seconds first_byte{3};
    std::chrono::seconds handshake{5};       // from the accept
    std::chrono::seconds request{10};        // each request, from its first byte (the first one
                                             // from the end of the handshake); also each write
    std::chrono::seconds keep_alive_idle{2}; // the wait for a kept-alive connection's next request
    unsigned keep_alive_requests = 20;
    std::chrono::seconds stop_grace{5};
    cap_limits caps;
    std::vector<ip_network> trusted_proxies; // send a PROXY header first, naming the client
    unsigned pool_threads = 4;               // workers for answer_on_pool routes
};

struct listener_config {
    std::string address = "127.0.0.1";
    uint16_t port = 0; // 0: a free port
    std::vector<certificate_files> certificates;
    listener_limits limits;
    std::vector<http_route> routes;
    // Answers a request whose method and path no route has (its own method and path are not
    // read); with neither answer set, the listener answers 404, or 405 with Allow.
    http_route unrouted;
    // The io_contexts that connections are spread over, each run by exactly one thread (no
    // handoffs between threads within a connection); empty: the listener's own io_context,
    // with a strand for each connection, on as many threads as its caller likes.
    std::vector<boost::asio::io_context *> connection_contexts;
    // Where the listener's own lines go (a network at its cap, refusals and evictions at the
    // total); null: standard error.
    std::function<void(const std::string &line)> log;
};

struct listener_state;

class http_listener {
  public:
    // Sets up TLS and binds; null with the reason in *error. Nothing is accepted before start.
    static std::unique_ptr<http_listener> open(boost::asio::io_context &io, listener_config config,
                                               std::string *error);
    ~http_listener();
    http_listener(const http_listener &) = delete;
    http_listener &operator=(const http_listener &) = delete;

    uint16_t port() const;
    void start();
    // From any thread: stops accepting, closes idle connections at once and every other one
    // after its reply or at the grace's end. The io_context runs out of work once all are
    // closed.
    void stop();
    const transport_events &events() const;

  private:
    explicit http_listener(std::shared_ptr<listener_state> state);
    std::shared_ptr<listener_state> state_;
};

#endif
