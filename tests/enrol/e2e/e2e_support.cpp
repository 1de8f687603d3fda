#include "e2e_support.h"
#include "openssl_oracle.h"
#include "sealing_key_oracle.h"
#include "utf8_oracle.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;

// The environment for a child: ours, with the overrides replacing entries of the same name.
std::vector<std::string> child_environment(const std::vector<std::string> &overrides) {
    std::vector<std::string> result;
    auto name_of = [](const std::string &entry) { return entry.substr(0, entry.find('=')); };
    for (char **entry = environ; *entry; ++entry) {
        std::string text = *entry;
        bool replaced = false;
        for (const std::string &override_entry : overrides) {
            if (name_of(override_entry) == name_of(text)) {
                replaced = true;
            }
        }
        if (!replaced) {
            result.push_back(text);
        }
    }
    for (const std::string &override_entry : overrides) {
        result.push_back(override_entry);
    }
    return result;
}

std::vector<std::string> command_line(const std::string &program, const run_options &options,
                                      bool wrap_in_valgrind) {
    std::vector<std::string> argv;
    if (wrap_in_valgrind && valgrind_requested()) {
        argv = {"valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
                "--errors-for-leak-kinds=definite"};
    }
    argv.push_back(program);
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    return argv;
}

std::vector<char *> pointers(std::vector<std::string> &texts) {
    std::vector<char *> result;
    for (std::string &text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// In the child, after fork: only async-signal-safe calls from here on.
[[noreturn]] void exec_child(const run_options &options, char *const *argv, char *const *envp) {
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) {
        _exit(126);
    }
    execvpe(argv[0], argv, envp);
    _exit(127);
}

int wait_for_exit(pid_t pid, clock_type::time_point deadline, bool *timed_out) {
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            return -1;
        }
        if (clock_type::now() > deadline) {
            *timed_out = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(10000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int timeout_for(const run_options &options, bool wrap_in_valgrind) {
    return options.timeout_seconds * (wrap_in_valgrind && valgrind_requested() ? 10 : 1);
}

} // namespace

bool valgrind_requested() {
    const char *value = getenv("KV_E2E_VALGRIND");
    return value && strcmp(value, "1") == 0;
}

run_result run_program(const std::string &program, const run_options &options,
                       bool wrap_in_valgrind) {
    run_result result;
    std::vector<std::string> argv_texts = command_line(program, options, wrap_in_valgrind);
    std::vector<std::string> env_texts = child_environment(options.environment);
    std::vector<char *> argv = pointers(argv_texts);
    std::vector<char *> envp = pointers(env_texts);

    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
        pipe2(err_pipe, O_CLOEXEC) != 0) {
        return result;
    }
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        dup2(in_pipe[0], STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(options.merge_error_into_output ? out_pipe[1] : err_pipe[1], STDERR_FILENO);
        exec_child(options, argv.data(), envp.data());
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    const auto deadline =
        clock_type::now() + std::chrono::seconds(timeout_for(options, wrap_in_valgrind));

    size_t written = 0;
    int in_fd = in_pipe[1];
    if (options.input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    int out_fd = out_pipe[0];
    int err_fd = err_pipe[0];
    while ((out_fd >= 0 || err_fd >= 0) && clock_type::now() < deadline) {
        pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
        if (poll(fds, 3, 100) < 0 && errno != EINTR) {
            break;
        }
        if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n =
                write(in_fd, options.input.data() + written, options.input.size() - written);
            if (n > 0) {
                written += static_cast<size_t>(n);
            }
            if (n < 0 || written == options.input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        for (int i = 0; i < 2; ++i) {
            int &fd = i == 0 ? out_fd : err_fd;
            if (fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[4096];
                ssize_t n = read(fd, buffer, sizeof buffer);
                if (n > 0) {
                    (i == 0 ? result.output : result.error).append(buffer, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    close(fd);
                    fd = -1;
                }
            }
        }
    }
    for (int fd : {in_fd, out_fd, err_fd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    result.exit_code = wait_for_exit(pid, deadline, &result.timed_out);
    return result;
}

terminal_result run_on_terminal(const std::string &program, const run_options &options,
                                const std::vector<terminal_step> &steps, bool wrap_in_valgrind) {
    terminal_result result;
    std::vector<std::string> argv_texts = command_line(program, options, wrap_in_valgrind);
    std::vector<std::string> env_texts = child_environment(options.environment);
    std::vector<char *> argv = pointers(argv_texts);
    std::vector<char *> envp = pointers(env_texts);

    termios settings = {};
    cfmakeraw(&settings);
    // Input as a person types it, line by line with echo; output exactly as written.
    settings.c_iflag |= ICRNL;
    settings.c_lflag |= ICANON | ECHO | ISIG;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VEOF] = 4;
    winsize size = {24, 100, 0, 0};
    int master = -1;
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = forkpty(&master, nullptr, &settings, &size);
    if (pid < 0) {
        return result;
    }
    if (pid == 0) {
        exec_child(options, argv.data(), envp.data());
    }
    const auto deadline =
        clock_type::now() + std::chrono::seconds(timeout_for(options, wrap_in_valgrind));
    size_t matched_up_to = 0;
    bool open = true;
    while (open && clock_type::now() < deadline) {
        if (result.steps_done < steps.size()) {
            const terminal_step &step = steps[result.steps_done];
            size_t found = result.transcript.find(step.expect, matched_up_to);
            if (found != std::string::npos) {
                matched_up_to = found + step.expect.size();
                // Give the program a moment to reach its read after showing the text.
                usleep(50000);
                if (!step.send.empty() && write(master, step.send.data(), step.send.size()) < 0) {
                    break;
                }
                ++result.steps_done;
                continue;
            }
        }
        pollfd fd = {master, POLLIN, 0};
        if (poll(&fd, 1, 100) < 0 && errno != EINTR) {
            break;
        }
        if (fd.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[4096];
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) {
                result.transcript.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                open = false; // EIO once the program has closed the terminal
            }
        }
    }
    close(master);
    result.exit_code = wait_for_exit(pid, deadline, &result.timed_out);
    if (open) {
        result.timed_out = true;
    }
    return result;
}

peer_process start_peer(const std::string &directory, const std::vector<std::string> &replies) {
    peer_process peer;
    peer.ca_file = directory + "/peer-ca.pem";
    peer.record_dir = directory + "/peer-records";
    std::filesystem::create_directories(peer.record_dir);
    std::vector<std::string> argv_texts = {KV_PEER_PROGRAM, "--ca-file", peer.ca_file, "--record",
                                           peer.record_dir};
    for (const std::string &reply : replies) {
        argv_texts.push_back("--reply");
        argv_texts.push_back(reply);
    }
    std::vector<char *> argv = pointers(argv_texts);
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        return peer;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    std::string line;
    const auto deadline = clock_type::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && clock_type::now() < deadline) {
        pollfd fd = {out_pipe[0], POLLIN, 0};
        if (poll(&fd, 1, 100) > 0) {
            char buffer[64];
            ssize_t n = read(out_pipe[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            line.append(buffer, static_cast<size_t>(n));
        }
    }
    close(out_pipe[0]);
    unsigned long port = strtoul(line.c_str(), nullptr, 10);
    if (line.find('\n') == std::string::npos || port == 0 || port > 65535) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return peer;
    }
    peer.pid = pid;
    peer.port = static_cast<uint16_t>(port);
    return peer;
}

void stop_peer(peer_process *peer) {
    if (peer->pid > 0) {
        kill(peer->pid, SIGTERM);
        waitpid(peer->pid, nullptr, 0);
        peer->pid = -1;
    }
}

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
    for (size_t i = 1; i <= peer_request_lines(peer).size(); ++i) {
        bodies.push_back(read_file(peer.record_dir + "/request-" + std::to_string(i) + ".body"));
    }
    return bodies;
}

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
        const std::string output = directory + "/tinyproxy-output";
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, STDOUT_FILENO);
                dup2(fd, STDERR_FILENO);
            }
            // -d: in the foreground, so that the pid is the proxy's own.
            execlp("tinyproxy", "tinyproxy", "-d", "-c", config.c_str(), nullptr);
            _exit(127);
        }
        if (pid < 0) {
            continue;
        }
        const auto deadline = clock_type::now() + std::chrono::seconds(10);
        bool up = false;
        bool exited = false;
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
            waitpid(pid, nullptr, 0);
        }
    }
    return proxy;
}

