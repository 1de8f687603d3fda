/*
 * Runs the registration peer and a tinyproxy instance as child processes for the end-to-end tests,
 * and reads back what each recorded. The peer reports its listening port on its first output line.
 * The proxy is judged ready once the kernel's TCP table shows a listener on the port that was
 * chosen for it. The log readers only make sense after start_peer or start_proxy returned a pid
 * above 0. The stop functions send SIGTERM, reap the child and reset pid to -1, so a second call
 * does nothing. The remaining helpers read and write files and decode Base64url, AES-256-ECB
 * blocks, UTF-16LE and Windows-1252 bytes into comparable text.
 */
#include "e2e_support.h"
#include "openssl_oracle.h"
#include "sealing_key_oracle.h"
#include "utf8_oracle.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using clock_type = std::chrono::steady_clock;

} // namespace

// pid and port are set only after a complete port line has been parsed, so a caller can test pid
// alone. Each reply becomes its own "--reply" pair, kept in the given order.
peer_process start_peer(const std::string &directory, const std::vector<std::string> &replies) {
    peer_process peer;
    peer.ca_file = directory + "/peer-ca.pem";
    peer.record_dir = directory + "/peer-records";
    std::filesystem::create_directories(peer.record_dir);
    std::vector<std::string> argv = {KV_PEER_PROGRAM, "--ca-file", peer.ca_file, "--record",
                                     peer.record_dir};
    for (const std::string &reply : replies) {
        argv.push_back("--reply");
        argv.push_back(reply);
    }
    child_options how;
    how.error_to_test = true;
    const child_process child = start_child(argv, how);
    if (child.pid < 0) {
        return peer;
    }
    // Closing our end of its standard input leaves the peer with nothing to read.
    close(child.in_fd);
    // Its first line is the port it listens on.
    std::string line;
    // Reads until a newline arrives or 20 seconds pass. The 100 ms poll timeout makes the loop
    // recheck the deadline even while the peer writes nothing. A read returning 0 or less, as when
    // the peer has closed its output, ends the wait early.
    const auto deadline = clock_type::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && clock_type::now() < deadline) {
        pollfd fd = {child.out_fd, POLLIN, 0};
        if (poll(&fd, 1, 100) > 0) {
            char buffer[64];
            const ssize_t n = read(child.out_fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            line.append(buffer, static_cast<size_t>(n));
        }
    }
    close(child.out_fd);
    // strtoul stops at the first non-digit, so "4433\n" gives 4433. A line with no leading digits
    // gives 0, which the check below rejects.
    const unsigned long port = strtoul(line.c_str(), nullptr, 10);
    // A port above 65535 would not fit uint16_t. On any rejection the child is killed and reaped,
    // so no stray peer stays behind.
    if (line.find('\n') == std::string::npos || port == 0 || port > 65535) {
        kill(child.pid, SIGKILL);
        wait_child(child.pid, 0);
        return peer;
    }
    peer.pid = child.pid;
    peer.port = static_cast<uint16_t>(port);
    return peer;
}

void stop_peer(peer_process *peer) {
    if (peer->pid > 0) {
        kill(peer->pid, SIGTERM);
        wait_child(peer->pid, 0);
        peer->pid = -1;
    }
}

