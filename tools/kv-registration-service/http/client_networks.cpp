/*
 * Converts client addresses between raw bytes, text and a 16-byte record, parses networks written
 * as address/prefix, and tests whether an address falls in one. Every address built here goes
 * through ip_address_from_bytes, which turns an IPv4-mapped IPv6 address into IPv4. Every parsed
 * network has the bits past its prefix cleared by clear_past, so a containment test masks the
 * address the same way and compares all 16 bytes. client_network_key uses the same masking to name
 * the /24 or /64 that an address is counted in.
 */
#include "client_networks.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d); its last 4 bytes are the
// IPv4 address.
const uint8_t v4_mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

unsigned address_bits(const ip_address &address) {
    return address.v6 ? 128 : 32;
}

void clear_past(ip_address *address, unsigned prefix) {
    const unsigned total = address_bits(*address);
    for (unsigned bit = prefix; bit < total; ++bit) {
        address->bytes[bit / 8] =
            static_cast<uint8_t>(address->bytes[bit / 8] & ~(0x80U >> (bit % 8)));
    }
}

} // namespace

// Any other n leaves the zeroed default, the IPv4 address 0.0.0.0. An IPv4 address's bytes 4 to 15
// stay zero, which the 16-byte compares rely on.
ip_address ip_address_from_bytes(const uint8_t *bytes, size_t n) {
    ip_address address;
    if (n == 16 && memcmp(bytes, v4_mapped_prefix, sizeof v4_mapped_prefix) == 0) {
        memcpy(address.bytes, bytes + 12, 4);
    } else if (n == 16) {
        address.v6 = true;
        memcpy(address.bytes, bytes, 16);
    } else if (n == 4) {
        memcpy(address.bytes, bytes, 4);
    }
    return address;
}

bool parse_ip_address(std::string_view text, ip_address *out) {
    // Text this long cannot be an address. The copy adds the terminating NUL that inet_pton needs
    // and a string_view lacks.
    if (text.size() >= INET6_ADDRSTRLEN) {
        return false;
    }
    const std::string copy(text);
    uint8_t bytes[16];
    if (inet_pton(AF_INET, copy.c_str(), bytes) == 1) {
        *out = ip_address_from_bytes(bytes, 4);
        return true;
    }
    if (inet_pton(AF_INET6, copy.c_str(), bytes) == 1) {
        *out = ip_address_from_bytes(bytes, 16);
        return true;
    }
    return false;
}

std::string ip_address_text(const ip_address &address) {
    // Starts empty so that the result is "" if inet_ntop fails.
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes, text, sizeof text);
    return text;
}

bool parse_ip_network(std::string_view text, ip_network *out) {
    const size_t slash = text.find('/');
    ip_network network;
    // Without a slash, substr(0, npos) is the whole text.
    if (!parse_ip_address(text.substr(0, slash), &network.base)) {
        return false;
    }
    // The default is the full length, so a bare address is a network of one.
    network.prefix = address_bits(network.base);
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        // At most 3 digits, so the value cannot overflow. Leading zeros are accepted: "/024" is
        // 24.
        if (digits.empty() || digits.size() > 3) {
            return false;
        }
        unsigned prefix = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') {
                return false;
            }
            prefix = prefix * 10 + static_cast<unsigned>(c - '0');
        }
        if (prefix > network.prefix) {
            return false;
        }
        network.prefix = prefix;
    }
    clear_past(&network.base, network.prefix);
    *out = network;
    return true;
}

bool network_contains(const ip_network &network, const ip_address &address) {
    if (network.base.v6 != address.v6) {
        return false;
    }
    ip_address masked = address;
    // A prefix of 0 clears everything, so it matches every address of its family.
    clear_past(&masked, network.prefix);
    return memcmp(masked.bytes, network.base.bytes, sizeof masked.bytes) == 0;
}

bool any_network_contains(const std::vector<ip_network> &networks, const ip_address &address) {
    return std::any_of(networks.begin(), networks.end(), [&](const ip_network &network) {
        return network_contains(network, address);
    });
}

unsigned client_network_prefix(const ip_address &address) {
    return address.v6 ? 64 : 24;
}

std::string client_network_key(const ip_address &address) {
    ip_address base = address;
    const unsigned prefix = client_network_prefix(address);
    clear_past(&base, prefix);
    return ip_address_text(base) + "/" + std::to_string(prefix);
}
