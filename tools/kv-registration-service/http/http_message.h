// The plain form of one HTTP exchange as the service's listeners hand it to a route, and as a
// route answers it. The listener has already enforced its limits and framing rules on the
// request (sizes, field count, one Content-Length, no folded lines), so a route sees only
// requests it may read as they stand.
#ifndef KV_TOOLS_HTTP_MESSAGE_H
#define KV_TOOLS_HTTP_MESSAGE_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct http_request {
    std::string method; // as sent: "GET", "POST", ...
    std::string path;   // the target's path (an absolute-form target reduced to it), undecoded
    std::string query;  // what followed '?', undecoded; empty when there was none
    // Header fields in the order sent, names lower-cased, values without surrounding blanks.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    std::string client_address; // the client's address (from a trusted proxy's PROXY header)

    // The value of the first field called name (lower-case), or null.
    const std::string *field(std::string_view name) const {
        for (const auto &[field_name, value] : fields) {
            if (field_name == name) {
                return &value;
            }
        }
        return nullptr;
    }
};

struct http_response {
    unsigned status = 200;
    // Fields to send, such as {"content-type", "text/html; charset=utf-8"}; the listener adds
    // Content-Length (or chunked framing for a streamed body), Date and Connection itself.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
};

#endif
