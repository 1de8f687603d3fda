/*
 * Runs an HTTPS test server on loopback. peer_start makes a server certificate signed by the given
 * authority, binds the listener and starts serve on a thread of its own; peer_stop must end it.
 * serve accepts one connection at a time, and serve_connection handshakes, reads exactly one
 * request, records it (and, with record_dir, writes it to files), then answers with the reply
 * scripted for its arrival number before closing. The request list and both counters are shared
 * with the test's thread under lock, while stopping is an atomic flag the serve loop checks
 * between polls.
 */
#include "registration_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <mutex>
#include <thread>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ascii_text.h"
#include "form_decoding.h"

// Owns both objects; peer_authority_free releases them.
struct peer_authority {
    EVP_PKEY *key;
    X509 *cert;
};

struct registration_peer {
    peer_config config;
    SSL_CTX *tls;
    int listener;
    uint16_t port;
    std::thread thread;
    // Set by peer_stop; the serve loop sees it within one 50 ms poll, or once the connection being
    // served ends.
    std::atomic<bool> stopping;
    std::mutex lock; // guards the three records below
    std::vector<peer_request> requests;
    size_t connections;
    size_t tls_failures;
};

namespace {

// Checked before each read, so a head may reach just under 64 KiB plus one 16 KiB read before the
// request is refused.
constexpr size_t max_head_bytes = 64 * 1024;
// A Content-Length above this is refused before any body byte is read.
constexpr size_t max_body_bytes = 64 * 1024 * 1024;

// Drains OpenSSL's whole error queue into a single stderr line after the name of the failed step.
void report_openssl(const char *what) {
    fprintf(stderr, "registration peer: %s failed:", what);
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        fprintf(stderr, " %s", text);
    }
    fputc('\n', stderr);
}

// The context names both issuer and subject, which the "hash" and "keyid:always" identifier values
// are computed from.
bool add_extension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
        return false;
    }
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for key with the given subject common name, valid from an hour ago for a day,
// signed by issuer_key (self-signed when issuer is null). extensions: pairs of nid and value,
// applied in order.
X509 *make_certificate(EVP_PKEY *key, const char *common_name, X509 *issuer, EVP_PKEY *issuer_key,
                       const std::vector<std::pair<int, std::string>> &extensions) {
    X509 *cert = X509_new();
    if (cert == nullptr) {
        return nullptr;
    }
    unsigned char serial[16];
    BIGNUM *bn = nullptr;
    // Any failed step leaves ok false, and every later step is skipped through short-circuiting,
    // so only one check is needed at the end.
    bool ok = X509_set_version(cert, X509_VERSION_3) == 1 && RAND_bytes(serial, 16) == 1;
    if (ok) {
        serial[0] &= 0x7F; // a positive serial number
        bn = BN_bin2bn(serial, sizeof serial, nullptr);
        ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
    }
    BN_free(bn);
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600) != nullptr &&
         X509_set_pubkey(cert, key) == 1;
    X509_NAME *name = X509_get_subject_name(cert);
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char *>(common_name), -1,
                                          -1, 0) == 1;
    // The issuer name is the issuer's subject, or the certificate's own name when it is
    // self-signed.
    ok = ok &&
         X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1;
    // For a self-signed certificate the certificate is its own issuer in the extension context.
    X509 *signer = issuer != nullptr ? issuer : cert;
    for (const auto &[nid, value] : extensions) {
        ok = ok && add_extension(cert, signer, nid, value.c_str());
    }
    // The caller passes the signing key; for a self-signed certificate that is the certificate's
    // own key.
    ok = ok && X509_sign(cert, issuer_key, EVP_sha256()) > 0;
    if (!ok) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

