/*
 * Answers /metrics requests in a fixed order. A method other than GET gets 405. A request passes
 * if it carries the configured bearer token or comes from a loopback address, and any other
 * request gets 401. A passing request gets the registry's rendering. load_metrics_token reads and
 * checks the file that supplies the token compared here.
 */
#include "metrics_route.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace {

// Length bounds for the token that load_metrics_token accepts.
constexpr size_t min_token_chars = 16;
constexpr size_t max_token_chars = 512;

// RFC 6750 section 2.1: b64token = 1*( ALPHA / DIGIT / "-" / "." / "_" / "~" / "+" / "/" ) *"="
bool is_bearer_token(std::string_view text) {
    // Scans the token alphabet first and then only '=' padding. "abc==" passes, "a=b" fails
    // because the scan stops at 'b' before the end, and "==" fails because it has no body.
    size_t i = 0;
    while (i < text.size() && (isalnum(static_cast<unsigned char>(text[i])) != 0 ||
                               strchr("-._~+/", text[i]) != nullptr)) {
        ++i;
    }
    const size_t body = i;
    while (i < text.size() && text[i] == '=') {
        ++i;
    }
    return body > 0 && i == text.size();
}

// Compares the SHA-256 of both texts in constant time: neither the place of the first
// difference nor the token's length shows in the time taken.
bool same_token(std::string_view given, const std::string &token) {
    unsigned char a[SHA256_DIGEST_LENGTH];
    unsigned char b[SHA256_DIGEST_LENGTH];
    // Hashing gives both sides 32 bytes, so CRYPTO_memcmp compares equal lengths whatever the
    // lengths of the tokens.
    SHA256(reinterpret_cast<const unsigned char *>(given.data()), given.size(), a);
    SHA256(reinterpret_cast<const unsigned char *>(token.data()), token.size(), b);
    return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

// The token of an "Authorization: Bearer TOKEN" field (the scheme compared without regard to
// case, RFC 7235 section 2.1), or empty.
std::string_view bearer_of(const http_request &request) {
    const std::string *value = request.field("authorization");
    constexpr std::string_view scheme = "bearer ";
    // The value must be longer than "bearer ", so a bare "Bearer " yields empty. Extra spaces
    // before the token are skipped, but nothing after it is trimmed.
    if (value == nullptr || value->size() <= scheme.size() ||
        strncasecmp(value->c_str(), scheme.data(), scheme.size()) != 0) {
        return {};
    }
    std::string_view token = std::string_view(*value).substr(scheme.size());
    while (!token.empty() && token.front() == ' ') {
        token.remove_prefix(1);
    }
    return token;
}

http_response plain(unsigned status, const char *text) {
    http_response response;
    response.status = status;
    response.fields = {{"content-type", "text/plain; charset=utf-8"}};
    response.body = text;
    return response;
}

} // namespace

bool load_metrics_token(const char *path, std::string *token, std::string *error) {
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        *error = std::string("cannot open ") + path + ": " + strerror(errno);
        return false;
    }
    struct stat st {};
    // Any permission bit for group or others refuses the file, so mode 0640 fails and 0600 passes.
    const bool private_file = fstat(fileno(file), &st) == 0 && (st.st_mode & 077) == 0;
    // Reads up to four bytes past the limit, so a 513-character token shows as too long instead of
    // being cut to 512 and accepted.
    char text[max_token_chars + 4];
    const size_t n = fread(text, 1, sizeof text, file);
    fclose(file);
    if (!private_file) {
        *error = std::string(path) + " is open to group or others (chmod 600 it)";
        return false;
    }
    std::string_view line(text, n);
    // Strips one "\n" and then one "\r", so both line-end styles are accepted; a second line
    // leaves a '\n' inside, which fails the alphabet check.
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    if (line.size() < min_token_chars || line.size() > max_token_chars || !is_bearer_token(line)) {
        *error = std::string(path) +
                 " must hold one line: a token of 16 to 512 letters, digits and -._~+/";
        return false;
    }
    token->assign(line);
    return true;
}

bool is_loopback_address(std::string_view address) {
    const std::string text(address);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        // Any IPv4 address whose first octet is 127 counts; text with brackets or a zone suffix
        // fails both parses and gives false.
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) {
        return false;
    }
    if (IN6_IS_ADDR_LOOPBACK(&v6)) {
        return true;
    }
    // Byte 12 is the first octet of the embedded IPv4 address, as in ::ffff:127.0.0.1.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

http_response metrics_route(const http_request &request, const std::string &token,
                            const metrics_registry &registry) {
    if (request.method != "GET") {
        http_response response = plain(405, "only GET\n");
        response.fields.emplace_back("allow", "GET");
        return response;
    }
    const std::string_view given = bearer_of(request);
    // With no configured token this check never passes. A loopback client is let in whatever it
    // sends, a wrong token included.
    const bool by_token = !token.empty() && !given.empty() && same_token(given, token);
    if (!by_token && !is_loopback_address(request.client_address)) {
        http_response response = plain(401, "a bearer token is required\n");
        response.fields.emplace_back("www-authenticate", "Bearer realm=\"metrics\"");
        return response;
    }
    http_response response;
    // no-store asks caches not to keep the figures, so each scrape gets current values.
    response.fields = {{"content-type", metrics_content_type}, {"cache-control", "no-store"}};
    response.body = registry.render();
    return response;
}
