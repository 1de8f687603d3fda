/*
 * Pure checks over the raw bytes of an HTTP/1.x request head, used before any parsing.
 * leading_blank_lines, find_head_end and has_bare_lf let the caller skip stray CR LF pairs and
 * find where a head ends within a byte limit. check_request_head then scans that whole head: bytes
 * first, then each field line, then the rules that span fields. Each fault returns at once through
 * refuse, so the first one found decides the refusal. split_request_target reduces an accepted
 * target to a path and a query.
 */
#include "request_checks.h"

#include <algorithm>

#include "ascii_text.h"

namespace {

bool starts_with_lower(std::string_view text, std::string_view lower_prefix) {
    return text.size() >= lower_prefix.size() &&
           equals_ignoring_case(text.substr(0, lower_prefix.size()), lower_prefix);
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// RFC 9110, section 5.6.2: tchar.
bool is_token_char(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Builds a refused head_check whose other members keep their defaults (no length, not chunked).
head_check refuse(request_refusal refusal, const char *why) {
    head_check check;
    check.refusal = refusal;
    check.why = why;
    return check;
}

} // namespace

unsigned refusal_status(request_refusal refusal) {
    switch (refusal) {
    case refusal_none:
        return 0;
    case refusal_malformed:
        return 400;
    case refusal_head_too_large:
        return 431;
    case refusal_body_too_large:
        return 413;
    case refusal_encoded:
        return 415;
    case refusal_length_required:
        return 411;
    }
    // Reached only for a value outside the enum, which is then treated as malformed.
    return 400;
}

size_t leading_blank_lines(std::string_view data) {
    size_t n = 0;
    // A lone CR, or a CR as the last byte, ends the count. "\r\n\r\nGET" gives 4.
    while (n + 1 < data.size() && data[n] == '\r' && data[n + 1] == '\n') {
        n += 2;
    }
    return n;
}

size_t find_head_end(std::string_view data, size_t limit) {
    // Cutting at limit means a terminator that straddles the limit is not found. The result counts
    // the 4 terminator bytes, so "GET / HTTP/1.0\r\n\r\n" gives 18.
    const size_t at = data.substr(0, limit).find("\r\n\r\n");
    return at == std::string_view::npos ? 0 : at + 4;
}

bool has_bare_lf(std::string_view data, size_t limit) {
    data = data.substr(0, limit);
    for (size_t at = data.find('\n'); at != std::string_view::npos; at = data.find('\n', at + 1)) {
        // An LF as the very first byte has no CR before it, so it counts as bare.
        if (at == 0 || data[at - 1] != '\r') {
            return true;
        }
    }
    return false;
}

head_check check_request_head(std::string_view head, const head_limits &limits) {
    if (head.size() > limits.head_bytes) {
        return refuse(refusal_head_too_large, "request line and fields too long");
    }
    // Checked before the byte scan, so the line split below can rely on the final CR LF CR LF.
    if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") {
        return refuse(refusal_malformed, "head does not end in a blank line");
    }
    // Every CR must start a CR LF, every LF end one, and no NUL may appear anywhere.
    for (size_t i = 0; i < head.size(); ++i) {
        const char c = head[i];
        if (c == '\0') {
            return refuse(refusal_malformed, "NUL in the head");
        }
        if (c == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) {
            return refuse(refusal_malformed, "bare CR in the head");
        }
        if (c == '\n' && (i == 0 || head[i - 1] != '\r')) {
            return refuse(refusal_malformed, "bare LF in the head");
        }
    }
    // Dropping the last CR LF leaves every line, the last field line included, ending in CR LF.
    // That is why find below always finds one.
    const std::string_view lines = head.substr(0, head.size() - 2); // each line ends in CR LF
    const std::string_view request_line = lines.substr(0, lines.find("\r\n"));
    size_t start = request_line.size() + 2; // past the request line
    size_t fields = 0;
    size_t content_lengths = 0;
    size_t hosts = 0;
    head_check check;
    bool transfer_encoding = false;
    while (start < lines.size()) {
        const size_t end = lines.find("\r\n", start);
        const std::string_view line = lines.substr(start, end - start);
        start = end + 2;
        if (line.front() == ' ' || line.front() == '\t') {
            return refuse(refusal_malformed, "folded field line");
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return refuse(refusal_malformed, "field line without a colon");
        }
        const std::string_view name = line.substr(0, colon);
        // all_of is true for an empty name, so an empty name passes here and is caught by the
        // check after.
        if (!std::all_of(name.begin(), name.end(), is_token_char)) {
            return refuse(refusal_malformed, "field name that is not a token");
        }
        if (name.empty()) {
            return refuse(refusal_malformed, "empty field name");
        }
        const std::string_view value = trim_blanks(line.substr(colon + 1));
        for (const char c : value) {
            const auto u = static_cast<unsigned char>(c);
            // A tab is allowed, and so are bytes from 0x80 up. Other C0 controls and DEL are
            // refused.
            if ((u < 0x20 && c != '\t') || u == 0x7F) {
                return refuse(refusal_malformed, "control character in a field value");
            }
        }
        // Lines are counted only after their syntax passes, so an excess line that is also
        // malformed gets 400, not 431.
        if (++fields > limits.fields) {
            return refuse(refusal_head_too_large, "too many fields");
        }
        if (equals_ignoring_case(name, "content-length")) {
            if (++content_lengths > 1) {
                return refuse(refusal_malformed, "more than one Content-Length");
            }
            if (value.empty()) {
                return refuse(refusal_malformed, "empty Content-Length");
            }
            uint64_t length = 0;
            for (const char c : value) {
                if (c < '0' || c > '9') {
                    return refuse(refusal_malformed, "Content-Length that is not plain digits");
                }
                // Past the body limit the rest need not be read exactly (and cannot overflow).
                if (length <= limits.body_bytes) {
                    length = length * 10 + static_cast<uint64_t>(c - '0');
                }
            }
            check.content_length = length;
        } else if (equals_ignoring_case(name, "transfer-encoding")) {
            if (!limits.allow_transfer_encoding) {
                return refuse(refusal_length_required, "Transfer-Encoding instead of a length");
            }
            // A second Transfer-Encoding line is refused, and so is any value but exactly
            // "chunked" after trimming, so "gzip, chunked" fails.
            if (transfer_encoding || !equals_ignoring_case(value, "chunked")) {
                return refuse(refusal_malformed, "Transfer-Encoding other than chunked");
            }
            transfer_encoding = true;
        } else if (equals_ignoring_case(name, "content-encoding")) {
            if (!limits.allow_content_encoding) {
                return refuse(refusal_encoded, "Content-Encoding");
            }
        } else if (equals_ignoring_case(name, "host") && ++hosts > 1) {
            return refuse(refusal_malformed, "more than one Host");
        }
    }
    // RFC 9112, section 3.2: an HTTP/1.1 request names its host; HTTP/1.0 need not.
    const std::string_view version_11 = " HTTP/1.1";
    // The version must match exactly, case included. A request line too short to hold it is
    // treated as not HTTP/1.1.
    if (hosts == 0 && request_line.size() >= version_11.size() &&
        request_line.substr(request_line.size() - version_11.size()) == version_11) {
        return refuse(refusal_malformed, "HTTP/1.1 without a Host");
    }
    // Reachable only when Transfer-Encoding is allowed, since otherwise it was refused above with
    // 411.
    if (transfer_encoding && content_lengths > 0) {
        return refuse(refusal_malformed, "both Transfer-Encoding and Content-Length");
    }
    // content_length is 0 without a Content-Length, so a chunked head passes here. Its body is
    // held to body_bytes elsewhere.
    if (check.content_length > limits.body_bytes) {
        return refuse(refusal_body_too_large, "body over the limit");
    }
    check.chunked = transfer_encoding;
    return check;
}

bool split_request_target(std::string_view target, std::string *path, std::string *query) {
    bool absolute = false;
    if (starts_with_lower(target, "http://") || starts_with_lower(target, "https://")) {
        // The scheme check above means the first "//" follows the scheme, so authority indexes the
        // host's first character.
        const size_t authority = target.find("//") + 2;
        const size_t end = target.find_first_of("/?#", authority);
        if (end == authority) {
            return false; // no host
        }
        target = end == std::string_view::npos ? std::string_view() : target.substr(end);
        absolute = true;
    } else if (target.empty() || target.front() != '/') {
        // Anything else must be origin-form, so "*", "h:443" and "p/q" are refused.
        return false;
    }
    target = target.substr(0, target.find('#'));
    const size_t question = target.find('?');
    const std::string_view path_part = target.substr(0, question);
    // An absolute-form target without a path ("https://host?q") stands for "/".
    path->assign(absolute && path_part.empty() ? std::string_view("/") : path_part);
    query->assign(question == std::string_view::npos ? std::string_view()
                                                     : target.substr(question + 1));
    return true;
}
