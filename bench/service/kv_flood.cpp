// kv_flood: the registration service (or any HTTPS server) under a connection flood, and the
// cost of idle connections. Never run by the tests; bench/service/run-flood-figures.sh runs it
// against the service and against nginx.
//
//   kv_flood flood --port P --url URL --cacert FILE [--kind silent|tls] [--requests N]
//                  [--gap-ms MS] [--build-up S]
//     The flood of tests/tools/flood_clients.h (51 /24s x 32 connections, reopened as they
//     close) against 127.0.0.1:P; after --build-up seconds (2) an honest client from
//     127.0.0.1 POSTs a real form N times (50), a new connection each, MS apart (200), and a
//     JSON line reports how many got "1", p50 and p99 of their latencies, and the flood's
//     connects.
//
//   kv_flood hold --port P --count N --state silent|handshake|kept-alive
//     Opens N connections (30 from each of as many /24s as needed, 127.A.B.1) and holds them:
//     silent sends nothing, handshake finishes the TLS handshake, kept-alive also has one
//     GET /healthz answered over it. Prints "ready N" once all are in that state (or "failed
//     K" and how many were made) and holds them until its standard input ends.
//
//   kv_flood nagle --port P [--requests N]
//     N requests (30) on a new TLS connection each (handshake, one GET /healthz written at
//     once, its reply read), first with Nagle's algorithm left on, then with TCP_NODELAY, in
//     turn; a JSON line reports the p50 of each and their ratio. A server that sends nothing
//     after the handshake and delays its acknowledgement of the client's Finished holds the
//     Nagle client's request back by the delayed-ACK time (about 40 ms on Linux).
//
// Exit codes: 0 done; 1 usage; 2 connections could not be made.
#include <curl/curl.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "flood_clients.h"

