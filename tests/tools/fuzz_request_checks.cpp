// Feeds hostile request heads to the service's request checks. The first byte picks the
// check: the head checks (with find_head_end in front, as the listener uses them), the target
// split, or the PROXY header. Besides crashes and memory faults it checks what the listener
// relies on: an accepted head has no NUL, bare CR or LF (has_bare_lf agrees), folded line or
// line without a colon, no more fields than allowed, no Transfer- or Content-Encoding, a
// length within the limit, one Host at most and one in HTTP/1.1; and the HTTP parser reads
// the same length from it as the checks did.
#include <boost/beast/http.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy_header.h"
#include "request_checks.h"

namespace {

namespace http = boost::beast::http;

bool has_prefix_lower(std::string_view line, std::string_view lower_name) {
    if (line.size() < lower_name.size()) {
        return false;
    }
    for (size_t i = 0; i < lower_name.size(); ++i) {
        const char c = line[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower_name[i]) {
            return false;
        }
    }
    return true;
}

// The rules restated plainly, line by line, for an accepted head.
void check_accepted(std::string_view head, const head_limits &limits, const head_check &got) {
    if (head.size() > limits.head_bytes || got.content_length > limits.body_bytes) {
        abort();
    }
    if (has_bare_lf(head, limits.head_bytes)) {
        abort();
    }
    size_t fields = 0;
    size_t hosts = 0;
    const std::string_view request_line = head.substr(0, head.find("\r\n"));
    size_t start = request_line.size() + 2;
    while (start < head.size() - 2) {
        const size_t end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, end - start);
        if (line.empty() || line[0] == ' ' || line[0] == '\t' ||
            line.find(':') == std::string_view::npos || line.find('\r') != std::string_view::npos ||
            line.find('\n') != std::string_view::npos ||
            line.find('\0') != std::string_view::npos) {
            abort();
        }
        if (has_prefix_lower(line, "transfer-encoding:") ||
            has_prefix_lower(line, "content-encoding:")) {
            abort();
        }
        hosts += has_prefix_lower(line, "host:") ? 1 : 0;
        ++fields;
        start = end + 2;
    }
    const bool version_11 =
        request_line.size() >= 9 && request_line.substr(request_line.size() - 9) == " HTTP/1.1";
    if (fields > limits.fields || hosts > 1 || (version_11 && hosts == 0)) {
        abort();
    }
    // What the parser makes of it: if it takes the head at all, the same length.
    http::request_parser<http::empty_body> parser;
    parser.eager(false);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(head.data(), head.size()), ec);
    if (!ec && parser.is_header_done()) {
        const auto length = parser.content_length();
        if (length.value_or(0) != got.content_length) {
            abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    head_limits limits;
    limits.head_bytes = 512; // small, so that the fuzzer reaches the limits too
    limits.fields = 8;
    limits.body_bytes = 4096;
    switch (data[0] % 3) {
    case 0: {
        const size_t end = find_head_end(rest, limits.head_bytes);
        if (end == 0) {
            return 0;
        }
        if (end > limits.head_bytes || rest.substr(end - 4, 4) != "\r\n\r\n") {
            abort();
        }
        const std::string_view head = rest.substr(0, end);
        const head_check got = check_request_head(head, limits);
        if (got.refusal == refusal_none) {
            check_accepted(head, limits, got);
        } else if (refusal_status(got.refusal) < 400 || got.why == nullptr) {
            abort();
        }
        break;
    }
    case 1: {
        std::string path;
        std::string query;
        if (split_request_target(rest, &path, &query) &&
            (path.empty() || path[0] != '/' || path.size() + query.size() > rest.size())) {
            abort();
        }
        break;
    }
    default: {
        size_t whole = 0;
        ip_address client;
        const proxy_parse parsed = parse_proxy_header(rest, &whole, &client);
        if ((parsed == proxy_client || parsed == proxy_local) &&
            (whole > rest.size() || whole < proxy_header_fixed_bytes ||
             whole > proxy_header_max_bytes)) {
            abort();
        }
        break;
    }
    }
    return 0;
}
