// Client addresses as the connection caps see them: each address belongs to a network (a /24
// for IPv4, an IPv4-mapped IPv6 address counted as its IPv4 one, a /64 for IPv6, the block
// one subscriber is typically given), and the caps count open connections per network and in
// all, so that one client cannot take the whole service by using many addresses (the caps
// themselves: admission_table.h).
#ifndef KV_TOOLS_CLIENT_NETWORKS_H
#define KV_TOOLS_CLIENT_NETWORKS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// An IPv4 address (v6 false, the first 4 bytes) or an IPv6 one. IPv4-mapped IPv6 addresses
// are always held as IPv4.
struct ip_address {
    bool v6 = false;
    uint8_t bytes[16] = {};
};

// Parses dotted IPv4 or textual IPv6 (no brackets, no zone). False for anything else.
bool parse_ip_address(std::string_view text, ip_address *out);
// From raw network bytes (4 or 16 of them); an IPv4-mapped IPv6 address becomes IPv4.
ip_address ip_address_from_bytes(const uint8_t *bytes, size_t n);
std::string ip_address_text(const ip_address &address);

struct ip_network {
    ip_address base; // bits past prefix are zero
    unsigned prefix = 0;
};

// "ADDRESS/PREFIX" or a bare address (a network of one). False for a malformed text or a
// prefix longer than the address; bits past the prefix are cleared.
bool parse_ip_network(std::string_view text, ip_network *out);
bool network_contains(const ip_network &network, const ip_address &address);
bool any_network_contains(const std::vector<ip_network> &networks, const ip_address &address);

// The prefix of the network that address is counted in: 24 for IPv4, 64 for IPv6.
unsigned client_network_prefix(const ip_address &address);
// The network the caps count address in, as text: "203.0.113.0/24", "2001:db8:1:2::/64".
std::string client_network_key(const ip_address &address);

#endif
