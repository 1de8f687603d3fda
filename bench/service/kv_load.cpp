// kv_load: a load generator for the registration service. It sends real registration forms,
// sealed by the program's own sealing code under today's key and built by its own form builder
// with a business address, so that the service judges them valid and stores them ("1"), over
// HTTPS with a new connection and a full handshake per request, as separate installer
// processes would: no connection reuse, no TLS session resumption. N clients run at once on
// one thread, each a non-blocking OpenSSL client on epoll; each starts its next request as soon
// as its last one ends. Every form is content of its own (see form_source), so no request is a
// replay of another.
//
// What a client does costs the generator as little as it can, so that one process can load a
// server on several processors: one TLS context for the process, the authorities of --cacert
// read once, and each request a new TCP connection (TCP_NODELAY) with a full handshake
// (TLS 1.2 or 1.3, the server's certificate and host name verified, SNI for a host name), one
// HTTP/1.1 POST with "Connection: close", and its reply read to the end of its body. A request
// that has no reply within 30 s fails. --url is https://HOST[:PORT]/PATH, HOST a name, an IPv4
// address or a bracketed IPv6 one, resolved once at the start.
//
//   kv_load --url URL --cacert FILE [--clients N] [--duration S] [--warmup S]
//           [--window-start UNIX_SECONDS] [--pid PID] [--store-pid PID] [--email ADDRESS]
//           [--json]
//   kv_load --help | -h | --version
//
// It reports the registrations per second of the measured part (the requests that ended
// within the --duration seconds after the warm-up; those still running at the end are let
// finish and not counted), p50 and p99 of their latencies, the requests that did not get "1" by
// kind, and, with --pid, the memory of the server from /proc: of that process and of its
// children (a server with worker processes), their summed resident size when the measurement
// starts and ends, the largest sum sampled once a second, and their peaks (VmHWM) since they
// started, summed and the largest one; and the CPU time a registration took in those processes
// and in kv_load itself (on a shared machine a steadier figure than the rate, which follows the
// CPU it is given). --store-pid names a database server's main process: the CPU of it and of
// its children (the server's connection processes) is reported the same way.
//
// With --json, service_cpu_ms, store_cpu_ms and load_cpu_ms are the CPU of the server, the
// database server and kv_load itself over the measured window.
//
// --window-start puts the start of the measured part at a wall-clock time instead of after the
// warm-up, so that several kv_load processes against one server measure the same seconds; their
// registrations then add up, and the server's CPU over the window (service_cpu_ms in --json)
// is the same figure in each.
//
// Exit codes: 0 every measured request got "1"; 1 usage (or a URL, a CA file or a form that
// cannot be used); 2 some did not (the figures are printed all the same).
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "enrol/registration.h"
#include "kv_version.h"
#include "process_figures.h"
#include "seal/sealing.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The longest a request may take, from its connect to the end of its reply.
constexpr std::chrono::seconds request_timeout(30);

struct options {
    const char *url = nullptr;
    const char *cacert = nullptr;
    int clients = 16;
    double duration = 10;
    double warmup = 2;
    double window_start = 0; // wall-clock seconds; 0: after the warm-up
    long pid = 0;
    long store_pid = 0;
    const char *email = "it-purchasing@keller-werkzeuge.de";
    bool json = false;
    bool help = false;    // --help or -h: the usage on standard output
    bool version = false; // --version
};

void usage(FILE *out) {
    fputs("usage: kv_load --url URL --cacert FILE [--clients N] [--duration S] [--warmup S]\n"
          "               [--window-start UNIX_SECONDS] [--pid PID] [--store-pid PID]\n"
          "               [--email ADDRESS] [--json]\n"
          "       kv_load --help | --version\n"
          "Sends valid registration forms, a new TLS connection each, from N clients at once\n"
          "(default 16) for S seconds (default 10) after a warm-up (default 2) or from a\n"
          "wall-clock time, and reports registrations/s, p50/p99 latency and, with --pid, the\n"
          "CPU and memory of that process and its children.\n"
          "Exit codes: 0 every measured request got \"1\"; 1 usage; 2 some did not.\n",
          out);
}

bool parse_number(const char *text, double low, double high, double *out) {
    char *end = nullptr;
    const double value = strtod(text, &end);
    if (end == text || *end != '\0' || !(value >= low && value <= high)) {
        return false;
    }
    *out = value;
    return true;
}

