#include "console_listener.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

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

void add_console_routes(listener_config *config, std::shared_ptr<console_app> app) {
    // The method and path of every route of the listener, for the answer outside them.
    std::vector<std::pair<std::string, std::string>> served(config->routes.size());
    std::transform(config->routes.begin(), config->routes.end(), served.begin(),
                   [](const http_route &route) {
                       return std::pair{route.method, route.path};
                   });
    for (const console_page_key &page : console_page_keys()) {
        served.emplace_back(page.method, page.path);
        http_route route;
        route.method = page.method;
        route.path = page.path;
        route.answer_on_pool = [app](const http_request &request, response_stream &reply) {
            answer(*app, request, reply);
        };
        config->routes.push_back(std::move(route));
    }
    config->unrouted.answer_on_pool = [served = std::move(served)](const http_request &request,
                                                                   response_stream &reply) {
        std::vector<console_page_key> keys;
        for (const auto &[method, path] : served) {
            keys.push_back({method.c_str(), path.c_str()});
        }
        reply.respond(console_unrouted(request, keys).response);
    };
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
