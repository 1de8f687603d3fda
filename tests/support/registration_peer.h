// The registration test peer: a real HTTPS server on loopback that stands in for the vendor's
// registration service. It records every request it receives (request line, headers, raw body)
// and answers each one with a scripted reply. Its certificates are made at run time: an
// authority (whose certificate a client is given to trust) signs the server's certificate.
//
// Used in-process by tests (peer_start runs it on its own thread) and as the standalone
// program registration-peer (registration_peer_main.cpp) by tests that run a whole program.
#ifndef KV_TESTS_REGISTRATION_PEER_H
#define KV_TESTS_REGISTRATION_PEER_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A certificate authority: an EC P-256 key and its self-signed certificate.
struct peer_authority;

// A new authority with the given common name; null (and a line on stderr) when OpenSSL fails.
peer_authority *peer_authority_new(const char *common_name);
// Writes the authority's certificate as PEM to path (created or emptied). False on failure.
bool peer_authority_write_pem(const peer_authority *authority, const char *path);
void peer_authority_free(peer_authority *authority);

// One scripted answer.
struct peer_reply {
    int status = 200; // HTTP status code of the answer
    // The body. With at most one piece it is sent in one write with a Content-Length; with
    // several, as chunked transfer coding, one chunk per piece, pausing between chunks so that
    // they reach the client one by one. Empty pieces are skipped.
    std::vector<std::string> pieces;
    // Read the request, record it, then close the connection without a byte of answer.
    bool close_without_answer = false;
};

// One request as received.
struct peer_request {
    std::string method;                                       // "POST"
    std::string target;                                       // "/dr.php"
    std::string version;                                      // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers; // in order, values trimmed
    std::string head; // request line and header lines exactly as received, CR LF included
    std::string body; // the raw body bytes
};

// The value of the first header called name (ASCII case-insensitive); null when absent.
const std::string *peer_header(const peer_request &request, std::string_view name);

struct peer_config {
    // The port on 127.0.0.1; 0: a free one, chosen by the system. A program whose endpoint is
    // fixed when it is built (the shipped program) needs the port it was built with.
    uint16_t port = 0;
    // Signs the server certificate. Required; must outlive peer_start (the certificate is
    // made there).
    const peer_authority *signer = nullptr;
    // Names the server certificate is issued for (subjectAltName, and the first also as the
    // common name); IPv4/IPv6 literals become IP address entries.
    std::vector<std::string> host_names = {"localhost", "127.0.0.1"};
    // The i-th request (from 0) is answered with replies[i]; later ones with default_reply.
    std::vector<peer_reply> replies;
    peer_reply default_reply; // 200 with an empty body unless set
    int piece_pause_ms = 100; // pause between chunks of a reply in pieces
    // When not empty, every event is also written to this existing directory:
    //   log                 one line per event: "connection N", "tls-failed N",
    //                       "request N METHOD TARGET" (N counts from 1 for each kind)
    //   request-N.head      request line and headers as received
    //   request-N.body      the raw body
    // A request's files are complete before its answer is sent.
    std::string record_dir;
};

struct registration_peer;

// Starts listening on 127.0.0.1 on config.port (a free port for 0) and serves connections one after
// another on a thread of its own until peer_stop. Null (and a line on stderr) on failure. Ignores
// SIGPIPE for the whole process, since a client may close while the peer still writes.
registration_peer *peer_start(const peer_config &config);
uint16_t peer_port(const registration_peer *peer);
// "https://127.0.0.1:PORT/dr.php".
std::string peer_url(const registration_peer *peer);
// A copy of the requests recorded so far, in order of arrival.
std::vector<peer_request> peer_requests(registration_peer *peer);
// TCP connections accepted so far (a failed TLS handshake counts too).
size_t peer_connections(registration_peer *peer);
// Connections whose TLS handshake failed.
size_t peer_tls_failures(registration_peer *peer);
// Stops serving, joins the thread and frees the peer. Null does nothing.
void peer_stop(registration_peer *peer);

// application/x-www-form-urlencoded decoding, strictly: the body is split at every "&";
// each piece must hold a "=", which splits name and value; in both, "+" becomes a blank and
// "%XX" (hex of either case) the byte XX. False, with *fields left partly filled, for an empty
// piece, a piece without "=", or a "%" not followed by two hex digits.
struct form_field {
    std::string name;
    std::string value;
};
bool peer_decode_form(std::string_view body, std::vector<form_field> *fields);

// Parses a reply as given on registration-peer's command line:
//   "close"                 close without answer
//   "STATUS"                that status, empty body
//   "STATUS:BODY"           BODY split at every "|" into pieces, each percent-decoded
//                           (so "%7C" is a literal "|" and "%25" a "%")
// False for anything else (status outside 100..599, a bad escape).
bool peer_parse_reply(std::string_view text, peer_reply *reply);

#endif
