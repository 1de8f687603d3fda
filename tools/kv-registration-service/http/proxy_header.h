// The binary PROXY header (version 2) that a TCP load balancer sends before the client's own
// bytes, naming the client's address. Taken only from the balancers the operator trusts: from
// anyone else it would let a client choose the address it is counted and logged under.
#ifndef KV_TOOLS_PROXY_HEADER_H
#define KV_TOOLS_PROXY_HEADER_H

#include <cstddef>
#include <string_view>

#include "client_networks.h"

// The fixed part: the 12-byte signature, version and command, family, and the length of the
// rest (big-endian).
constexpr size_t proxy_header_fixed_bytes = 16;
// Longest header taken (addresses and a few TLVs); a longer one is refused as invalid.
constexpr size_t proxy_header_max_bytes = 16 + 1024;

enum proxy_parse {
    proxy_need_more, // *header_bytes says how many bytes the whole header needs (0: unknown yet)
    proxy_client,    // *client holds the client's source address
    proxy_local,     // the balancer's own connection (a health check): keep the peer address
    proxy_invalid,
};

// Parses the header at the start of data. *header_bytes is the whole header's length once
// the fixed part is there (for every result but proxy_invalid).
proxy_parse parse_proxy_header(std::string_view data, size_t *header_bytes, ip_address *client);

#endif
