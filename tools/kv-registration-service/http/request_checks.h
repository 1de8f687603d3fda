// The checks that a request's head must pass before anything of it is parsed or its body read:
// the raw scan for what the HTTP parser would take without a trace (folded lines, a bare CR,
// NUL, a line without a colon, more fields than allowed) and the framing rules (one plain
// Content-Length, no Transfer-Encoding, no Content-Encoding, a body within its limit, one Host
// and, in HTTP/1.1, no fewer). Pure
// functions over bytes, so that they can be fuzzed and tested apart from any socket.
#ifndef KV_TOOLS_REQUEST_CHECKS_H
#define KV_TOOLS_REQUEST_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Why a request is refused; each maps to one status (refusal_status). Every refusal closes the
// connection.
enum request_refusal {
    refusal_none,
    refusal_malformed,       // 400: framing or syntax that two readers could take differently
    refusal_head_too_large,  // 431: more head bytes or fields than allowed
    refusal_body_too_large,  // 413
    refusal_encoded,         // 415: a Content-Encoding (the body would have to be unpacked)
    refusal_length_required, // 411: Transfer-Encoding instead of a Content-Length
};

// The HTTP status of a refusal (0 for refusal_none).
unsigned refusal_status(request_refusal refusal);

struct head_limits {
    size_t head_bytes = 8192; // request line, fields and the blank line that ends them
    size_t fields = 64;
    uint64_t body_bytes = 4096;
    bool allow_content_encoding = false;
    bool allow_transfer_encoding = false; // chunked request bodies (still within body_bytes)
};

// The number of bytes of CR LF pairs at the start of data (a client may send one after a
// body; they are skipped before the next request).
size_t leading_blank_lines(std::string_view data);

// The length of the head at the start of data, up to and including the CR LF CR LF that ends
// it, or 0 when data holds no whole head yet. Only the first limit bytes are searched, so a
// head longer than limit is never found (the caller refuses it with 431 once it holds more
// than limit bytes).
size_t find_head_end(std::string_view data, size_t limit);

// Whether the first limit bytes of data hold an LF that no CR comes before. A head that has
// one can never end in CR LF CR LF as it must, so the caller refuses it at once instead of
// waiting for more bytes.
bool has_bare_lf(std::string_view data, size_t limit);

struct head_check {
    request_refusal refusal = refusal_none;
    const char *why = nullptr;   // for the log: what was wrong; static text
    uint64_t content_length = 0; // 0 when there was none
    bool chunked = false;        // Transfer-Encoding allowed and given
};

// Checks a whole head (as find_head_end delimits it, ending in CR LF CR LF). The first fault
// found decides the refusal.
head_check check_request_head(std::string_view head, const head_limits &limits);

// Splits a request target into its path and query: an origin-form target ("/p?q") as it
// stands, an absolute-form one ("https://host:port/p?q") reduced to its path ("/" when it has
// none). False for any other form ("*", an authority, a relative path).
bool split_request_target(std::string_view target, std::string *path, std::string *query);

#endif