bool parse_options(int argc, char **argv, options *out) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        double number = 0;
        if (arg == "--url" && has_value) {
            out->url = argv[++i];
        } else if (arg == "--cacert" && has_value) {
            out->cacert = argv[++i];
        } else if (arg == "--email" && has_value) {
            out->email = argv[++i];
        } else if (arg == "--clients" && has_value && parse_number(argv[++i], 1, 1000, &number)) {
            out->clients = static_cast<int>(number);
        } else if (arg == "--duration" && has_value &&
                   parse_number(argv[++i], 0.1, 86400, &number)) {
            out->duration = number;
        } else if (arg == "--warmup" && has_value && parse_number(argv[++i], 0, 3600, &number)) {
            out->warmup = number;
        } else if (arg == "--window-start" && has_value &&
                   parse_number(argv[++i], 1, 1e11, &number)) {
            out->window_start = number;
        } else if (arg == "--pid" && has_value && parse_number(argv[++i], 1, 1e9, &number)) {
            out->pid = static_cast<long>(number);
        } else if (arg == "--store-pid" && has_value && parse_number(argv[++i], 1, 1e9, &number)) {
            out->store_pid = static_cast<long>(number);
        } else if (arg == "--json") {
            out->json = true;
        } else if (arg == "--help" || arg == "-h" || arg == "--version") {
            (arg == "--version" ? out->version : out->help) = true;
            return true;
        } else {
            fprintf(stderr, "kv_load: unexpected or invalid argument %s\n", argv[i]);
            return false;
        }
    }
    return out->url != nullptr && out->cacert != nullptr;
}

// Forms.

void append_ascii(std::u16string *out, std::string_view text) {
    out->append(text.begin(), text.end());
}

// The four sealed values of one installer's records.
struct sealed_pair {
    std::string req;
    std::string marketing;
    std::string len_request;
    std::string len_marketing;
};

// Records of the program's shape with a hardware digest and serials of their own, sealed with
// seal_records under the key of the current UTC date. False when sealing fails.
bool seal_pair(std::mt19937_64 *random, sealed_pair *out) {
    char digest[65];
    for (int i = 0; i < 4; ++i) {
        snprintf(digest + 16 * i, 17, "%016" PRIx64, static_cast<uint64_t>((*random)()));
    }
    const time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);

    std::u16string request = u"KESTRAVONIX/C#";
    append_ascii(&request, digest);
    request += u"#KESTRA/VONIX#x64-based PC#OptiPlex 7090&4C4C4544-0042-3510-8052-B4C04F4A4E31#";
    request += u"Intel(R) Core(TM) i7-10700 CPU @ 2.90GHz&BFEBFBFF000A0655#34204332032#";
    request += u"Dell Inc.&/";
    append_ascii(&request, std::string_view(digest, 14));
    request += u"/#Dell Inc.&";
    append_ascii(&request, std::string_view(digest + 50, 7));
    request += u"#";
    std::u16string marketing = u"Keller Werkzeuge GmbH#ws-";
    append_ascii(&marketing, std::string_view(digest + 20, 6));
    marketing += u".keller-werkzeuge.de#";
    append_ascii(&marketing, stamp);
    marketing += u"#";

    std::vector<uint16_t> request_buffer(KV_REQUEST_AREA_BYTES, 0);
    std::vector<uint16_t> marketing_buffer(KV_MARKETING_AREA_BYTES, 0);
    std::copy(request.begin(), request.end(), request_buffer.begin());
    std::copy(marketing.begin(), marketing.end(), marketing_buffer.begin());
    sealed_form_values values{};
    const bool sealed = seal_records(request_buffer.data(), marketing_buffer.data(), &utc, &values);
    if (sealed) {
        *out = {values.req, values.marketing, values.len_request, values.len_marketing};
    }
    release_sealed_form_values(&values);
    return sealed;
}

// The forms of a run. Sealing with the program's own cipher costs the generator as much CPU
// as a tenth of a request, so a pool of record pairs is sealed once, and each form takes the
// next pair with an address of its own (local part, a run number and a serial): every form is
// new content to the service, never a replay.
struct form_source {
    std::vector<sealed_pair> pairs;
    std::string local;
    std::string domain; // "@" included
    uint64_t run = 0;
    uint64_t serial = 0;
};

bool make_form_source(const char *email, size_t n_pairs, form_source *out) {
    const std::string_view address = email;
    const size_t at = address.rfind('@');
    if (at == std::string_view::npos || at == 0) {
        return false;
    }
    std::mt19937_64 random(static_cast<uint64_t>(time(nullptr)) ^
                           (static_cast<uint64_t>(getpid()) << 32));
    out->local = address.substr(0, at);
    out->domain = address.substr(at);
    out->run = random() % 0x100000000u;
    out->pairs.resize(n_pairs);
    for (sealed_pair &pair : out->pairs) {
        if (!seal_pair(&random, &pair)) {
            return false;
        }
    }
    return true;
}

// The next form, built by the program's own form builder. False when the heap has no room.
bool next_form(form_source *source, std::string *body) {
    const sealed_pair &pair = source->pairs[source->serial % source->pairs.size()];
    char tag[40];
    snprintf(tag, sizeof tag, ".%08" PRIx64 ".%" PRIu64, source->run, source->serial++);
    const std::string address = source->local + tag + source->domain;
    size_t length = 0;
    char *form =
        registration_form_body(pair.req.c_str(), address.c_str(), pair.marketing.c_str(),
                               pair.len_request.c_str(), pair.len_marketing.c_str(), &length);
    if (form == nullptr) {
        return false;
    }
    body->assign(form, length);
    free(form);
    return true;
}

