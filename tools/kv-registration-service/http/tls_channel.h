// TLS over a connection's own socket (the listener's connections, http_connection.h): OpenSSL
// reads and writes the descriptor itself (made non-blocking) and the socket's readiness
// drives it, so a session keeps no buffers beside OpenSSL's own, which
// SSL_MODE_RELEASE_BUFFERS frees while nothing is under way (an idle kept-alive connection
// then holds little more than its keys). One operation at a time; every completion runs from
// the executor, never inside the call that started it. Internal to kv_http.
#ifndef KV_TOOLS_TLS_CHANNEL_H
#define KV_TOOLS_TLS_CHANNEL_H

#include <utility> // first: Boost.Asio's awaitable.hpp takes std::exchange from it

#include <boost/asio.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>

// Bytes asked of the socket at a time: a head of 8 KiB, or a form, in one read.
constexpr size_t read_chunk_bytes = 16384;

class tls_channel {
  public:
    using tcp = boost::asio::ip::tcp;
    using error_code = boost::system::error_code;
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
        boost::asio::post(socket_.get_executor(), [done = std::move(done), ec, n] { done(ec, n); });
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
               why == SSL_ERROR_ZERO_RETURN ? error_code(boost::asio::error::eof)
                                            : error_code(boost::asio::error::connection_aborted),
               0);
    }

    tcp::socket &socket_;
    SSL *ssl_;
};

#endif
