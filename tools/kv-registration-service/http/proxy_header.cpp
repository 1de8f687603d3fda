/*
 * Parses the binary PROXY version 2 header at the start of a connection's bytes in three stages,
 * each answering proxy_need_more while it is short: as much of the 12-byte signature as has come,
 * then the 16-byte fixed part, then the whole header whose length the fixed part gives. A LOCAL
 * command, or an unspecified or UNIX family, gives proxy_local. An IPv4 or IPv6 family over a
 * stream or datagram transport gives the source address in *client.
 */
#include "proxy_header.h"

#include <cstdint>
#include <cstring>

namespace {

const char signature[12] = {'\r', '\n', '\r', '\n', '\0', '\r', '\n', 'Q', 'U', 'I', 'T', '\n'};

} // namespace

proxy_parse parse_proxy_header(std::string_view data, size_t *header_bytes, ip_address *client) {
    *header_bytes = 0;
    // Only the bytes already here are compared, so a connection whose first byte is wrong is
    // refused at once instead of after 16 bytes; with 5 bytes, 5 are compared.
    const size_t known = data.size() < sizeof signature ? data.size() : sizeof signature;
    if (memcmp(data.data(), signature, known) != 0) {
        return proxy_invalid;
    }
    if (data.size() < proxy_header_fixed_bytes) {
        return proxy_need_more;
    }
    const auto *bytes = reinterpret_cast<const uint8_t *>(data.data());
    const unsigned version = bytes[12] >> 4;
    const unsigned command = bytes[12] & 0x0F;
    const unsigned family = bytes[13] >> 4;
    const unsigned transport = bytes[13] & 0x0F;
    // For example, bytes 0x00 and 0x0C give rest 12: two IPv4 addresses of 4 bytes and two ports
    // of 2 bytes.
    const size_t rest = (static_cast<size_t>(bytes[14]) << 8) | bytes[15];
    // Command 0 is LOCAL and 1 is PROXY. Capping rest keeps the reported length at or below
    // proxy_header_max_bytes.
    if (version != 2 || command > 1 || proxy_header_fixed_bytes + rest > proxy_header_max_bytes) {
        return proxy_invalid;
    }
    *header_bytes = proxy_header_fixed_bytes + rest;
    if (data.size() < *header_bytes) {
        return proxy_need_more;
    }
    if (command == 0) {
        return proxy_local;
    }
    // AF_INET: source, destination (4 bytes each), then the ports; AF_INET6 likewise with 16.
    const size_t address_bytes = family == 1 ? 4 : family == 2 ? 16 : 0;
    if (address_bytes == 0) {
        // AF_UNSPEC or AF_UNIX: no address to take; the receiver keeps the peer's.
        return family == 0 || family == 3 ? proxy_local : proxy_invalid;
    }
    // Transport 1 is a stream and 2 a datagram. rest must hold both addresses and both ports: 12
    // bytes for IPv4, 36 for IPv6. The source address comes first, right after the fixed part.
    if ((transport != 1 && transport != 2) || rest < 2 * address_bytes + 4) {
        return proxy_invalid;
    }
    *client = ip_address_from_bytes(bytes + proxy_header_fixed_bytes, address_bytes);
    return proxy_client;
}