// The server.

// Where the requests go, from an https URL: the host as written (brackets included, for the
// Host header), the host itself (for the certificate check), the port and the path, and the
// host's addresses, resolved once.
struct target {
    std::string authority;
    std::string host;
    bool host_is_address = false; // an IP literal: no SNI, the certificate's IP names checked
    std::string port = "443";
    std::string path = "/";
    std::vector<sockaddr_storage> addresses;
    std::vector<socklen_t> address_lengths;
    size_t preferred = 0; // the address that accepted the last connection
};

// Parses https://HOST[:PORT][/PATH] (HOST a name, an IPv4 literal or a bracketed IPv6 one)
// and resolves HOST; false, with the reason in *why, when the URL is none or HOST has no
// address.
bool resolve_target(const char *url, target *out, std::string *why) {
    std::string_view rest = url;
    constexpr std::string_view scheme = "https://";
    if (rest.substr(0, scheme.size()) != scheme) {
        *why = "the URL is not https://HOST[:PORT]/PATH";
        return false;
    }
    rest.remove_prefix(scheme.size());
    const size_t path_start = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, path_start);
    std::string_view path = rest.substr(path_start);
    path = path.substr(0, path.find('#'));
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            *why = "the URL's IPv6 address has no ']'";
            return false;
        }
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') {
            *why = "the URL has text after its IPv6 address";
            return false;
        }
        port = after.empty() ? std::string_view() : after.substr(1);
    } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty() || authority.find('@') != std::string_view::npos ||
        (!port.empty() && port.find_first_not_of("0123456789") != std::string_view::npos)) {
        *why = "the URL has no host, or a user or a port that is no number";
        return false;
    }
    out->authority = authority;
    out->host = host;
    if (!port.empty()) {
        out->port = port;
    }
    if (!path.empty()) {
        out->path = path[0] == '/' ? std::string(path) : "/" + std::string(path);
    }
    in6_addr parsed{};
    out->host_is_address = inet_pton(AF_INET, out->host.c_str(), &parsed) == 1 ||
                           inet_pton(AF_INET6, out->host.c_str(), &parsed) == 1;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const int resolved = getaddrinfo(out->host.c_str(), out->port.c_str(), &hints, &found);
    if (resolved != 0) {
        *why = "cannot resolve " + out->host + ": " + gai_strerror(resolved);
        return false;
    }
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_addrlen <= sizeof(sockaddr_storage)) {
            sockaddr_storage address{};
            memcpy(&address, a->ai_addr, a->ai_addrlen);
            out->addresses.push_back(address);
            out->address_lengths.push_back(a->ai_addrlen);
        }
    }
    freeaddrinfo(found);
    if (out->addresses.empty()) {
        *why = out->host + " has no address";
        return false;
    }
    return true;
}

// TLS.

struct tls_context_free {
    void operator()(SSL_CTX *context) const {
        SSL_CTX_free(context);
    }
};
struct tls_free {
    void operator()(SSL *tls) const {
        SSL_free(tls);
    }
};
using tls_context_ptr = std::unique_ptr<SSL_CTX, tls_context_free>;
using tls_ptr = std::unique_ptr<SSL, tls_free>;

// The oldest error of OpenSSL's queue as text (the queue is emptied); fallback when empty.
std::string tls_error_text(const char *fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return fallback;
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// The one context of the process: the authorities of cacert loaded once, the peer's
// certificate verified. Each request stands for an installer process of its own, so no
// session is kept (the client keeps none; the tickets a server sends are read and dropped):
// every handshake is a full one. Null, with the reason in *why, when cacert cannot be read.
tls_context_ptr make_tls_context(const char *cacert, std::string *why) {
    tls_context_ptr context(SSL_CTX_new(TLS_client_method()));
    if (context == nullptr || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION) != 1) {
        *why = tls_error_text("no TLS context");
        return nullptr;
    }
    if (SSL_CTX_load_verify_locations(context.get(), cacert, nullptr) != 1) {
        *why = std::string("cannot load ") + cacert + ": " + tls_error_text("no certificate");
        return nullptr;
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
    // A server that closes after its reply without close_notify ends the reply, as in HTTP.
    SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // A flight of records in one read, not two reads a record (header, then body).
    SSL_CTX_set_read_ahead(context.get(), 1);
    static const unsigned char http11[] = "\x08http/1.1";
    if (SSL_CTX_set_alpn_protos(context.get(), http11, sizeof http11 - 1) != 0) {
        *why = tls_error_text("no ALPN");
        return nullptr;
    }
    return context;
}

// Replies.

// The largest reply read: the service's and nginx's are a few hundred bytes.
constexpr size_t reply_limit = 1 << 20;

enum class reply_state { incomplete, complete, malformed };

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return tolower(static_cast<unsigned char>(x)) ==
                      tolower(static_cast<unsigned char>(y));
           });
}

