#include "dialog_session.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A guard against a hung dialog, not a speed goal: a session that shows nothing new for this
// long is killed and reported unfinished.
constexpr int stall_ms = 20000;

void write_all(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

[[noreturn]] void run_child(int report_fd, const std::function<std::string()> &body) {
    const std::string report = body();
    write_all(report_fd, report);
    close(report_fd);
    _exit(0);
}

// Reads fd into out until end of input or a stall; false on a stall.
bool drain(int fd, std::string &out, int timeout_ms) {
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, timeout_ms);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return true; // end of input, or EIO once a terminal's other side is gone
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

bool finish_child(pid_t pid, bool ok) {
    if (!ok) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

session_result run_with_pipe(const std::string &input, const std::function<std::string()> &body) {
    session_result r;
    int in[2], err[2], rep[2];
    if (pipe(in) != 0 || pipe(err) != 0 || pipe(rep) != 0) {
        return r;
    }
    write_all(in[1], input); // the answers are small: they fit the pipe
    close(in[1]);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid(); // no controlling terminal from here on
        dup2(in[0], STDIN_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        close(rep[0]);
        run_child(rep[1], body);
    }
    close(err[1]);
    close(rep[1]);
    bool ok = drain(err[0], r.shown, stall_ms);
    ok = ok && drain(rep[0], r.report, stall_ms);
    r.finished = finish_child(pid, ok);
    // What the child left in the pipe is still there for the next reader.
    fcntl(in[0], F_SETFL, O_NONBLOCK);
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(in[0], buf, sizeof buf)) > 0) {
        r.unread.append(buf, static_cast<size_t>(n));
    }
    close(in[0]);
    close(err[0]);
    close(rep[0]);
    return r;
}

session_result run_on_terminal(const std::vector<keystrokes> &typing,
                               const std::function<std::string()> &body) {
    session_result r;
    int rep[2];
    if (pipe(rep) != 0) {
        return r;
    }
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        close(rep[0]);
        close(rep[1]);
        return r;
    }
    if (pid == 0) {
        close(rep[0]);
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDERR_FILENO);
        run_child(rep[1], body);
    }
    close(rep[1]);
    bool ok = true;
    size_t seen = 0;
    char buf[4096];
    for (const keystrokes &k : typing) {
        size_t found = std::string::npos;
        while (ok && (found = r.shown.find(k.after, seen)) == std::string::npos) {
            pollfd p{master, POLLIN, 0};
            const int ready = poll(&p, 1, stall_ms);
            const ssize_t n = ready > 0 ? read(master, buf, sizeof buf) : -1;
            if (n <= 0 && !(n < 0 && errno == EINTR)) {
                ok = false;
            } else if (n > 0) {
                r.shown.append(buf, static_cast<size_t>(n));
            }
        }
        if (!ok) {
            break;
        }
        seen = found + k.after.size();
        write_all(master, k.keys);
    }
    ok = ok && drain(rep[0], r.report, stall_ms);
    // The rest of what the terminal showed, until the child has gone.
    drain(master, r.shown, ok ? stall_ms : 0);
    r.finished = finish_child(pid, ok);
    close(master);
    close(rep[0]);
    return r;
}
