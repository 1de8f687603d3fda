// Client addresses as the connection caps see them: each address belongs to a network (a /24
// for IPv4, an IPv4-mapped IPv6 address counted as its IPv4 one, a /64 for IPv6, the block
// one subscriber is typically given), and the caps count open connections per network and in
// all, so that one client cannot take the whole service by using many addresses.
#ifndef KV_TOOLS_CLIENT_NETWORKS_H
#define KV_TOOLS_CLIENT_NETWORKS_H

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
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

// The network the caps count address in, as text: "203.0.113.0/24", "2001:db8:1:2::/64".
std::string client_network_key(const ip_address &address);

enum admission {
    admitted,
    refused_over_total,   // every connection the service takes is open
    refused_over_network, // the client's network has its cap open
};

struct cap_limits {
    int total = 512;
    int per_network = 32;
    std::vector<ip_network> exempt; // not held to per_network (the total still counts them)
};

// Thread-safe counts of open connections. Each admitted connection is released once, with the
// key that admit gave it.
class connection_caps {
  public:
    explicit connection_caps(cap_limits limits) : limits_(std::move(limits)) {}

    // Admits a connection from address or refuses it. *key is the network to release later
    // (set when admitted). *log_cap is set true when a network is refused and has not been
    // logged for a minute.
    admission admit(const ip_address &address, std::string *key, bool *log_cap);
    void release(const std::string &key);
    int open() const;

  private:
    cap_limits limits_;
    mutable std::mutex lock_;
    int open_ = 0;
    std::map<std::string, int> per_network_;
    std::map<std::string, std::chrono::steady_clock::time_point> logged_;
};

#endif