// The body of a chunked reply from data[start]: complete once the last chunk and the trailer
// have come.
reply_state dechunk(std::string_view data, size_t start, std::string *body, std::string *why) {
    body->clear();
    size_t at = start;
    for (;;) {
        const size_t line_end = data.find("\r\n", at);
        if (line_end == std::string_view::npos) {
            return reply_state::incomplete;
        }
        const std::string size_text(data.substr(at, line_end - at));
        char *end = nullptr;
        const unsigned long long size = strtoull(size_text.c_str(), &end, 16);
        if (end == size_text.c_str() || (*end != '\0' && *end != ';' && *end != ' ') ||
            size > reply_limit) {
            *why = "a chunk's size is no number";
            return reply_state::malformed;
        }
        at = line_end + 2;
        if (size == 0) {
            // Trailer lines, if any, up to an empty line.
            if (data.substr(at, 2) == "\r\n" ||
                data.find("\r\n\r\n", at - 2) != std::string_view::npos) {
                return reply_state::complete;
            }
            return reply_state::incomplete;
        }
        if (data.size() < at + size + 2) {
            return reply_state::incomplete;
        }
        body->append(data.substr(at, size));
        at += size + 2;
    }
}

// Parses what came of an HTTP/1.1 reply (closed: the server has closed the connection):
// the status and the body once complete, interim (1xx) replies skipped. The body is
// delimited by Content-Length, by chunks, or by the close.
reply_state parse_reply(std::string_view data, bool closed, int *status, std::string *body,
                        std::string *why) {
    size_t head_start = 0;
    for (;;) {
        const size_t head_end = data.find("\r\n\r\n", head_start);
        if (head_end == std::string_view::npos) {
            if (closed) {
                *why = data.size() == head_start ? "the connection closed without a reply"
                                                 : "the connection closed within the reply's head";
                return reply_state::malformed;
            }
            return reply_state::incomplete;
        }
        const std::string_view head = data.substr(head_start, head_end - head_start);
        const size_t body_start = head_end + 4;
        // "HTTP/1.x NNN reason"
        if (head.size() < 12 || head.substr(0, 7) != "HTTP/1." || head[8] != ' ' ||
            !isdigit(static_cast<unsigned char>(head[9])) ||
            !isdigit(static_cast<unsigned char>(head[10])) ||
            !isdigit(static_cast<unsigned char>(head[11]))) {
            *why = "the reply is no HTTP/1.x reply";
            return reply_state::malformed;
        }
        *status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
        if (*status >= 100 && *status < 200) {
            head_start = body_start;
            continue;
        }
        long long length = -1;
        bool chunked = false;
        for (size_t line = head.find("\r\n"); line != std::string_view::npos;) {
            const size_t next = head.find("\r\n", line + 2);
            const std::string_view field = head.substr(
                line + 2, (next == std::string_view::npos ? head.size() : next) - line - 2);
            line = next;
            const size_t colon = field.find(':');
            if (colon == std::string_view::npos) {
                continue;
            }
            std::string_view value = field.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
                value.remove_prefix(1);
            }
            if (equal_ignoring_case(field.substr(0, colon), "content-length")) {
                const std::string text(value);
                char *end = nullptr;
                length = strtoll(text.c_str(), &end, 10);
                if (end == text.c_str() || length < 0 ||
                    length > static_cast<long long>(reply_limit)) {
                    *why = "the reply's Content-Length is no number";
                    return reply_state::malformed;
                }
            } else if (equal_ignoring_case(field.substr(0, colon), "transfer-encoding")) {
                chunked = value.find("chunked") != std::string_view::npos;
            }
        }
        reply_state state = reply_state::complete;
        if (chunked) {
            state = dechunk(data, body_start, body, why);
        } else if (length >= 0) {
            if (data.size() - body_start < static_cast<size_t>(length)) {
                state = reply_state::incomplete;
            } else {
                body->assign(data.substr(body_start, static_cast<size_t>(length)));
            }
        } else if (closed) {
            body->assign(data.substr(body_start));
        } else {
            state = reply_state::incomplete;
        }
        if (state == reply_state::incomplete && closed) {
            *why = "the connection closed within the reply's body";
            return reply_state::malformed;
        }
        return state;
    }
}

// The clients.

// The steps of one request, each entered once the one before is done.
enum class phase { idle, connecting, handshaking, writing, reading, ended };

