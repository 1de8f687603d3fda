// The console on a listener of its own: its routes for http_listener, each run on the
// listener's worker pool (they wait on the console's own store connections), an export
// streamed to the client in pieces of bounded size.
#ifndef KV_TOOLS_CONSOLE_LISTENER_H
#define KV_TOOLS_CONSOLE_LISTENER_H

#include <memory>
#include <vector>

#include "console_pages.h"
#include "http_listener.h"

// The listener's limits for the console: form bodies of a few kilobytes, and the requests'
// deadlines of the service; the export's writes are bounded one by one, not as a whole.
listener_limits console_listener_limits(const listener_limits &service_limits);

// Serves the console on config: a route for every console page (console_page_keys), after the
// routes that config holds already (GET /metrics), and the console's answer to any method and
// path outside them all (console_unrouted). The routes hold on to app.
void add_console_routes(listener_config *config, std::shared_ptr<console_app> app);

// Splits "ADDRESS:PORT" ("[v6]:PORT" for IPv6) into *address and *port; false when it is not
// that form or the port is not 0..65535.
bool parse_listen_address(std::string_view text, std::string *address, uint16_t *port);

#endif
