// Running the real programs from the tools' tests, on the shared kit of
// tests/support/child_process.h: a program to its end with given input, or the registration
// service in the background on a free loopback port; and HTTPS posts with libcurl that trust
// the test authority.
#ifndef KV_TESTS_TOOLS_TOOL_PROCESSES_H
#define KV_TESTS_TOOLS_TOOL_PROCESSES_H

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"

namespace proc {

struct result {
    int exit_code = -1; // -1 when the process did not exit normally (a signal)
    int signal = 0;
    std::string out;
    std::string err;
};

// Starts path with args in a new session (no controlling terminal, so that the program's
// dialogs read standard input), in cwd when it is not empty, with env entries "NAME=value"
// added. Returns the pid (-1 when it cannot be started); *in_fd, *out_fd and *err_fd are the
// parent's pipe ends.
inline pid_t spawn(const std::string &path, const std::vector<std::string> &args,
                   const std::string &cwd, const std::vector<std::string> &env, int *in_fd,
                   int *out_fd, int *err_fd) {
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    child_options how;
    how.environment = env;
    how.directory = cwd;
    const child_process child = start_child(argv, how);
    *in_fd = child.in_fd;
    *out_fd = child.out_fd;
    *err_fd = child.err_fd;
    return child.pid;
}

inline void drain(int fd, std::string *into) {
    read_to_end(fd, into);
}

// Waits for pid to end and adds how it ended to r.
inline result finish(pid_t pid, result r) {
    const child_exit end = wait_child(pid, 0);
    r.exit_code = end.exit_code;
    r.signal = end.signal;
    return r;
}

// Runs a program to its end, feeding input on standard input.
inline result run(const std::string &path, const std::vector<std::string> &args,
                  const std::string &input = "", const std::string &cwd = "",
                  const std::vector<std::string> &env = {}) {
    run_options options;
    options.arguments = args;
    options.environment = env;
    options.directory = cwd;
    options.input = input;
    options.timeout_seconds = 0;
    const run_result ran = run_program(path, options, false);
    result r;
    r.exit_code = ran.exit_code;
    r.signal = ran.signal;
    r.out = ran.output;
    r.err = ran.error;
    return r;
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

// A request to url, trusting ca_file: a POST of body (as application/x-www-form-urlencoded)
// when there is one, else a GET, with the header lines in fields ("Name: value"); the whole
// transfer may take up to seconds.
inline reply request(const std::string &url, const std::string &ca_file,
                     const std::optional<std::string> &body,
                     const std::vector<std::string> &fields = {}, long seconds = 20) {
    reply r;
    CURL *curl = curl_easy_init();
    if (curl == nullptr) {
        r.error = "no curl handle";
        return r;
    }
    curl_slist *lines = nullptr;
    for (const std::string &field : fields) {
        lines = curl_slist_append(lines, field.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines);
    if (body.has_value()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, seconds);
    const CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    } else {
        r.error = curl_easy_strerror(code);
    }
    curl_slist_free_all(lines);
    curl_easy_cleanup(curl);
    return r;
}

// POSTs body to url, trusting ca_file.
inline reply post(const std::string &url, const std::string &ca_file, const std::string &body,
                  long seconds = 20) {
    return request(url, ca_file, body, {}, seconds);
}

} // namespace proc

#endif
