// GET /metrics: the process's metrics for a scraper. Allowed from a loopback address (a
// scraper on the same host), or with the bearer token of --metrics-token-file (a scraper
// elsewhere); every other request gets 401 and no figures. The token is compared in constant
// time, so that the time of a refusal tells nothing of it.
#ifndef KV_TOOLS_METRICS_ROUTE_H
#define KV_TOOLS_METRICS_ROUTE_H

#include <string>
#include <string_view>

#include "http_message.h"
#include "metrics.h"

// Reads the token from the first line of the file at path (a line end after it is allowed):
// 16 to 512 characters of the bearer token alphabet (letters, digits, "-._~+/", then "="
// padding). The file must not be readable or writable by group or others. False with the
// reason in *error otherwise.
bool load_metrics_token(const char *path, std::string *token, std::string *error);

// Whether address (as the listener gives it, IPv4 or IPv6 text) is a loopback address:
// 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6.
bool is_loopback_address(std::string_view address);

// Answers request (already routed to /metrics) with registry's exposition. token is the
// configured bearer token, or empty when there is none (then only loopback is allowed).
http_response metrics_route(const http_request &request, const std::string &token,
                            const metrics_registry &registry);

#endif
