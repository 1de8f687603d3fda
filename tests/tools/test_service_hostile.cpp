// The registration service against hostile and odd clients, through real TLS sockets on
// loopback: each request of the table gets the answer it must get, the service's memory stays
// bounded while it is attacked, and the connection caps, exempt networks, PROXY headers and
// the TLS profile hold. Clients are told apart by distinct /24s (127.0.N.1).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "registration_form.h"
#include "service_database.h"
#include "service_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using load::memory_bound_kib;
using load::memory_is_measured;
using load::status_kib;

// A TCP connection from a loopback address of our choosing, optionally under TLS.
struct raw_client {
    int fd = -1;
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;

    ~raw_client() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        if (fd >= 0) {
            close(fd);
        }
    }
    bool connect_from(const char *source, int port) {
        fd = load::connect_from(source, port);
        return fd >= 0;
    }
    bool send_plain(const std::string &bytes) {
        return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // The TLS handshake; configure may restrict versions or suites of the client.
    bool handshake(void (*configure)(SSL_CTX *) = nullptr) {
        ctx = SSL_CTX_new(TLS_client_method());
        if (configure != nullptr) {
            configure(ctx);
        }
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return SSL_connect(ssl) == 1;
    }
    bool open(const char *source, int port) {
        return connect_from(source, port) && handshake();
    }
    // Writes all of bytes; false once the service has closed the connection.
    bool write(const std::string &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const int n =
                SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until count whole replies have come (each with its Content-Length) or the
    // connection ends (closed then says so) or 5 s pass; heads, when given, gets their heads.
    std::vector<std::pair<int, std::string>> replies(size_t count, bool *closed = nullptr,
                                                     std::vector<std::string> *heads = nullptr) {
        std::vector<std::pair<int, std::string>> got;
        std::string in;
        bool ended = false;
        while (got.size() < count && !ended) {
            size_t start = 0;
            for (;;) {
                const size_t head_end = in.find("\r\n\r\n", start);
                if (head_end == std::string::npos) {
                    break;
                }
                const std::string head = in.substr(start, head_end - start);
                const size_t length_at = head.find("content-length: ");
                const size_t length =
                    length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16));
                if (in.size() < head_end + 4 + length) {
                    break;
                }
                if (head.rfind("HTTP/1.1 100 ", 0) != 0) {
                    got.emplace_back(std::stoi(head.substr(9, 3)), in.substr(head_end + 4, length));
                    if (heads != nullptr) {
                        heads->push_back(head);
                    }
                }
                start = head_end + 4 + length;
            }
            in.erase(0, start);
            if (got.size() >= count) {
                break;
            }
            char buffer[16384];
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) {
                ended = true;
            } else {
                in.append(buffer, static_cast<size_t>(n));
            }
        }
        if (closed != nullptr) {
            char byte;
            *closed = ended || SSL_read(ssl, &byte, 1) <= 0;
        }
        return got;
    }
};

std::string post_head(const std::string &target, const std::string &fields) {
    return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\n" + fields + "\r\n";
}

std::string form() {
    return fixture::form_body(load::values(), "ops@keller-werkzeuge.de");
}

std::string with_length(const std::string &body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n";
}

// Fields to push a head past its limits.
std::string fields(int n, size_t value_bytes = 1) {
    std::string f;
    for (int i = 0; i < n; ++i) {
        f += "x-" + std::to_string(i) + ": " + std::string(value_bytes, 'v') + "\r\n";
    }
    return f;
}

using HostileClients = load::service_test;

