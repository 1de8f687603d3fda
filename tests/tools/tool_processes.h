// Running the real programs from tests: a program to its end with given input, or the
// registration service in the background on a free loopback port; and HTTPS posts with
// libcurl that trust the test authority.
#ifndef KV_TESTS_TOOLS_TOOL_PROCESSES_H
#define KV_TESTS_TOOLS_TOOL_PROCESSES_H

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace proc {

struct result {
    int exit_code = -1; // -1 when the process did not exit normally (a signal)
    int signal = 0;
    std::string out;
    std::string err;
};

// Forks, runs path with args in a new session (no controlling terminal, so that the program's
// dialogs read standard input), in cwd when it is not empty, with env entries "NAME=value"
// added. Returns the pid; *in_fd, *out_fd and *err_fd are the parent's pipe ends.
inline pid_t spawn(const std::string &path, const std::vector<std::string> &args,
                   const std::string &cwd, const std::vector<std::string> &env, int *in_fd,
                   int *out_fd, int *err_fd) {
    int in[2];
    int out[2];
    int err[2];
    // Close-on-exec, so that a program started meanwhile from another thread does not inherit
    // this one's pipe ends (and hold its output open after it ended); dup2 below clears the
    // flag on the child's own standard streams.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            close(fd);
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            _exit(126);
        }
        for (const std::string &entry : env) {
            putenv(const_cast<char *>(entry.c_str()));
        }
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(path.c_str()));
        for (const std::string &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    *in_fd = in[1];
    *out_fd = out[0];
    *err_fd = err[0];
    return pid;
}

inline void drain(int fd, std::string *into) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        into->append(buffer, static_cast<size_t>(n));
    }
}

inline result finish(pid_t pid, result r) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    return r;
}

// Runs a program to its end, feeding input on standard input.
inline result run(const std::string &path, const std::vector<std::string> &args,
                  const std::string &input = "", const std::string &cwd = "",
                  const std::vector<std::string> &env = {}) {
    int in = -1;
    int out = -1;
    int err = -1;
    const pid_t pid = spawn(path, args, cwd, env, &in, &out, &err);
    result r;
    if (pid < 0) {
        return r;
    }
    // The input is small (a few lines): it fits in the pipe, so writing it first cannot block.
    if (!input.empty() && write(in, input.data(), input.size()) < 0) {
        r.err = "write to the child failed";
    }
    close(in);
    // Read both streams together so that neither pipe fills up.
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string *into[2] = {&r.out, &r.err};
    int open_streams = 2;
    while (open_streams > 0 && poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    return finish(pid, r);
}

// The registration service running in the background.
struct service {
    pid_t pid = -1;
    int port = 0;
    int out_fd = -1;
    int err_fd = -1;
    std::string url;
};

// Starts the service with --port 0 and the given extra arguments, and waits (up to 10 s) for
// its "listening on https://ADDRESS:PORT/dr.php" line. pid stays -1 when it does not come.
inline service start_service(const std::string &binary, const std::vector<std::string> &args,
                             std::string *first_line = nullptr) {
    service s;
    int in = -1;
    std::vector<std::string> all = {"--port", "0"};
    all.insert(all.end(), args.begin(), args.end());
    const pid_t pid = spawn(binary, all, "", {}, &in, &s.out_fd, &s.err_fd);
    if (pid < 0) {
        return s;
    }
    close(in);
    std::string line;
    pollfd fd = {s.out_fd, POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&fd, 1, 10000) > 0) {
        char buffer[256];
        const ssize_t n = read(s.out_fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        line.append(buffer, static_cast<size_t>(n));
    }
    if (first_line != nullptr) {
        *first_line = line;
    }
    line = line.substr(0, line.find('\n')); // a further line may have come in the same read
    const size_t colon = line.rfind(':');
    const size_t slash = line.find("/dr.php");
    if (line.rfind("listening on https://", 0) != 0 || colon == std::string::npos ||
        slash == std::string::npos || slash < colon) {
        kill(pid, SIGKILL);
        finish(pid, {});
        return s;
    }
    s.pid = pid;
    s.port = atoi(line.substr(colon + 1, slash - colon - 1).c_str());
    s.url = "https://localhost:" + std::to_string(s.port) + "/dr.php";
    return s;
}

// Stops the service with SIGTERM and returns how it ended (its log on standard error in err).
inline result stop_service(service *s) {
    result r;
    if (s->pid < 0) {
        return r;
    }
    kill(s->pid, SIGTERM);
    drain(s->out_fd, &r.out);
    drain(s->err_fd, &r.err);
    close(s->out_fd);
    close(s->err_fd);
    r = finish(s->pid, r);
    s->pid = -1;
    return r;
}

struct reply {
    long status = 0; // HTTP status; 0 when the transfer failed
    std::string body;
    std::string error;
};

inline size_t collect(char *data, size_t size, size_t count, void *user) {
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
}

// POSTs body (as application/x-www-form-urlencoded) to url, trusting ca_file; the whole
// transfer may take up to seconds.
inline reply post(const std::string &url, const std::string &ca_file, const std::string &body,
                  long seconds = 20) {
    reply r;
    CURL *curl = curl_easy_init();
    if (curl == nullptr) {
        r.error = "no curl handle";
        return r;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, seconds);
    const CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    } else {
        r.error = curl_easy_strerror(code);
    }
    curl_easy_cleanup(curl);
    return r;
}

} // namespace proc

#endif