// The 16-byte buffer holds either address form; only the return value is used.
bool is_ip_literal(const std::string &name) {
    unsigned char address[16];
    return inet_pton(AF_INET, name.c_str(), address) == 1 ||
           inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// A fresh server key is made on every start, so clients can trust only the authority's
// certificate, never a fixed server certificate.
SSL_CTX *make_server_context(const peer_config &config) {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    if (key == nullptr) {
        report_openssl("server key");
        return nullptr;
    }
    std::string names;
    for (const std::string &host : config.host_names) {
        names += names.empty() ? "" : ",";
        names += (is_ip_literal(host) ? "IP:" : "DNS:") + host;
    }
    std::vector<std::pair<int, std::string>> extensions = {
        {NID_basic_constraints, "critical,CA:FALSE"},
        {NID_key_usage, "critical,digitalSignature"},
        {NID_ext_key_usage, "serverAuth"},
        {NID_subject_key_identifier, "hash"},
        {NID_authority_key_identifier, "keyid:always"},
    };
    if (!names.empty()) {
        extensions.emplace_back(NID_subject_alt_name, names);
    }
    const char *common_name =
        config.host_names.empty() ? "registration peer" : config.host_names.front().c_str();
    X509 *cert =
        make_certificate(key, common_name, config.signer->cert, config.signer->key, extensions);
    // The context is only made once the certificate exists; every failure path ends in one report
    // and a null result.
    SSL_CTX *tls = cert != nullptr ? SSL_CTX_new(TLS_server_method()) : nullptr;
    if (tls == nullptr || SSL_CTX_use_certificate(tls, cert) != 1 ||
        SSL_CTX_use_PrivateKey(tls, key) != 1) {
        report_openssl("server certificate");
        SSL_CTX_free(tls);
        tls = nullptr;
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return tls;
}

// Closes the file even when a write fell short; true only when every byte was written and the
// close succeeded.
bool write_file(const std::string &path, std::string_view bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// Opens and closes the log for each line, so the file is complete on disk after every event; a log
// that cannot be opened is skipped.
void log_event(const registration_peer *peer, const std::string &line) {
    if (peer->config.record_dir.empty()) {
        return;
    }
    FILE *f = fopen((peer->config.record_dir + "/log").c_str(), "ab");
    if (f != nullptr) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
}

// SSL_write takes an int length, so bytes go out in chunks of at most 1 GiB, looping over partial
// writes; any error ends with false.
bool write_all(SSL *ssl, std::string_view bytes) {
    while (!bytes.empty()) {
        const int chunk = bytes.size() > (1u << 30) ? (1 << 30) : static_cast<int>(bytes.size());
        const int n = SSL_write(ssl, bytes.data(), chunk);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Only blanks and tabs are removed.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Parses the request line and headers of head (which ends in CR LF CR LF).
bool parse_head(const std::string &head, peer_request *request) {
    // The request line is split at its first two spaces: "POST /dr.php HTTP/1.1" gives method
    // "POST", target "/dr.php", version "HTTP/1.1"; fewer than two spaces is refused.
    size_t line_end = head.find("\r\n");
    const std::string_view line = std::string_view(head).substr(0, line_end);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) {
        return false;
    }
    request->method = line.substr(0, sp1);
    request->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    request->version = line.substr(sp2 + 1);
    // head always ends in an empty line, so each search below finds a CR LF and the loop stops
    // there.
    size_t pos = line_end + 2;
    while (pos < head.size()) {
        line_end = head.find("\r\n", pos);
        if (line_end == pos) {
            break; // the empty line that ends the head
        }
        const std::string_view header = std::string_view(head).substr(pos, line_end - pos);
        const size_t colon = header.find(':');
        if (colon == std::string_view::npos) {
            return false;
        }
        // Names are kept as sent and only values are trimmed; repeated headers are all kept in
        // order, and peer_header returns the first.
        request->headers.emplace_back(header.substr(0, colon), trim(header.substr(colon + 1)));
        pos = line_end + 2;
    }
    return true;
}

// Reads one request from ssl. False when the client closed early or sent something that is
// not a request with a Content-Length (or no) body.
bool read_request(SSL *ssl, peer_request *request) {
    std::string data;
    char buffer[16 * 1024];
    size_t head_end;
    // Bytes read past the blank line stay in data and become the start of the body.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > max_head_bytes) {
            return false;
        }
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        data.append(buffer, static_cast<size_t>(n));
    }
    request->head = data.substr(0, head_end + 4);
    if (!parse_head(request->head, request)) {
        return false;
    }
    // Only bodies framed by Content-Length (or no body) are accepted; chunked requests are refused
    // outright.
    if (peer_header(*request, "Transfer-Encoding") != nullptr) {
        return false;
    }
    size_t length = 0;
    // The value must parse entirely as a decimal number of at most 64 MiB; an empty value fails.
    if (const std::string *value = peer_header(*request, "Content-Length")) {
        char *end = nullptr;
        const unsigned long long parsed = strtoull(value->c_str(), &end, 10);
        if (value->empty() || *end != '\0' || parsed > max_body_bytes) {
            return false;
        }
        length = static_cast<size_t>(parsed);
    }
    // The interim answer is sent after the head is accepted and before the body is read, so a
    // client waiting for it goes on sending.
    const std::string *expect = peer_header(*request, "Expect");
    if (expect != nullptr && equals_ignoring_case(*expect, "100-continue") &&
        !write_all(ssl, "HTTP/1.1 100 Continue\r\n\r\n")) {
        return false;
    }
    request->body = data.substr(head_end + 4);
    while (request->body.size() < length) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        request->body.append(buffer, static_cast<size_t>(n));
    }
    // A read can bring more bytes than Content-Length announced; such a request is refused instead
    // of being cut.
    return request->body.size() == length;
}

// Codes without a phrase here are sent with the phrase "Status".
const char *reason_phrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// Empty pieces are dropped first, so {"", "x"} goes out as one body with a Content-Length. Every
// reply announces Connection: close, and write errors end it without notice.
void send_reply(registration_peer *peer, SSL *ssl, const peer_reply &reply) {
    std::vector<std::string_view> pieces;
    std::copy_if(reply.pieces.begin(), reply.pieces.end(), std::back_inserter(pieces),
                 [](const std::string &piece) { return !piece.empty(); });
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       reason_phrase(reply.status) +
                       "\r\nContent-Type: text/plain\r\nConnection: close\r\n";
    if (pieces.size() <= 1) {
        const std::string_view body = pieces.empty() ? std::string_view() : pieces.front();
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        if (write_all(ssl, head)) {
            write_all(ssl, body);
        }
        return;
    }
    head += "Transfer-Encoding: chunked\r\n\r\n";
    bool ok = write_all(ssl, head);
    for (size_t i = 0; ok && i < pieces.size(); i++) {
        if (i > 0) {
            // The pause falls only between chunks, never before the first.
            std::this_thread::sleep_for(std::chrono::milliseconds(peer->config.piece_pause_ms));
        }
        char size_line[32];
        // Chunk sizes are hexadecimal: a 26-byte piece gives "1a\r\n".
        snprintf(size_line, sizeof size_line, "%zx\r\n", pieces[i].size());
        ok = write_all(ssl, std::string(size_line) + std::string(pieces[i]) + "\r\n");
    }
    if (ok) {
        // The closing zero chunk is sent only when every piece was written.
        write_all(ssl, "0\r\n\r\n");
    }
}

// The connection is counted before the handshake, so connections whose handshake fails are counted
// too.
void serve_connection(registration_peer *peer, int fd) {
    size_t connection;
    {
        std::lock_guard<std::mutex> guard(peer->lock);
        connection = ++peer->connections;
    }
    log_event(peer, "connection " + std::to_string(connection));
    // A client that stalls must not hold the peer for ever.
    timeval timeout = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    SSL *ssl = SSL_new(peer->tls);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
        // Clears the handshake's errors so that they do not appear in a later report_openssl line.
        ERR_clear_error();
        size_t failures;
        {
            std::lock_guard<std::mutex> guard(peer->lock);
            failures = ++peer->tls_failures;
        }
        log_event(peer, "tls-failed " + std::to_string(failures));
        SSL_free(ssl);
        return;
    }
    peer_request request;
    if (read_request(ssl, &request)) {
        size_t index;
        {
            std::lock_guard<std::mutex> guard(peer->lock);
            // Numbers come from the position in the list, taken under the lock; requests that
            // failed to read take no number.
            peer->requests.push_back(request);
            index = peer->requests.size();
        }
        // Both files are written before the answer, so a client holding the answer can rely on
        // them.
        if (!peer->config.record_dir.empty()) {
            const std::string stem = peer->config.record_dir + "/request-" + std::to_string(index);
            write_file(stem + ".head", request.head);
            write_file(stem + ".body", request.body);
        }
        log_event(peer,
                  "request " + std::to_string(index) + " " + request.method + " " + request.target);
        // Request 1 takes replies[0]; with two scripted replies the third and later requests take
        // default_reply.
        const peer_reply &reply = index <= peer->config.replies.size()
                                      ? peer->config.replies[index - 1]
                                      : peer->config.default_reply;
        if (!reply.close_without_answer) {
            send_reply(peer, ssl, reply);
        }
    }
    // Shutdown and free run whether or not a request was read or answered.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
}

