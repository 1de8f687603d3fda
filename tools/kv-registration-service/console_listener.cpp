#include "console_listener.h"

#include <charconv>

namespace {

// An export goes out in pieces of about this size (a row is far smaller), so that a million
// rows are a few thousand writes, and never more than one piece is held.
constexpr size_t export_piece_bytes = 64 * 1024;

void answer(console_app &app, const http_request &request, response_stream &reply) {
    console_reply r = console_route(app, request);
    if (!r.stream) {
        reply.respond(std::move(r.response));
        return;
    }
    if (!reply.begin(r.response.status, std::move(r.response.fields))) {
        return;
    }
    std::string piece;
    piece.reserve(export_piece_bytes);
    const bool whole = r.stream([&](std::string_view part) {
        piece += part;
        if (piece.size() < export_piece_bytes) {
            return true;
        }
        const bool taken = reply.write(piece);
        piece.clear();
        return taken;
    });
    // A cut export ends without its last chunk, so the client sees that it is incomplete.
    if (whole && (piece.empty() || reply.write(piece))) {
        reply.finish();
    }
}

} // namespace

listener_limits console_listener_limits(const listener_limits &service_limits) {
    listener_limits limits = service_limits;
    // No more than the largest form needs: the intake page's upload and its confirmation.
    limits.head.body_bytes = console_body_limit();
    return limits;
}

std::vector<http_route> console_http_routes(std::shared_ptr<console_app> app) {
    const struct {
        const char *method;
        const char *path;
    } pages[] = {
        {"GET", "/style.css"},     {"GET", "/login"},    {"POST", "/login"},
        {"POST", "/logout"},       {"GET", "/"},         {"GET", "/registrations"},
        {"GET", "/registration"},  {"GET", "/machine"},  {"GET", "/export.csv"},
        {"GET", "/events"},        {"GET", "/erase"},    {"POST", "/erase"},
        {"GET", "/favicon.ico"},   {"GET", "/intake"},   {"POST", "/intake"},
        {"POST", "/intake/store"}, {"GET", "/machines"},
    };
    std::vector<http_route> routes;
    for (const auto &p : pages) {
        http_route route;
        route.method = p.method;
        route.path = p.path;
        route.answer_on_pool = [app](const http_request &request, response_stream &reply) {
            answer(*app, request, reply);
        };
        routes.push_back(std::move(route));
    }
    return routes;
}

bool parse_listen_address(std::string_view text, std::string *address, uint16_t *port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        return false;
    }
    std::string_view host = text.substr(0, colon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') {
            return false;
        }
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return false; // an IPv6 address needs its brackets
    }
    const std::string_view digits = text.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        value > 65535) {
        return false;
    }
    *address = std::string(host);
    *port = static_cast<uint16_t>(value);
    return true;
}