TEST_F(HostileClients, EachRequestGetsItsAnswer) {
    struct row {
        std::string bytes;
        std::vector<int> statuses; // the replies, in order
        bool closes;               // the service closes the connection after them
        const char *why;
    };
    const std::string body = form();
    const std::string good = post_head("/dr.php", with_length(body)) + body;
    const std::string health = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";
    std::string head_at_limit = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const size_t pad = 8192 - head_at_limit.size() - 5; // "x: " and CR LF
    head_at_limit.insert(head_at_limit.size() - 2, "x: " + std::string(pad, 'a') + "\r\n");
    std::string head_over = head_at_limit;
    head_over.insert(30, "a");
    const row rows[] = {
        {good, {200}, false, "a valid form"},
        {post_head("/dr.php?x", with_length(body)) + body, {200}, false, "a query is ignored"},
        {"POST https://localhost/dr.php HTTP/1.1\r\nHost: localhost\r\n" + with_length(body) +
             "\r\n" + body,
         {200},
         false,
         "an absolute-form target"},
        {good + health, {200, 200}, false, "a pipelined pair: both answered, in order"},
        {"GET /healthz HTTP/1.0\r\n\r\n", {200}, true, "HTTP/1.0: answered, then closed"},
        {"PUT /dr.php HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", {405}, false, "PUT"},
        {"GET /dr.php HTTP/1.1\r\nHost: x\r\n\r\n", {405}, false, "GET of the form"},
        {"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
         {405},
         false,
         "POST of the health check"},
        {"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", {404}, false, "another path"},
        {post_head("/dr.php", "Content-Length: 4\r\nContent-Length: 4\r\n") + "abcd",
         {400},
         true,
         "two equal Content-Lengths"},
        {post_head("/dr.php", "Content-Length: 4, 4\r\n") + "abcd", {400}, true, "a list"},
        {post_head("/dr.php", "Content-Length: +4\r\n") + "abcd", {400}, true, "+N"},
        {post_head("/dr.php", "Content-Length: 4abc\r\n") + "abcd", {400}, true, "Nabc"},
        {post_head("/dr.php", "Transfer-Encoding: chunked\r\n") + "4\r\nabcd\r\n0\r\n\r\n",
         {411},
         true,
         "chunked framing"},
        {post_head("/dr.php", "Transfer-Encoding: xchunked\r\nContent-Length: 4\r\n") + "abcd",
         {411},
         true,
         "xchunked with a length"},
        {post_head("/dr.php", "X-A: 1\r\n folded\r\n" + with_length(body)) + body,
         {400},
         true,
         "a folded line"},
        {post_head("/dr.php", "no colon\r\n" + with_length(body)) + body,
         {400},
         true,
         "a line without a colon"},
        {post_head("/dr.php", std::string("X-A: a\0b\r\n", 10) + with_length(body)) + body,
         {400},
         true,
         "NUL in a value"},
        {post_head("/dr.php", "X-A: a\rb\r\n" + with_length(body)) + body,
         {400},
         true,
         "a bare CR"},
        {post_head("/dr.php", fields(62) + with_length(body)) + body,
         {200},
         false,
         "64 fields with Host and Content-Length"},
        {post_head("/dr.php", fields(63) + with_length(body)) + body, {431}, true, "65 fields"},
        {head_at_limit, {200}, false, "a head of 8 KiB"},
        {head_over, {431}, true, "a head of 8 KiB + 1"},
        {post_head("/dr.php", "Content-Length: 4096\r\n") + std::string(4096, 'a'),
         {200},
         false,
         "a body of 4096 bytes (judged malformed)"},
        {post_head("/dr.php", "Content-Length: 4097\r\n") + std::string(4097, 'a'),
         {413},
         true,
         "a body of 4097 bytes"},
        {post_head("/dr.php", "Content-Encoding: gzip\r\n" + with_length(body)) + body,
         {415},
         true,
         "gzip"},
        {post_head("/dr.php", "Expect: 100-continue\r\n" + with_length(body)),
         {200},
         false,
         "Expect: 100-continue (the body follows the interim reply; see below)"},
        {"GET /healthz HTTP/2.0\r\nHost: x\r\n\r\n",
         {400},
         true,
         "an HTTP version we do not speak"},
        {"GET /healthz HTTP/1.1\r\n\r\n", {400}, true, "HTTP/1.1 without a Host"},
        {"GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {400}, true, "two Hosts"},
        {"GET /healthz HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n",
         {400},
         true,
         "two Hosts in HTTP/1.0 too"},
        {"GET /healthz HTTP/1.0\r\nHost: a\r\n\r\n", {200}, true, "HTTP/1.0 with a Host"},
        // Without CR the head never ends as it must: refused at once, not at the deadline
        // (replies waits 5 s, the request deadline is 10 s).
        {"GET /healthz HTTP/1.1\nHost: x\n\n", {400}, true, "bare LF line ends"},
        {"GET /healthz HTTP/1.1\r\nHost: x\n", {400}, true, "a bare LF, the head unfinished"},
    };
    for (const row &r : rows) {
        raw_client c;
        ASSERT_TRUE(c.open("127.0.0.1", service->s.port)) << r.why;
        ASSERT_TRUE(c.write(r.bytes)) << r.why;
        bool closed = false;
        std::vector<std::pair<int, std::string>> got;
        if (r.bytes.find("100-continue") != std::string::npos) {
            char interim[64];
            const int n = SSL_read(c.ssl, interim, sizeof interim);
            ASSERT_GT(n, 0) << r.why;
            EXPECT_EQ(std::string(interim, static_cast<size_t>(n)),
                      "HTTP/1.1 100 Continue\r\n\r\n");
            ASSERT_TRUE(c.write(body));
        }
        got = c.replies(r.statuses.size(), r.closes ? &closed : nullptr);
        std::vector<int> statuses;
        for (const auto &reply : got) {
            statuses.push_back(reply.first);
        }
        EXPECT_EQ(statuses, r.statuses) << r.why;
        if (r.closes) {
            EXPECT_TRUE(closed) << r.why << ": the connection must be closed";
        }
        if (!r.statuses.empty() && r.statuses[0] == 200 && r.bytes.rfind("POST", 0) == 0 &&
            r.bytes.find(body) != std::string::npos) {
            EXPECT_EQ(got[0].second, verdict_text(KV_VERDICT_ACCEPTED)) << r.why;
        }
    }
    // The 405s name what the path takes.
    raw_client c;
    ASSERT_TRUE(c.open("127.0.0.1", service->s.port));
    ASSERT_TRUE(c.write("DELETE /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    char buffer[4096];
    const int n = SSL_read(c.ssl, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buffer, static_cast<size_t>(n)).find("\r\nallow: GET\r\n"),
              std::string::npos);
}

// The three attacks that took a gigabyte and more: a compressed body, a chunked body without
// end, and an endless run of header lines. Each is refused as soon as its head says what it
// is, and the connection is cut off after at most a little more, however much the client
// still sends.
TEST_F(HostileClients, MemoryAttacksAreRefusedBeforeMemoryIsSpent) {
    struct attack {
        std::string head;
        std::string more; // sent again and again after the head
        int status;
        const char *why;
    };
    const attack attacks[] = {
        {post_head("/dr.php", "Content-Encoding: br\r\nContent-Length: 841\r\n"),
         std::string(841, '\x8b'), 415, "a compressed body"},
        {post_head("/dr.php", "Transfer-Encoding: chunked\r\n"),
         "10000\r\n" + std::string(0x10000, 'a') + "\r\n", 411, "200 MB of chunks"},
        {"POST /dr.php HTTP/1.1\r\nHost: localhost\r\n", std::string(65536 / 6 * 6, 'a'), 431,
         "73 MB of header lines"},
    };
    for (const attack &a : attacks) {
        std::string more = a.more;
        if (a.status == 431) {
            more.clear();
            while (more.size() < 65536) {
                more += "a: b\r\n";
            }
        }
        raw_client c;
        ASSERT_TRUE(c.open("127.0.0.1", service->s.port)) << a.why;
        ASSERT_TRUE(c.write(a.head + more)) << a.why;
        const auto got = c.replies(1);
        ASSERT_EQ(got.size(), 1u) << a.why;
        EXPECT_EQ(got[0].first, a.status) << a.why;
        // Go on sending: the service must cut the connection off long before 200 MB.
        size_t sent = 0;
        while (sent < (size_t{200} << 20) && c.write(more)) {
            sent += more.size();
        }
        EXPECT_LT(sent, size_t{8} << 20) << a.why << ": the service kept reading";
    }
    // Four at once, as in the attack that reached 3.7 GB.
    std::vector<std::thread> four;
    for (int i = 0; i < 4; ++i) {
        four.emplace_back([this] {
            raw_client c;
            if (c.open("127.0.0.1", service->s.port)) {
                c.write(post_head("/dr.php", "Content-Encoding: br\r\nContent-Length: 841\r\n") +
                        std::string(841, 'b'));
                c.replies(1);
            }
        });
    }
    for (std::thread &t : four) {
        t.join();
    }
    const long peak = status_kib(service->s.pid, "VmHWM");
    RecordProperty("service_peak_kib", static_cast<int>(peak));
    if (memory_is_measured) {
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, memory_bound_kib) << "peak resident memory " << peak << " KiB";
    }
    // Still serving.
    EXPECT_EQ(proc::post(service->s.url, load::ca_file, form()).body,
              verdict_text(KV_VERDICT_ACCEPTED));
    // The refusals were counted by their reason.
    const proc::result end = load::stop(service.get());
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_NE(end.err.find("refused: 1 too large, 6 encoded, 0 badly framed"), std::string::npos)
        << end.err;
}

TEST_F(HostileClients, KeptAliveConnectionServesTwentyRequestsThenCloses) {
    raw_client c;
    ASSERT_TRUE(c.open("127.0.0.1", service->s.port));
    const std::string health = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(c.write(health)) << "request " << i + 1;
        bool closed = false;
        const auto got = c.replies(1, i == 19 ? &closed : nullptr);
        ASSERT_EQ(got.size(), 1u) << "request " << i + 1;
        EXPECT_EQ(got[0].first, 200);
        if (i == 19) {
            EXPECT_TRUE(closed) << "closed after the 20th";
        }
    }
    // An idle kept-alive connection is closed after 2 s.
    raw_client idle;
    ASSERT_TRUE(idle.open("127.0.0.1", service->s.port));
    ASSERT_TRUE(idle.write(health));
    ASSERT_EQ(idle.replies(1).size(), 1u);
    const auto before = std::chrono::steady_clock::now();
    char byte;
    EXPECT_LE(SSL_read(idle.ssl, &byte, 1), 0);
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_GE(waited, 1500ms);
    EXPECT_LT(waited, 4500ms);
}