// One client: a request at a time, on a connection of its own. The socket is in the epoll set
// (edge-triggered, for reading and writing) from its connect to its close.
struct client {
    int socket = -1;
    tls_ptr tls;
    phase step = phase::idle;
    size_t address = 0; // the index of the address being connected to
    size_t addresses_tried = 0;
    std::string request; // the head and the body, written at once
    std::string reply;
    clock_type::time_point started;
    // The outcome, once ended: failure empty when a reply came, with its status and body.
    std::string failure;
    int status = 0;
    std::string body;
};

void close_connection(client *c) {
    if (c->tls != nullptr) {
        // A clean close: close_notify is sent, the server's is not waited for.
        if (SSL_is_init_finished(c->tls.get()) == 1) {
            SSL_shutdown(c->tls.get());
        }
        c->tls.reset();
        ERR_clear_error();
    }
    if (c->socket >= 0) {
        close(c->socket);
        c->socket = -1;
    }
}

void end_with_failure(client *c, std::string failure) {
    close_connection(c);
    c->failure = std::move(failure);
    c->step = phase::ended;
}

// Opens a socket to the client's current address and starts connecting; the step is then
// connecting, a connect that failed at once its failure. False when no socket can be made or
// watched (the request has then ended with that failure).
bool open_connection(client *c, const target &server, int poll) {
    const sockaddr_storage &address = server.addresses[c->address];
    c->socket = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->socket < 0) {
        end_with_failure(c, std::string("socket: ") + strerror(errno));
        return false;
    }
    const int on = 1;
    setsockopt(c->socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ++c->addresses_tried;
    c->step = phase::connecting;
    if (connect(c->socket, reinterpret_cast<const sockaddr *>(&address),
                server.address_lengths[c->address]) != 0 &&
        errno != EINPROGRESS) {
        // Taken up by the next step, as a connection that fails later is.
        c->failure = strerror(errno);
    }
    // Added once connecting: a socket not yet connecting would report itself writable.
    epoll_event interest{};
    interest.events = EPOLLIN | EPOLLOUT | EPOLLET;
    interest.data.ptr = c;
    if (epoll_ctl(poll, EPOLL_CTL_ADD, c->socket, &interest) != 0) {
        end_with_failure(c, std::string("epoll: ") + strerror(errno));
        return false;
    }
    return true;
}

// Starts the next request of client c: a new form, a new connection. False when no form can
// be made.
bool start_request(client *c, const target &server, form_source *forms, int poll) {
    std::string form;
    if (!next_form(forms, &form)) {
        return false;
    }
    char length[32];
    snprintf(length, sizeof length, "%zu", form.size());
    c->request.clear();
    c->request.append("POST ").append(server.path).append(" HTTP/1.1\r\nHost: ");
    c->request.append(server.authority);
    c->request.append("\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: ");
    c->request.append(length).append("\r\nConnection: close\r\n\r\n").append(form);
    c->reply.clear();
    c->failure.clear();
    c->status = 0;
    c->body.clear();
    c->address = server.preferred;
    c->addresses_tried = 0;
    c->started = clock_type::now();
    open_connection(c, server, poll);
    return true;
}

// The text of a failed TLS call's result (SSL_get_error's code for result).
std::string tls_failure(SSL *tls, int result, const char *step) {
    const int error = errno;
    const int code = SSL_get_error(tls, result);
    std::string text = step;
    if (code == SSL_ERROR_SYSCALL) {
        text += ": ";
        text += ERR_peek_error() != 0 ? tls_error_text("")
                : error != 0          ? strerror(error)
                                      : "the connection closed";
    } else {
        text += ": " + tls_error_text("TLS failure");
    }
    const long verified = SSL_get_verify_result(tls);
    if (verified != X509_V_OK) {
        text += std::string(" (") + X509_verify_cert_error_string(verified) + ")";
    }
    ERR_clear_error();
    return text;
}

