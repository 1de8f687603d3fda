// Support for the end-to-end tests of the program binary: the registration peer and an HTTP
// proxy as processes, and the independent opening of the sealed form values (OpenSSL). Running
// the program itself is the shared kit of tests/support/child_process.h.
#ifndef KV_TESTS_E2E_SUPPORT_H
#define KV_TESTS_E2E_SUPPORT_H

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "child_process.h"
#include "enrol/registration_verdict.h"

// The registration peer as a process, recording into its own directory.
struct peer_process {
    pid_t pid = -1;
    uint16_t port = 0;
    std::string ca_file;
    std::string record_dir;
};

// A registration-peer reply (its --reply syntax): HTTP status 200 with the verdict as the body.
inline std::string verdict_reply(kv_registration_verdict verdict) {
    return "200:" + std::to_string(static_cast<int>(verdict));
}

// Starts registration-peer with the replies (its --reply REPLY syntax), writing its CA file and
// records below directory. pid stays -1 when it does not come up.
peer_process start_peer(const std::string &directory, const std::vector<std::string> &replies);
void stop_peer(peer_process *peer);
// The raw bodies of the requests the peer recorded, in order.
std::vector<std::string> peer_bodies(const peer_process &peer);
// The request lines of the peer's log ("request N METHOD TARGET").
std::vector<std::string> peer_request_lines(const peer_process &peer);

// A TCP port on 127.0.0.1 where nothing listens (bound, then closed).
uint16_t unused_port();

// An HTTP proxy (tinyproxy) on 127.0.0.1, on a port of its own, with its configuration and log
// in directory. It admits clients from 127.0.0.1 and tunnels CONNECT to connect_port only;
// a CONNECT to any other port is refused with 403. The log names each client connection
// ("Connect (file descriptor N): 127.0.0.1") and each request line ("Request (file descriptor
// N): CONNECT 127.0.0.1:PORT HTTP/1.1").
struct proxy_process {
    pid_t pid = -1;
    uint16_t port = 0;
    std::string log_file;
};

// pid stays -1 when tinyproxy does not come up (not installed, or no port after three tries).
proxy_process start_proxy(const std::string &directory, uint16_t connect_port);
void stop_proxy(proxy_process *proxy);
// The request lines of the proxy's log, e.g. "CONNECT 127.0.0.1:4433 HTTP/1.1".
std::vector<std::string> proxy_request_lines(const proxy_process &proxy);
// The number of client connections the proxy accepted.
size_t proxy_connections(const proxy_process &proxy);

// File helpers.
std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &bytes);
std::string make_temp_directory();
void remove_tree(const std::string &path);

// RFC 4648 URL-safe Base64 decoded with OpenSSL's EVP_DecodeBlock (after mapping "-" and "_"
// to "+" and "/"); the padding bytes are dropped. Empty on failure.
std::string decode_base64_url(const std::string &text);

// The sealing key of the UTC date in utc (year, month and day; the rest is not read):
// strftime with the build's key format.
std::string sealing_key_for(const tm &utc);

// Decrypts whole 16-byte blocks with OpenSSL's AES-256-ECB, no padding. Empty on failure.
std::string decrypt_aes256_ecb(const std::string &key, const std::string &ciphertext);

// A UTF-16LE byte string as UTF-16 units.
std::u16string utf16_from_le_bytes(const std::string &bytes);

// UTF-16 to UTF-8, for messages and comparisons with the terminal's text.
std::string utf8_from_utf16(const std::u16string &text);

// Windows-1252 bytes to UTF-8, as the Linux dialogs show them.
std::string utf8_from_windows1252(const std::string &text);

#endif