// Whether everything written on fd has reached the peer (its kernel acknowledged it), waiting
// up to a few seconds: a loaded machine may deliver loopback packets some time after the write.
bool delivered(int fd) {
    for (int i = 0; i < 500; ++i) {
        int unacknowledged = 0;
        if (ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) {
            return false;
        }
        if (unacknowledged == 0) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A stop answers every request that has reached the service: on kept-alive connections (the
// next request sent just before SIGTERM) and on new ones (a request sent with the client's
// Finished, the service's handshake perhaps not yet done).
TEST_F(HostileClients, StopAnswersEveryRequestAlreadySent) {
    constexpr int each = 60;
    const std::string health = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";
    std::vector<raw_client> kept(each);
    for (int i = 0; i < each; ++i) {
        const std::string source = "127.0." + std::to_string(20 + i / 30) + ".1";
        ASSERT_TRUE(kept[static_cast<size_t>(i)].open(source.c_str(), service->s.port));
        ASSERT_TRUE(kept[static_cast<size_t>(i)].write(health));
        ASSERT_EQ(kept[static_cast<size_t>(i)].replies(1).size(), 1u);
    }
    std::vector<raw_client> fresh(each);
    for (int i = 0; i < each; ++i) {
        const std::string source = "127.0." + std::to_string(30 + i / 30) + ".1";
        ASSERT_TRUE(fresh[static_cast<size_t>(i)].connect_from(source.c_str(), service->s.port));
    }
    for (raw_client &c : fresh) {
        ASSERT_TRUE(c.handshake());
        ASSERT_TRUE(c.write(health));
    }
    for (raw_client &c : kept) {
        ASSERT_TRUE(c.write(health));
    }
    for (std::vector<raw_client> *group : {&kept, &fresh}) {
        for (raw_client &c : *group) {
            ASSERT_TRUE(delivered(c.fd)); // sent, and arrived: not still on its way at the stop
        }
    }
    kill(service->s.pid, SIGTERM);
    int answered = 0;
    for (std::vector<raw_client> *group : {&kept, &fresh}) {
        for (raw_client &c : *group) {
            const auto got = c.replies(1);
            answered += got.size() == 1 && got[0].first == 200 ? 1 : 0;
        }
    }
    EXPECT_EQ(answered, 2 * each);
    // Waits for the exit of the stop already asked for: a second SIGTERM could land after the
    // service has put its handler away and end the process by the signal.
    const proc::result end = load::stop(service.get(), 0);
    EXPECT_EQ(end.exit_code, 0) << end.err;
}

// Opens count silent connections from source; false when one cannot be made.
bool open_silent(const char *source, int port, int count, std::vector<raw_client> *into) {
    for (int i = 0; i < count; ++i) {
        into->emplace_back();
        if (!into->back().connect_from(source, port)) {
            return false;
        }
    }
    return true;
}

int count_closed(std::vector<raw_client> &clients, size_t from = 0) {
    int closed = 0;
    for (size_t i = from; i < clients.size(); ++i) {
        closed += load::closed_by_service(clients[i].fd) ? 1 : 0;
    }
    return closed;
}

int log_count(const std::string &log, const std::string &text) {
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++n;
    }
    return n;
}

TEST(ServiceCaps, OneNetworkCannotLockOthersOut) {
    const fs::path dir = load::test_dir("kv-hostile");
    auto service = load::start(load::serving_args((dir / "r.sqlite").string()));
    ASSERT_GT(service->s.pid, 0);
    // 600 silent connections from 20 addresses of one /24, 30 each: the network holds its 32,
    // the rest are closed at once, and the total of 512 is never reached.
    std::vector<raw_client> silent;
    silent.reserve(600);
    for (int a = 1; a <= 20; ++a) {
        const std::string source = "127.0.9." + std::to_string(a);
        ASSERT_TRUE(open_silent(source.c_str(), service->s.port, 30, &silent)) << source;
    }
    // Closed as soon as they are accepted (a sanitizer build accepts more slowly).
    int closed = 0;
    for (int i = 0; i < 100 && closed < 600 - 32; ++i) {
        std::this_thread::sleep_for(100ms);
        closed = count_closed(silent);
    }
    EXPECT_EQ(closed, 600 - 32) << "connections over the network's cap";
    // An honest client from another network, while they are held: answered within 2 s.
    const proc::reply honest = proc::post(service->s.url, load::ca_file, form(), 2);
    EXPECT_EQ(honest.status, 200) << honest.error;
    EXPECT_EQ(honest.body, verdict_text(KV_VERDICT_ACCEPTED));
    EXPECT_TRUE(service->log_shows("network 127.0.9.0/24 reached its connection cap (32)"))
        << service->log_now();
    EXPECT_EQ(log_count(service->log_now(), "network 127.0.9.0/24 reached"), 1)
        << "logged at most once a minute";
    silent.clear();
    EXPECT_EQ(load::stop(service.get()).exit_code, 0);
    fs::remove_all(dir);
}

// A connection that sends nothing is closed at the first byte's deadline; one whose
// handshake begins in time is served.
TEST(ServiceCaps, SilentConnectionIsClosedAtTheFirstByteDeadline) {
    const fs::path dir = load::test_dir("kv-hostile");
    auto service =
        load::start(load::serving_args((dir / "r.sqlite").string(), {"--first-byte-timeout", "1"}));
    ASSERT_GT(service->s.pid, 0);
    raw_client silent;
    ASSERT_TRUE(silent.connect_from("127.0.14.1", service->s.port));
    raw_client late;
    ASSERT_TRUE(late.connect_from("127.0.14.2", service->s.port));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(late.handshake()) << "its first byte came in time";
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(load::closed_by_service(silent.fd)) << "nothing sent within 1 s";
    ASSERT_TRUE(late.write("GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const auto got = late.replies(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, 200);
    const proc::result end = load::stop(service.get());
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_NE(end.err.find(", 1 not in time;"), std::string::npos) << end.err;
    fs::remove_all(dir);
}

TEST(ServiceCaps, ExemptNetworkIsNotHeldToTheNetworkCap) {
    const fs::path dir = load::test_dir("kv-hostile");
    auto service = load::start(load::serving_args(
        (dir / "r.sqlite").string(), {"--max-per-network", "4", "--cap-exempt", "127.0.10.0/24"}));
    ASSERT_GT(service->s.pid, 0);
    std::vector<raw_client> clients;
    clients.reserve(20);
    ASSERT_TRUE(open_silent("127.0.10.1", service->s.port, 10, &clients));
    ASSERT_TRUE(open_silent("127.0.11.1", service->s.port, 10, &clients));
    std::this_thread::sleep_for(300ms);
    int exempt_closed = 0;
    for (size_t i = 0; i < 10; ++i) {
        exempt_closed += load::closed_by_service(clients[i].fd) ? 1 : 0;
    }
    EXPECT_EQ(exempt_closed, 0) << "the exempt network keeps all of its connections";
    EXPECT_EQ(count_closed(clients, 10), 6) << "another network keeps its 4";
    clients.clear();
    EXPECT_EQ(load::stop(service.get()).exit_code, 0);
    fs::remove_all(dir);
}

std::string proxy_header_from(const uint8_t source[4]) {
    std::string h("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16);
    h.append(reinterpret_cast<const char *>(source), 4);
    h.append("\x7f\x00\x00\x01\xd4\x31\x20\xfb", 8);
    return h;
}

TEST(ServiceProxyProtocol, ClientAddressOnlyFromATrustedBalancer) {
    signal(SIGPIPE, SIG_IGN);
    const fs::path dir = load::test_dir("kv-hostile");
    const std::string db = (dir / "r.sqlite").string();
    auto service = load::start(load::serving_args(db, {"--trusted-proxy", "127.0.12.0/24"}));
    ASSERT_GT(service->s.pid, 0);
    const uint8_t client[4] = {203, 0, 113, 7};
    const std::string body = form();
    const std::string request = post_head("/dr.php", with_length(body)) + body;

    raw_client trusted;
    ASSERT_TRUE(trusted.connect_from("127.0.12.1", service->s.port));
    ASSERT_TRUE(trusted.send_plain(proxy_header_from(client)));
    ASSERT_TRUE(trusted.handshake());
    ASSERT_TRUE(trusted.write(request));
    const auto got = trusted.replies(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, verdict_text(KV_VERDICT_ACCEPTED));
    const auto rows = sqlite_rows(db, "SELECT client_address FROM registrations");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "203.0.113.7") << "the client's address, as the balancer named it";
    EXPECT_TRUE(service->log_shows(" 203.0.113.7 verdict 1")) << service->log_now();

    // From an address that is not a trusted balancer the header is no TLS handshake.
    raw_client untrusted;
    ASSERT_TRUE(untrusted.connect_from("127.0.13.1", service->s.port));
    ASSERT_TRUE(untrusted.send_plain(proxy_header_from(client)));
    EXPECT_FALSE(untrusted.handshake());
    // And a trusted balancer must send the header: a bare handshake is refused.
    raw_client bare;
    ASSERT_TRUE(bare.connect_from("127.0.12.2", service->s.port));
    EXPECT_FALSE(bare.handshake());
    EXPECT_EQ(sqlite_rows(db, "SELECT client_address FROM registrations").size(), 1u);
    EXPECT_EQ(load::stop(service.get()).exit_code, 0);
    fs::remove_all(dir);
}

// One reply as post_all gives it.
struct answer {
    int status = 0;
    std::string head;
    std::string body;
};

// POSTs each body to /dr.php, pipelined on one connection from source (a balancer's, when
// proxied names the client in a PROXY header); the replies in order.
std::vector<answer> post_all(const char *source, int port, const std::vector<std::string> &bodies,
                             const uint8_t *proxied = nullptr) {
    raw_client c;
    std::string bytes;
    for (const std::string &body : bodies) {
        bytes += post_head("/dr.php", with_length(body)) + body;
    }
    std::vector<answer> answers;
    if (!c.connect_from(source, port) ||
        (proxied != nullptr && !c.send_plain(proxy_header_from(proxied))) || !c.handshake() ||
        !c.write(bytes)) {
        return answers;
    }
    std::vector<std::string> heads;
    const auto got = c.replies(bodies.size(), nullptr, &heads);
    for (size_t i = 0; i < got.size(); ++i) {
        answers.push_back({got[i].first, heads[i], got[i].second});
    }
    return answers;
}

std::vector<std::string> forms(const std::string &tag, int n) {
    std::vector<std::string> bodies;
    for (int i = 0; i < n; ++i) {
        bodies.push_back(fixture::form_body(load::values(), load::address(tag, 0, i)));
    }
    return bodies;
}

// A network past its bucket is answered 429 and nothing of it is stored; other networks, and
// an exempt one above the rate, store on. The malformed requests that spent the bucket and the
// refusals each give one full log line and one line with the count of the rest.
TEST(ServiceStoreRate, ANetworkStoresAtItsRateAndItsLinesAreCoalesced) {
    const fs::path dir = load::test_dir("kv-hostile");
    const std::string db = (dir / "r.sqlite").string();
    // A token a minute: none comes back while the test runs.
    auto service = load::start(
        load::serving_args(db, {"--store-rate", "1", "--store-burst", "6", "--cap-exempt",
                                "127.0.21.0/24", "--trusted-proxy", "127.0.24.0/24"}));
    ASSERT_GT(service->s.pid, 0);
    const int port = service->s.port;
    std::vector<std::string> bodies(6, "req=x&email=y&marketing=z&len_request=1&len_marketing=1");
    for (const std::string &form : forms("limited", 3)) {
        bodies.push_back(form);
    }
    const std::vector<answer> got = post_all("127.0.20.1", port, bodies);
    ASSERT_EQ(got.size(), bodies.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        if (i < 6) {
            EXPECT_EQ(got[i].status, 200);
            EXPECT_EQ(got[i].body, verdict_text(KV_VERDICT_MALFORMED)) << "stored, in the burst";
            continue;
        }
        EXPECT_EQ(got[i].status, 429) << got[i].head;
        const size_t at = got[i].head.find("\r\nretry-after: ");
        ASSERT_NE(at, std::string::npos) << got[i].head;
        const int retry = atoi(got[i].head.c_str() + at + 15);
        EXPECT_GE(retry, 1);
        EXPECT_LE(retry, 60);
        // The program reads a verdict from the first bytes of any reply: none here.
        ASSERT_FALSE(got[i].body.empty());
        EXPECT_NE(got[i].body[0], '1');
        EXPECT_NE(got[i].body[0], '-');
    }
    const std::vector<answer> same_network = post_all("127.0.20.2", port, forms("neighbour", 1));
    ASSERT_EQ(same_network.size(), 1u);
    EXPECT_EQ(same_network[0].status, 429) << "another address of the same /24";
    // Behind a balancer the network is the client's, as the PROXY header names it.
    const uint8_t limited_client[4] = {127, 0, 20, 9};
    const uint8_t other_client[4] = {127, 0, 25, 1};
    const std::vector<answer> proxied_limited =
        post_all("127.0.24.1", port, forms("proxied", 1), limited_client);
    ASSERT_EQ(proxied_limited.size(), 1u);
    EXPECT_EQ(proxied_limited[0].status, 429) << "the limited network through the balancer";
    const std::vector<answer> proxied_other =
        post_all("127.0.24.1", port, forms("proxied", 1), other_client);
    ASSERT_EQ(proxied_other.size(), 1u);
    EXPECT_EQ(proxied_other[0].status, 200) << "another network through the same balancer";
    // The exempt network goes past the rate; a fresh network is not held up.
    const std::vector<answer> exempt = post_all("127.0.21.1", port, forms("exempt", 10));
    ASSERT_EQ(exempt.size(), 10u);
    for (const answer &a : exempt) {
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, verdict_text(KV_VERDICT_ACCEPTED));
    }
    const std::vector<answer> fresh = post_all("127.0.22.1", port, forms("fresh", 1));
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].status, 200);
    EXPECT_EQ(fresh[0].body, verdict_text(KV_VERDICT_ACCEPTED));

    const proc::result end = load::stop(service.get());
    EXPECT_EQ(end.exit_code, 0);
    const auto rows = sqlite_rows(db, "SELECT client_address, verdict, count(*) FROM registrations"
                                      " GROUP BY client_address, verdict ORDER BY client_address");
    const std::vector<std::vector<std::string>> wanted = {{"127.0.20.1", "-1", "6"},
                                                          {"127.0.21.1", "1", "10"},
                                                          {"127.0.22.1", "1", "1"},
                                                          {"127.0.25.1", "1", "1"}};
    EXPECT_EQ(rows, wanted) << "every row of the burst, none past it";
    // One full line of each kind for the limited network, and the count of the rest at the stop.
    EXPECT_EQ(log_count(end.err, "127.0.20.1 verdict -1"), 1) << end.err;
    EXPECT_EQ(log_count(end.err, "network 127.0.20.0/24: 5 more requests with verdict -1"), 1)
        << end.err;
    EXPECT_EQ(log_count(end.err, "refused 429: network 127.0.20.0/24 is over its store rate"), 1)
        << end.err;
    EXPECT_EQ(log_count(end.err,
                        "network 127.0.20.0/24: 4 more requests refused 429 over the store rate"),
              1)
        << end.err;
    EXPECT_EQ(log_count(end.err, "127.0.21.1 verdict 1"), 10) << "accepted requests: each logged";
    fs::remove_all(dir);
}

// Client settings for the TLS profile's rows.
void tls11_only(SSL_CTX *ctx) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
    SSL_CTX_set_security_level(ctx, 0);
}
void tls12_with(SSL_CTX *ctx, const char *ciphers) {
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, ciphers);
}
void tls12_rsa_key_exchange(SSL_CTX *ctx) {
    tls12_with(ctx, "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA");
}
void tls12_ecdhe_cbc(SSL_CTX *ctx) {
    tls12_with(ctx, "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA");
}
void tls12_ecdhe_rsa_gcm(SSL_CTX *ctx) {
    tls12_with(ctx, "ECDHE-RSA-AES256-GCM-SHA384");
}
void tls12_ecdhe_ecdsa_gcm(SSL_CTX *ctx) {
    tls12_with(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256");
}
void tls12_p521_only(SSL_CTX *ctx) {
    tls12_with(ctx, "ECDHE-RSA-AES128-GCM-SHA256");
    SSL_CTX_set1_groups_list(ctx, "P-521");
}
void tls12_p384_only(SSL_CTX *ctx) {
    tls12_with(ctx, "ECDHE-RSA-AES128-GCM-SHA256");
    SSL_CTX_set1_groups_list(ctx, "P-384");
}
void tls13_p384_only(SSL_CTX *ctx) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set1_groups_list(ctx, "P-384");
}
std::atomic<int> tickets{0};
int count_ticket(SSL *, SSL_SESSION *) {
    ++tickets;
    return 0;
}
void tls13_counting_tickets(SSL_CTX *ctx) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
    SSL_CTX_sess_set_new_cb(ctx, count_ticket);
}