// Takes client c's request as far as its socket allows, after the events of its socket (0: no
// event, only what can be done without waiting). True once the request has ended, its outcome
// in c; the connection is then closed.
bool advance(client *c, target *server, SSL_CTX *context, int poll, uint32_t events) {
    for (;;) {
        switch (c->step) {
        case phase::idle:
        case phase::ended:
            return c->step == phase::ended;
        case phase::connecting: {
            if (c->failure.empty()) {
                if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) {
                    return false;
                }
                int error = 0;
                socklen_t size = sizeof error;
                if (getsockopt(c->socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
                    error = errno;
                }
                if (error == EINPROGRESS || error == EALREADY) {
                    return false;
                }
                if (error != 0) {
                    c->failure = strerror(error);
                }
            }
            if (!c->failure.empty()) {
                // The next address of the host, if any.
                const std::string failure =
                    "cannot connect to " + server->authority + ": " + c->failure;
                close_connection(c);
                c->failure.clear();
                if (c->addresses_tried >= server->addresses.size()) {
                    end_with_failure(c, failure);
                    return true;
                }
                c->address = (c->address + 1) % server->addresses.size();
                if (!open_connection(c, *server, poll)) {
                    return true;
                }
                events = 0;
                continue;
            }
            server->preferred = c->address;
            c->tls.reset(SSL_new(context));
            SSL *tls = c->tls.get();
            if (tls == nullptr || SSL_set_fd(tls, c->socket) != 1) {
                end_with_failure(c, tls_error_text("SSL_new failed"));
                return true;
            }
            if (server->host_is_address) {
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), server->host.c_str());
            } else {
                SSL_set_tlsext_host_name(tls, server->host.c_str());
                SSL_set1_host(tls, server->host.c_str());
            }
            SSL_set_connect_state(tls);
            c->step = phase::handshaking;
            break;
        }
        case phase::handshaking: {
            const int result = SSL_do_handshake(c->tls.get());
            if (result != 1) {
                const int code = SSL_get_error(c->tls.get(), result);
                if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
                    return false;
                }
                end_with_failure(c, tls_failure(c->tls.get(), result, "TLS handshake"));
                return true;
            }
            c->step = phase::writing;
            break;
        }
        case phase::writing: {
            // Without partial writes: the whole request, or a retry with the same buffer.
            const int result =
                SSL_write(c->tls.get(), c->request.data(), static_cast<int>(c->request.size()));
            if (result <= 0) {
                const int code = SSL_get_error(c->tls.get(), result);
                if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
                    return false;
                }
                end_with_failure(c, tls_failure(c->tls.get(), result, "sending the request"));
                return true;
            }
            c->step = phase::reading;
            break;
        }
        case phase::reading: {
            char buffer[16384];
            const int result = SSL_read(c->tls.get(), buffer, sizeof buffer);
            if (result > 0) {
                c->reply.append(buffer, static_cast<size_t>(result));
                if (c->reply.size() > reply_limit) {
                    end_with_failure(c, "the reply is larger than 1 MiB");
                    return true;
                }
                continue;
            }
            const int code = SSL_get_error(c->tls.get(), result);
            if (code == SSL_ERROR_WANT_WRITE) {
                return false;
            }
            const bool closed = code != SSL_ERROR_WANT_READ;
            std::string why;
            switch (parse_reply(c->reply, closed, &c->status, &c->body, &why)) {
            case reply_state::incomplete:
                return false;
            case reply_state::malformed:
                // A transport failure rather than a malformed reply when the connection broke.
                end_with_failure(c, code == SSL_ERROR_ZERO_RETURN || code == SSL_ERROR_WANT_READ
                                        ? why
                                        : tls_failure(c->tls.get(), result, "receiving the reply"));
                return true;
            case reply_state::complete:
                ERR_clear_error();
                close_connection(c);
                c->step = phase::ended;
                return true;
            }
            return false;
        }
        }
    }
}

struct tally {
    std::vector<double> latencies_ms; // of the requests that got "1"
    long accepted = 0;
    long transport_failed = 0;
    long http_refused = 0; // an HTTP status other than 200 (503: no verdict)
    long other_verdict = 0;
    std::string first_failure;
};

void note_failure(tally *t, const std::string &text) {
    if (t->first_failure.empty()) {
        t->first_failure = text;
    }
}

void count_result(tally *t, const client &c, double ms) {
    if (!c.failure.empty()) {
        ++t->transport_failed;
        note_failure(t, "transfer: " + c.failure);
    } else if (c.status != 200) {
        ++t->http_refused;
        note_failure(t, "HTTP status " + std::to_string(c.status));
    } else if (c.body.empty() || c.body[0] != '1') {
        ++t->other_verdict;
        note_failure(t, "reply \"" + c.body.substr(0, 20) + "\"");
    } else {
        ++t->accepted;
        t->latencies_ms.push_back(ms);
    }
}

// The nearest-rank percentile of sorted values.
double percentile(const std::vector<double> &sorted, double p) {
    if (sorted.empty()) {
        return 0;
    }
    const size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size()) + 0.5);
    return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

} // namespace