void stop_proxy(proxy_process *proxy) {
    if (proxy->pid > 0) {
        kill(proxy->pid, SIGTERM);
        waitpid(proxy->pid, nullptr, 0);
        proxy->pid = -1;
    }
}

std::vector<std::string> proxy_request_lines(const proxy_process &proxy) {
    return proxy_log_lines(proxy, "]: Request (file descriptor ");
}

size_t proxy_connections(const proxy_process &proxy) {
    return proxy_log_lines(proxy, "]: Connect (file descriptor ").size();
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::string make_temp_directory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kv-e2e-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        return {};
    }
    return pattern;
}

void remove_tree(const std::string &path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string decode_base64_url(const std::string &text) {
    std::vector<uint8_t> bytes;
    if (text.empty() || !openssl_base64url_decode(text, &bytes)) {
        return {};
    }
    return std::string(bytes.begin(), bytes.end());
}

std::string sealing_key_for(const tm &utc) {
    return reference_sealing_key(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
}

std::string decrypt_aes256_ecb(const std::string &key, const std::string &ciphertext) {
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
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                              static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    return units;
}

namespace {} // namespace

std::string utf8_from_utf16(const std::u16string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        }
        append_utf8_oracle(out, c);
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
        auto c = static_cast<unsigned char>(byte);
        append_utf8_oracle(out, c >= 0x80 && c < 0xA0 ? high[c - 0x80] : c);
    }
    return out;
}