TEST(ServiceTls, ProfileTakesOnlyForwardSecretAeadSuites) {
    const fs::path dir = load::test_dir("kv-hostile");
    auto service = load::start(load::serving_args(
        (dir / "r.sqlite").string(), {"--cert", load::cert_dir + "/server-rsa.pem", "--key",
                                      load::cert_dir + "/server-rsa-key.pem"}));
    ASSERT_GT(service->s.pid, 0);
    struct row {
        void (*configure)(SSL_CTX *);
        bool accepted;
        int key_type; // of the certificate the service chose; 0: not checked
        const char *why;
    };
    const row rows[] = {
        {tls11_only, false, 0, "TLS 1.1"},
        {tls12_rsa_key_exchange, false, 0, "TLS 1.2 with RSA key exchange"},
        {tls12_ecdhe_cbc, false, 0, "TLS 1.2 with CBC suites"},
        {tls12_p521_only, false, 0, "TLS 1.2 with none of X25519, P-256, P-384"},
        {tls12_p384_only, true, 0, "TLS 1.2 with P-384 only"},
        {tls13_p384_only, true, 0, "TLS 1.3 with P-384 only"},
        {tls12_ecdhe_rsa_gcm, true, EVP_PKEY_RSA, "TLS 1.2, ECDHE-RSA with AES-GCM"},
        {tls12_ecdhe_ecdsa_gcm, true, EVP_PKEY_EC, "TLS 1.2, ECDHE-ECDSA: the ECDSA certificate"},
        {tls13_counting_tickets, true, 0, "TLS 1.3"},
    };
    for (const row &r : rows) {
        raw_client c;
        ASSERT_TRUE(c.connect_from("127.0.0.1", service->s.port)) << r.why;
        EXPECT_EQ(c.handshake(r.configure), r.accepted) << r.why;
        if (r.accepted && r.key_type != 0) {
            X509 *cert = SSL_get1_peer_certificate(c.ssl);
            ASSERT_NE(cert, nullptr);
            EXPECT_EQ(EVP_PKEY_base_id(X509_get0_pubkey(cert)), r.key_type) << r.why;
            X509_free(cert);
        }
    }
    // No session tickets: a TLS 1.3 client that would keep them gets none with its reply.
    tickets = 0;
    raw_client c;
    ASSERT_TRUE(c.connect_from("127.0.0.1", service->s.port));
    ASSERT_TRUE(c.handshake(tls13_counting_tickets));
    ASSERT_TRUE(c.write("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(c.replies(1).size(), 1u);
    EXPECT_EQ(tickets, 0);
    EXPECT_EQ(load::stop(service.get()).exit_code, 0);
    fs::remove_all(dir);
}

TEST(ServiceTls, KeyFilesAreCheckedAtStart) {
    const fs::path dir = load::test_dir("kv-hostile");
    // A key that group and others can read: a warning, and the service runs.
    const fs::path open_key = dir / "open-key.pem";
    fs::copy_file(load::cert_dir + "/server-key.pem", open_key);
    chmod(open_key.c_str(), 0644);
    auto service = load::start({"--cert", load::cert_dir + "/server.pem", "--key",
                                open_key.string(), "--db", (dir / "r.sqlite").string()});
    ASSERT_GT(service->s.pid, 0);
    const proc::result end = load::stop(service.get());
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_NE(
        end.err.find("warning: key file " + open_key.string() + " can be read by group or others"),
        std::string::npos)
        << end.err;
    // An encrypted key: refused with a message that says so, never a prompt.
    const proc::result encrypted =
        proc::run(load::service_binary, {"--port", "0", "--cert", load::cert_dir + "/server.pem",
                                         "--key", load::cert_dir + "/server-key-encrypted.pem",
                                         "--db", (dir / "r.sqlite").string()});
    EXPECT_EQ(encrypted.exit_code, 2);
    EXPECT_NE(encrypted.err.find("is encrypted"), std::string::npos) << encrypted.err;
    EXPECT_EQ(encrypted.out.find("listening"), std::string::npos);
    // Files that cannot be read: the path with the system's reason.
    const fs::path unreadable = dir / "unreadable.pem";
    fs::copy_file(load::cert_dir + "/server.pem", unreadable);
    chmod(unreadable.c_str(), 0);
    const struct {
        std::string cert;
        std::string key;
        std::string message;
        bool skip; // root reads any file
    } rows[] = {
        {(dir / "missing.pem").string(), load::cert_dir + "/server-key.pem",
         "cannot read certificate " + (dir / "missing.pem").string() +
             ": No such file or directory",
         false},
        {load::cert_dir + "/server.pem", (dir / "missing-key.pem").string(),
         "cannot read key " + (dir / "missing-key.pem").string() + ": No such file or directory",
         false},
        {load::cert_dir + "/server.pem", dir.string(),
         "cannot read key " + dir.string() + ": Is a directory", false},
        {unreadable.string(), load::cert_dir + "/server-key.pem",
         "cannot read certificate " + unreadable.string() + ": Permission denied", geteuid() == 0},
    };
    for (const auto &r : rows) {
        if (r.skip) {
            continue;
        }
        const proc::result refused =
            proc::run(load::service_binary, {"--port", "0", "--cert", r.cert, "--key", r.key,
                                             "--db", (dir / "r.sqlite").string()});
        EXPECT_EQ(refused.exit_code, 2) << r.message;
        EXPECT_NE(refused.err.find(r.message), std::string::npos) << refused.err;
    }
    fs::remove_all(dir);
}

} // namespace