int main(int argc, char **argv) {
    options opts;
    if (!parse_options(argc, argv, &opts)) {
        usage(stderr);
        return 1;
    }
    if (opts.help) {
        usage(stdout);
        return 0;
    }
    if (opts.version) {
        printf("kv_load %s\n", KV_VERSION);
        return 0;
    }
    // A server that closes early must not end the process (OpenSSL writes with write()).
    signal(SIGPIPE, SIG_IGN);
    target server;
    std::string why;
    if (!resolve_target(opts.url, &server, &why)) {
        fprintf(stderr, "kv_load: --url %s: %s\n", opts.url, why.c_str());
        return 1;
    }
    const tls_context_ptr context = make_tls_context(opts.cacert, &why);
    if (context == nullptr) {
        fprintf(stderr, "kv_load: --cacert: %s\n", why.c_str());
        return 1;
    }
    const int poll = epoll_create1(EPOLL_CLOEXEC);
    if (poll < 0) {
        perror("kv_load: epoll_create1");
        return 1;
    }
    std::vector<client> clients(static_cast<size_t>(opts.clients));
    form_source forms;
    if (!make_form_source(opts.email, 64 + 4 * clients.size(), &forms)) {
        fputs("kv_load: cannot seal the forms (or --email is no address)\n", stderr);
        return 1;
    }
    // Clients to advance without an event of their socket (a request just started).
    std::vector<client *> pending;
    for (client &c : clients) {
        if (!start_request(&c, server, &forms, poll)) {
            fputs("kv_load: cannot start a request (no memory for a form)\n", stderr);
            return 1;
        }
        pending.push_back(&c);
    }

    const clock_type::time_point begin = clock_type::now();
    const auto seconds = [](double s) {
        return std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(s));
    };
    clock_type::time_point measure_from = begin + seconds(opts.warmup);
    if (opts.window_start > 0) {
        timespec wall{};
        clock_gettime(CLOCK_REALTIME, &wall);
        const double now_s =
            static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec) / 1e9;
        if (opts.window_start < now_s) {
            fprintf(stderr, "kv_load: --window-start lies %.3f s in the past\n",
                    now_s - opts.window_start);
            return 1;
        }
        measure_from = begin + seconds(opts.window_start - now_s);
    }
    const clock_type::time_point measure_to = measure_from + seconds(opts.duration);
    tally measured;
    long warmup_requests = 0;
    long rss_start_kb = -1;
    long rss_max_kb = -1;
    clock_type::time_point next_sample = measure_from;
    // CPU time of the service and of this generator over the window (taken at its first
    // sample and after its end).
    double service_cpu_start = -1;
    double own_cpu_start = -1;
    double service_cpu_end = -1;
    double own_cpu_end = -1;
    double store_cpu_start = -1;
    double store_cpu_end = -1;
    int running = static_cast<int>(clients.size());
    // A request ended: counted, and the client's next one started while the window lasts.
    bool out_of_memory = false;
    const auto end_request = [&](client *c) {
        const clock_type::time_point now = clock_type::now();
        const double ms = std::chrono::duration<double, std::milli>(now - c->started).count();
        // Throughput is the ends per second within the window (in a steady state as many
        // as start); the ramp of the first handshakes lies in the warm-up.
        if (now >= measure_from && now <= measure_to) {
            count_result(&measured, *c, ms);
        } else if (now < measure_from) {
            ++warmup_requests;
        }
        c->step = phase::idle;
        if (now < measure_to) {
            out_of_memory = out_of_memory || !start_request(c, server, &forms, poll);
            pending.push_back(c);
        } else {
            --running;
        }
    };
    std::vector<epoll_event> events(clients.size());
    std::vector<client *> ready;
    clock_type::time_point next_deadline_check = begin + request_timeout / 30;
    while (running > 0 && !out_of_memory) {
        ready.clear();
        ready.swap(pending);
        for (client *c : ready) {
            if (advance(c, &server, context.get(), poll, 0)) {
                end_request(c);
            }
        }
        // Waits at most 50 ms for the window's samples; none when a request just started.
        const int n = epoll_wait(poll, events.data(), static_cast<int>(events.size()),
                                 pending.empty() ? 50 : 0);
        for (int i = 0; i < n; ++i) {
            client *c = static_cast<client *>(events[static_cast<size_t>(i)].data.ptr);
            if (advance(c, &server, context.get(), poll, events[static_cast<size_t>(i)].events)) {
                end_request(c);
            }
        }
        const clock_type::time_point now = clock_type::now();
        if (now >= next_deadline_check) {
            next_deadline_check = now + request_timeout / 30;
            for (client &c : clients) {
                if (c.step != phase::idle && c.step != phase::ended &&
                    now - c.started > request_timeout) {
                    end_with_failure(&c, "no reply within " +
                                             std::to_string(request_timeout.count()) + " s");
                    end_request(&c);
                }
            }
        }
        if (own_cpu_start < 0 && now >= measure_from) {
            own_cpu_start = own_cpu_ms();
            service_cpu_start = opts.pid != 0 ? process_tree_cpu_ms(opts.pid) : -1;
            store_cpu_start = opts.store_pid != 0 ? process_tree_cpu_ms(opts.store_pid) : -1;
        }
        if (own_cpu_end < 0 && now > measure_to) {
            own_cpu_end = own_cpu_ms();
            service_cpu_end = opts.pid != 0 ? process_tree_cpu_ms(opts.pid) : -1;
            store_cpu_end = opts.store_pid != 0 ? process_tree_cpu_ms(opts.store_pid) : -1;
        }
        if (opts.pid != 0 && now >= next_sample && now <= measure_to) {
            long largest = 0;
            const long rss = process_tree_status_kb(opts.pid, "VmRSS", &largest);
            rss_start_kb = rss_start_kb < 0 ? rss : rss_start_kb;
            rss_max_kb = std::max(rss_max_kb, rss);
            next_sample += std::chrono::seconds(1);
        }
    }
    if (out_of_memory) {
        fputs("kv_load: cannot start a request (no memory for a form)\n", stderr);
        return 1;
    }
    long largest_rss_kb = -1;
    long largest_hwm_kb = -1;
    long server_processes = 0;
    const long rss_end_kb =
        opts.pid != 0 ? process_tree_status_kb(opts.pid, "VmRSS", &largest_rss_kb) : -1;
    const long hwm_kb =
        opts.pid != 0 ? process_tree_status_kb(opts.pid, "VmHWM", &largest_hwm_kb) : -1;
    if (opts.pid != 0) {
        server_processes = static_cast<long>(process_and_children(opts.pid).size());
    }
    for (client &c : clients) {
        close_connection(&c);
    }
    close(poll);

    std::sort(measured.latencies_ms.begin(), measured.latencies_ms.end());
    const double rate = static_cast<double>(measured.accepted) / opts.duration;
    const double p50 = percentile(measured.latencies_ms, 50);
    const double p99 = percentile(measured.latencies_ms, 99);
    const long failed = measured.transport_failed + measured.http_refused + measured.other_verdict;
    const double registrations = static_cast<double>(std::max(1L, measured.accepted));
    const double service_cpu_window =
        service_cpu_start >= 0 && service_cpu_end >= 0 ? service_cpu_end - service_cpu_start : -1;
    const double service_cpu = service_cpu_window >= 0 ? service_cpu_window / registrations : -1;
    const double store_cpu_window =
        store_cpu_start >= 0 && store_cpu_end >= 0 ? store_cpu_end - store_cpu_start : -1;
    const double store_cpu = store_cpu_window >= 0 ? store_cpu_window / registrations : -1;
    const double own_cpu_window =
        own_cpu_start >= 0 && own_cpu_end >= 0 ? own_cpu_end - own_cpu_start : -1;
    const double own_cpu = own_cpu_window >= 0 ? own_cpu_window / registrations : -1;
    if (opts.json) {
        printf("{\"clients\":%d,\"duration_s\":%.1f,\"accepted\":%ld,\"failed\":%ld,"
               "\"transport_failed\":%ld,\"http_refused\":%ld,\"other_verdict\":%ld,"
               "\"registrations_per_s\":%.1f,\"p50_ms\":%.1f,\"p99_ms\":%.1f,"
               "\"rss_start_kb\":%ld,\"rss_max_kb\":%ld,\"rss_end_kb\":%ld,\"vm_hwm_kb\":%ld,"
               "\"vm_hwm_largest_kb\":%ld,\"server_processes\":%ld,\"service_cpu_ms\":%.1f,"
               "\"service_cpu_ms_per_registration\":%.3f,\"store_cpu_ms_per_registration\":%.3f,"
               "\"load_cpu_ms_per_registration\":%.3f,\"store_cpu_ms\":%.1f,"
               "\"load_cpu_ms\":%.1f}\n",
               opts.clients, opts.duration, measured.accepted, failed, measured.transport_failed,
               measured.http_refused, measured.other_verdict, rate, p50, p99, rss_start_kb,
               rss_max_kb, rss_end_kb, hwm_kb, largest_hwm_kb, server_processes, service_cpu_window,
               service_cpu, store_cpu, own_cpu, store_cpu_window, own_cpu_window);
    } else {
        printf("%d clients, %.1f s measured after %.1f s of warm-up (%ld requests)\n", opts.clients,
               opts.duration, opts.warmup, warmup_requests);
        printf("registrations: %ld (%.1f/s); latency p50 %.1f ms, p99 %.1f ms\n", measured.accepted,
               rate, p50, p99);
        printf("not registered: %ld (transfer failed %ld, HTTP status not 200 %ld, other "
               "reply %ld)\n",
               failed, measured.transport_failed, measured.http_refused, measured.other_verdict);
        if (opts.pid != 0) {
            printf("process %ld and its children (%ld in all): resident %ld kB at start, %ld kB "
                   "at most, %ld kB at end; peak (VmHWM) %ld kB summed, %ld kB the largest; "
                   "%.2f ms of CPU a registration\n",
                   opts.pid, server_processes, rss_start_kb, rss_max_kb, rss_end_kb, hwm_kb,
                   largest_hwm_kb, service_cpu);
        }
        if (opts.store_pid != 0) {
            printf("database server %ld and its children: %.2f ms of CPU a registration\n",
                   opts.store_pid, store_cpu);
        }
        printf("kv_load itself: %.2f ms of CPU a registration\n", own_cpu);
    }
    if (failed > 0) {
        fprintf(stderr, "kv_load: first failure: %s\n", measured.first_failure.c_str());
    }
    return failed > 0 || measured.accepted == 0 ? 2 : 0;
}