namespace {

using clock_type = std::chrono::steady_clock;

size_t keep(char *data, size_t size, size_t count, void *user) {
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
}

int flood_mode(int port, const char *url, const char *cacert, flood::flood_kind kind, int requests,
               int gap_ms, int build_up_s) {
    flood::flood_settings settings;
    settings.port = port;
    settings.kind = kind;
    const std::string body = "form=1";
    std::vector<double> ms;
    int answered = 0;
    uint64_t connects = 0;
    {
        flood::flood_clients attack(settings);
        std::this_thread::sleep_for(std::chrono::seconds(build_up_s));
        for (int i = 0; i < requests; ++i) {
            CURL *curl = curl_easy_init();
            std::string got;
            curl_easy_setopt(curl, CURLOPT_URL, url);
            curl_easy_setopt(curl, CURLOPT_CAINFO, cacert);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
            curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
            const auto start = clock_type::now();
            const CURLcode code = curl_easy_perform(curl);
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_cleanup(curl);
            // Any reply of the server's counts (this form is no valid registration): the
            // question is whether the client got through at all.
            if (code == CURLE_OK && status != 0) {
                ++answered;
                ms.push_back(
                    std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        }
        connects = attack.connects();
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
        return ms.empty() ? -1.0 : ms[static_cast<size_t>(q * static_cast<double>(ms.size() - 1))];
    };
    printf("{\"answered\": %d, \"requests\": %d, \"p50_ms\": %.1f, \"p99_ms\": %.1f, "
           "\"flood_connects\": %llu}\n",
           answered, requests, at(0.5), at(0.99), static_cast<unsigned long long>(connects));
    return 0;
}

enum hold_state { hold_silent, hold_handshake, hold_kept_alive };

struct held {
    int fd = -1;
    SSL *ssl = nullptr;
};

// One connection in state; false when it could not be made.
bool open_held(int port, int index, hold_state state, SSL_CTX *ctx, held *out) {
    const int network = index / 30;
    const std::string source =
        "127." + std::to_string(1 + network / 250) + "." + std::to_string(network % 250) + ".1";
    out->fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(out->fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (bind(out->fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(out->fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        return false;
    }
    if (state == hold_silent) {
        return true;
    }
    out->ssl = SSL_new(ctx);
    SSL_set_fd(out->ssl, out->fd);
    if (SSL_connect(out->ssl) != 1) {
        return false;
    }
    if (state == hold_handshake) {
        return true;
    }
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (SSL_write(out->ssl, request.data(), static_cast<int>(request.size())) <= 0) {
        return false;
    }
    // The reply's head and its short body; both servers send it in one record.
    char buffer[4096];
    return SSL_read(out->ssl, buffer, sizeof buffer) > 0;
}

int hold_mode(int port, int count, hold_state state) {
    flood::raise_descriptor_limit();
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    std::vector<held> connections(static_cast<size_t>(count));
    std::atomic<int> made{0};
    std::atomic<bool> failed{false};
    const unsigned threads = std::max(1U, std::min(8U, std::thread::hardware_concurrency()));
    std::vector<std::thread> openers;
    for (unsigned t = 0; t < threads; ++t) {
        openers.emplace_back([&, t] {
            for (int i = static_cast<int>(t); i < count && !failed;
                 i += static_cast<int>(threads)) {
                if (open_held(port, i, state, ctx, &connections[static_cast<size_t>(i)])) {
                    ++made;
                } else {
                    failed = true;
                }
            }
        });
    }
    for (std::thread &t : openers) {
        t.join();
    }
    if (failed) {
        printf("failed %d\n", made.load());
        fflush(stdout);
    } else {
        printf("ready %d\n", made.load());
        fflush(stdout);
        char byte;
        while (fread(&byte, 1, 1, stdin) == 1) {
        }
    }
    for (held &h : connections) {
        SSL_free(h.ssl);
        if (h.fd >= 0) {
            close(h.fd);
        }
    }
    SSL_CTX_free(ctx);
    return failed ? 2 : 0;
}

// One request on a new connection; its time in ms, or -1.
double timed_request(int port, bool nodelay, SSL_CTX *ctx) {
    const auto start = clock_type::now();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    if (nodelay) {
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    double ms = -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        const std::string request =
            "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        char buffer[4096];
        if (SSL_connect(ssl) == 1 &&
            SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0 &&
            SSL_read(ssl, buffer, sizeof buffer) > 0) {
            ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
        }
        SSL_free(ssl);
    }
    close(fd);
    return ms;
}

int nagle_mode(int port, int requests) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    std::vector<double> with_nagle;
    std::vector<double> without;
    for (int i = 0; i < requests; ++i) {
        for (const bool nodelay : {false, true}) {
            const double ms = timed_request(port, nodelay, ctx);
            if (ms < 0) {
                SSL_CTX_free(ctx);
                fputs("kv_flood: a request failed\n", stderr);
                return 2;
            }
            (nodelay ? without : with_nagle).push_back(ms);
        }
    }
    SSL_CTX_free(ctx);
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double nagle = median(with_nagle);
    const double nodelay = median(without);
    printf("{\"requests\": %d, \"nagle_p50_ms\": %.2f, \"nodelay_p50_ms\": %.2f, "
           "\"ratio\": %.2f}\n",
           requests, nagle, nodelay, nagle / nodelay);
    return 0;
}

void usage() {
    fputs("usage: kv_flood flood --port P --url URL --cacert FILE [--kind silent|tls]\n"
          "                [--requests N] [--gap-ms MS] [--build-up S]\n"
          "       kv_flood hold --port P --count N --state silent|handshake|kept-alive\n"
          "       kv_flood nagle --port P [--requests N]\n",
          stderr);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        usage();
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string mode = argv[1];
    int port = 0;
    int count = 0;
    int requests = 50;
    int gap_ms = 200;
    int build_up = 2;
    const char *url = nullptr;
    const char *cacert = nullptr;
    std::string kind = "silent";
    std::string state = "silent";
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char *value = argv[i + 1];
        if (name == "--port") {
            port = atoi(value);
        } else if (name == "--count") {
            count = atoi(value);
        } else if (name == "--requests") {
            requests = atoi(value);
        } else if (name == "--gap-ms") {
            gap_ms = atoi(value);
        } else if (name == "--build-up") {
            build_up = atoi(value);
        } else if (name == "--url") {
            url = value;
        } else if (name == "--cacert") {
            cacert = value;
        } else if (name == "--kind") {
            kind = value;
        } else if (name == "--state") {
            state = value;
        } else {
            usage();
            return 1;
        }
    }
    if (mode == "flood" && port > 0 && url != nullptr && cacert != nullptr &&
        (kind == "silent" || kind == "tls")) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return flood_mode(port, url, cacert,
                          kind == "tls" ? flood::trickling_tls : flood::silent_tcp, requests,
                          gap_ms, build_up);
    }
    if (mode == "nagle" && port > 0 && requests > 0) {
        return nagle_mode(port, requests);
    }
    if (mode == "hold" && port > 0 && count > 0 &&
        (state == "silent" || state == "handshake" || state == "kept-alive")) {
        return hold_mode(port, count,
                         state == "silent"      ? hold_silent
                         : state == "handshake" ? hold_handshake
                                                : hold_kept_alive);
    }
    usage();
    return 1;
}