// Connections are served one after another on this thread; others wait in the listen backlog of 16
// meanwhile.
void serve(registration_peer *peer) {
    while (!peer->stopping.load()) {
        pollfd waiting = {peer->listener, POLLIN, 0};
        if (poll(&waiting, 1, 50) <= 0) {
            continue;
        }
        const int fd = accept(peer->listener, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        serve_connection(peer, fd);
        close(fd);
    }
}

} // namespace

// Self-signed: no issuer is given and the authority's own key signs.
peer_authority *peer_authority_new(const char *common_name) {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = nullptr;
    if (key != nullptr) {
        cert = make_certificate(key, common_name, nullptr, key,
                                {{NID_basic_constraints, "critical,CA:TRUE"},
                                 {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                 {NID_subject_key_identifier, "hash"}});
    }
    if (cert == nullptr) {
        report_openssl("authority certificate");
        EVP_PKEY_free(key);
        return nullptr;
    }
    return new peer_authority{key, cert};
}

bool peer_authority_write_pem(const peer_authority *authority, const char *path) {
    FILE *f = fopen(path, "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = PEM_write_X509(f, authority->cert) == 1;
    return fclose(f) == 0 && ok;
}

void peer_authority_free(peer_authority *authority) {
    if (authority != nullptr) {
        X509_free(authority->cert);
        EVP_PKEY_free(authority->key);
        delete authority;
    }
}

// Linear search; the first header whose name matches wins.
const std::string *peer_header(const peer_request &request, std::string_view name) {
    for (const auto &[key, value] : request.headers) {
        if (equals_ignoring_case(key, name)) {
            return &value;
        }
    }
    return nullptr;
}

registration_peer *peer_start(const peer_config &config) {
    if (config.signer == nullptr) {
        fprintf(stderr, "registration peer: no signing authority given\n");
        return nullptr;
    }
    // Ignored before any connection exists, so a client closing early makes writes fail instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX *tls = make_server_context(config);
    if (tls == nullptr) {
        return nullptr;
    }
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(config.port);
    socklen_t length = sizeof address;
    // With port 0 the system picks a port, and getsockname reads back the one bound.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        perror("registration peer: listening socket");
        if (listener >= 0) {
            close(listener);
        }
        SSL_CTX_free(tls);
        return nullptr;
    }
    auto *peer = new registration_peer{};
    peer->config = config;
    peer->tls = tls;
    peer->listener = listener;
    peer->port = ntohs(address.sin_port);
    // The thread starts only after every field it reads is set.
    peer->thread = std::thread(serve, peer);
    return peer;
}

uint16_t peer_port(const registration_peer *peer) {
    return peer->port;
}

std::string peer_url(const registration_peer *peer) {
    return "https://127.0.0.1:" + std::to_string(peer->port) + "/dr.php";
}

// Returns a copy taken under the lock, so tests can read it while the serve thread appends.
std::vector<peer_request> peer_requests(registration_peer *peer) {
    std::lock_guard<std::mutex> guard(peer->lock);
    return peer->requests;
}

size_t peer_connections(registration_peer *peer) {
    std::lock_guard<std::mutex> guard(peer->lock);
    return peer->connections;
}

size_t peer_tls_failures(registration_peer *peer) {
    std::lock_guard<std::mutex> guard(peer->lock);
    return peer->tls_failures;
}

// The thread is joined before the listener and context are freed, since it uses both until it
// ends; the join may wait for a connection in progress.
void peer_stop(registration_peer *peer) {
    if (peer == nullptr) {
        return;
    }
    peer->stopping.store(true);
    peer->thread.join();
    close(peer->listener);
    SSL_CTX_free(peer->tls);
    delete peer;
}

// An empty body is accepted with no fields without walking it; otherwise every pair must decode
// for the walk to finish.
bool peer_decode_form(std::string_view body, std::vector<form_field> *fields) {
    fields->clear();
    if (body.empty()) {
        return true;
    }
    return walk_form_pairs(body, [fields](std::string_view name, std::string_view value) {
               form_field field;
               if (!percent_decode(name, true, &field.name) ||
                   !percent_decode(value, true, &field.value)) {
                   return false;
               }
               fields->push_back(std::move(field));
               return true;
           }) == form_walk::done;
}

// The reply is reset first, so a failed parse leaves no fields from an earlier reply.
bool peer_parse_reply(std::string_view text, peer_reply *reply) {
    *reply = peer_reply();
    if (text == "close") {
        reply->close_without_answer = true;
        return true;
    }
    const size_t colon = text.find(':');
    const std::string_view status = text.substr(0, colon);
    // Exactly three digits are needed, so "5000" and "50" fail, and "099" passes here but fails
    // the range check.
    if (status.size() != 3 || status.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    reply->status = std::stoi(std::string(status));
    if (reply->status < 100 || reply->status > 599) {
        return false;
    }
    // "500" alone gives status 500 with no pieces, answered with an empty body.
    if (colon == std::string_view::npos) {
        return true;
    }
    std::string_view body = text.substr(colon + 1);
    while (true) {
        // With no "|" left, bar is the remaining size, so the last piece is taken and the loop
        // ends; "200:a|b%7Cc" yields pieces "a" and "b|c", and "200:" one empty piece.
        const size_t bar = std::min(body.find('|'), body.size());
        std::string piece;
        if (!percent_decode(body.substr(0, bar), false, &piece)) {
            return false;
        }
        reply->pieces.push_back(std::move(piece));
        if (bar == body.size()) {
            return true;
        }
        body.remove_prefix(bar + 1);
    }
}