// A missing log reads as an empty string and so gives no lines. rfind with position 0 is a prefix
// test.
std::vector<std::string> peer_request_lines(const peer_process &peer) {
    std::vector<std::string> lines;
    std::istringstream log(read_file(peer.record_dir + "/log"));
    for (std::string line; std::getline(log, line);) {
        if (line.rfind("request ", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::vector<std::string> peer_bodies(const peer_process &peer) {
    std::vector<std::string> bodies;
    // Bodies are numbered from 1, one per request line, so request-1.body belongs to the first
    // request. A missing body file yields an empty string in its slot.
    for (size_t i = 1; i <= peer_request_lines(peer).size(); ++i) {
        bodies.push_back(read_file(peer.record_dir + "/request-" + std::to_string(i) + ".body"));
    }
    return bodies;
}

// With sin_port left at 0, bind lets the kernel pick a free port, and getsockname reads it back.
// Any failure returns 0. Closing releases the port, so another process may take it before the
// caller does.
uint16_t unused_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

namespace {

// Whether something listens on 127.0.0.1:port, read from the kernel's socket table, so that
// looking makes no connection that the proxy would log.
bool listening(uint16_t port) {
    // /proc/net/tcp writes the local address as hex IP and hex port. For example, port 4433 gives
    // "0100007F:1151". The table's header line never matches.
    char local[32];
    snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
    std::istringstream table(read_file("/proc/net/tcp"));
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, local_address, remote_address, state;
        fields >> slot >> local_address >> remote_address >> state;
        if (local_address == local && state == "0A") { // TCP_LISTEN
            return true;
        }
    }
    return false;
}

// The texts of the lines of the proxy's log that hold marker ("]: Connect (file descriptor ").
std::vector<std::string> proxy_log_lines(const proxy_process &proxy, const std::string &marker) {
    std::vector<std::string> lines;
    std::istringstream log(read_file(proxy.log_file));
    for (std::string line; std::getline(log, line);) {
        const size_t at = line.find(marker);
        if (at != std::string::npos) {
            // Behind the marker: the descriptor number, "): " and the text.
            const size_t text = line.find("): ", at + marker.size());
            lines.push_back(text == std::string::npos ? std::string() : line.substr(text + 3));
        }
    }
    return lines;
}

} // namespace

proxy_process start_proxy(const std::string &directory, uint16_t connect_port) {
    proxy_process proxy;
    const std::string config = directory + "/tinyproxy.conf";
    // Each attempt writes its own numbered log and overwrites the single config file. If all three
    // attempts fail, pid stays -1 while log_file names the last attempt's log.
    for (int attempt = 0; attempt < 3 && proxy.pid < 0; ++attempt) {
        // The port is free when chosen; another process may take it before tinyproxy does,
        // and then the next attempt takes another.
        const uint16_t port = unused_port();
        proxy.log_file = directory + "/tinyproxy-" + std::to_string(attempt) + ".log";
        // No User line: as root tinyproxy warns and keeps the current user, which the log
        // file belongs to.
        if (port == 0 || !write_file(config, "Listen 127.0.0.1\nPort " + std::to_string(port) +
                                                 "\nTimeout 30\nMaxClients 8\n"
                                                 "Allow 127.0.0.1\nConnectPort " +
                                                 std::to_string(connect_port) +
                                                 "\nDisableViaHeader Yes\nLogLevel Connect\n"
                                                 "LogFile \"" +
                                                 proxy.log_file + "\"\n")) {
            continue;
        }
        // -d: in the foreground, so that the pid is the proxy's own.
        child_options how;
        how.output_file = directory + "/tinyproxy-output";
        const child_process child = start_child({"tinyproxy", "-d", "-c", config}, how);
        if (child.pid < 0) {
            continue;
        }
        close(child.in_fd);
        const pid_t pid = child.pid;
        const auto deadline = clock_type::now() + std::chrono::seconds(10);
        bool up = false;
        bool exited = false;
        // Checks every 50 ms. waitpid with WNOHANG both detects and reaps a proxy that exited at
        // once, so such a proxy is neither killed nor waited on again.
        while (!up && !exited && clock_type::now() < deadline) {
            exited = waitpid(pid, nullptr, WNOHANG) == pid;
            up = !exited && listening(port);
            if (!up && !exited) {
                usleep(50 * 1000);
            }
        }
        if (up) {
            proxy.pid = pid;
            proxy.port = port;
        } else if (!exited) {
            kill(pid, SIGKILL);
            wait_child(pid, 0);
        }
    }
    return proxy;
}

void stop_proxy(proxy_process *proxy) {
    if (proxy->pid > 0) {
        kill(proxy->pid, SIGTERM);
        wait_child(proxy->pid, 0);
        proxy->pid = -1;
    }
}

std::vector<std::string> proxy_request_lines(const proxy_process &proxy) {
    return proxy_log_lines(proxy, "]: Request (file descriptor ");
}

size_t proxy_connections(const proxy_process &proxy) {
    return proxy_log_lines(proxy, "]: Connect (file descriptor ").size();
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Truncates any existing file. Returns false when opening or writing failed.
bool write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// mkdtemp replaces the XXXXXX in place inside the string's own buffer. Returns an empty string
// when the directory could not be made.
std::string make_temp_directory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kv-e2e-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        return {};
    }
    return pattern;
}

// Errors are swallowed, so removing a path that does not exist is harmless.
void remove_tree(const std::string &path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// Empty input returns empty without calling the decoder, so an empty result always means "nothing"
// or "failure".
std::string decode_base64_url(const std::string &text) {
    std::vector<uint8_t> bytes;
    if (text.empty() || !openssl_base64url_decode(text, &bytes)) {
        return {};
    }
    return std::string(bytes.begin(), bytes.end());
}

// tm counts years from 1900 and months from 0. For example, tm_year 126, tm_mon 11, tm_mday 16
// become 2026, 12, 16.
std::string sealing_key_for(const tm &utc) {
    return reference_sealing_key(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
}

std::string decrypt_aes256_ecb(const std::string &key, const std::string &ciphertext) {
    // AES-256 needs a 32-byte key, and ECB without padding needs whole 16-byte blocks. Any other
    // size returns empty without decrypting.
    if (key.size() != 32 || ciphertext.size() % 16 != 0) {
        return {};
    }
    std::string plain(ciphertext.size(), '\0');
    const bool ok =
        openssl_aes_ecb(false, reinterpret_cast<const uint8_t *>(key.data()), key.size(),
                        reinterpret_cast<const uint8_t *>(ciphertext.data()), ciphertext.size(),
                        reinterpret_cast<uint8_t *>(plain.data()));
    return ok ? plain : std::string();
}

std::u16string utf16_from_le_bytes(const std::string &bytes) {
    std::u16string units;
    // Pairs are little-endian: bytes 0x41 0x00 give u'A'. A trailing odd byte is dropped.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                              static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    return units;
}

std::string utf8_from_utf16(const std::u16string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // A high surrogate followed by a low one forms one code point. For example, D83D DE00
            // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        }
        // An unpaired surrogate has no UTF-8 form; it shows as U+FFFD, as on the console.
        const std::string bytes = utf8_oracle(c);
        out += bytes.empty() ? "\xEF\xBF\xBD" : bytes;
    }
    return out;
}

std::string utf8_from_windows1252(const std::string &text) {
    // Windows-1252 bytes 0x80..0x9F (unicode.org's cp1252 mapping; undefined bytes map to the
    // C1 control of the same value, as Windows does).
    static constexpr uint16_t high[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    for (char byte : text) {
        // Only bytes 0x80..0x9F go through the table; 0x80 picks high[0]. Every other byte is
        // taken as the code point of the same value, so 0xC9 becomes U+00C9.
        auto c = static_cast<unsigned char>(byte);
        out += utf8_oracle(c >= 0x80 && c < 0xA0 ? high[c - 0x80] : c);
    }
    return out;
}
