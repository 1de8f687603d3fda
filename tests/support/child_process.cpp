/*
 * Starts test programs as child processes and collects how they end. start_child prepares argv and
 * the environment before fork, makes close-on-exec pipes and forks a child in its own session;
 * run_program builds on it, feeding standard input and reading output and error in one poll loop
 * until both output pipes close or the deadline passes. run_on_terminal uses forkpty instead and
 * answers expected text in the transcript step by step. Both then reap the child through
 * wait_until with the same deadline, which kills it once time is up. Valgrind wrapping changes
 * both the command line and, tenfold, the time limit.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

// The process environment, walked by child_environment to build the child's copy.
extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;

// The environment for a child: ours, with the overrides replacing entries of the same name.
std::vector<std::string> child_environment(const std::vector<std::string> &overrides) {
    std::vector<std::string> result;
    // The name is the text before the first '=', so "HOME=/x" gives "HOME"; an entry without '='
    // counts as all name.
    auto name_of = [](const std::string &entry) { return entry.substr(0, entry.find('=')); };
    for (char **entry = environ; *entry; ++entry) {
        std::string text = *entry;
        bool replaced = false;
        for (const std::string &override_entry : overrides) {
            // An override drops every inherited entry with its name; overrides are then appended
            // in their own order, so duplicated overrides both reach the child.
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
    // Valgrind is prepended only when the caller asks and the environment requests it; the program
    // then becomes valgrind's first argument.
    if (wrap_in_valgrind && valgrind_requested()) {
        argv = {"valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
                "--errors-for-leak-kinds=definite"};
    }
    argv.push_back(program);
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    return argv;
}

// The pointers aim into the strings' own buffers, so texts must outlive the result and not change;
// the trailing null ends the list as exec requires.
std::vector<char *> pointers(std::vector<std::string> &texts) {
    std::vector<char *> result;
    for (std::string &text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// In the child, after fork: only async-signal-safe calls from here on.
[[noreturn]] void exec_child(const std::string &directory, char *const *argv, char *const *envp) {
    // _exit skips the parent's atexit handlers and stdio buffers inherited by fork; 126 and 127
    // let a test tell a bad directory from a program that could not be run.
    if (!directory.empty() && chdir(directory.c_str()) != 0) {
        _exit(126);
    }
    execvpe(argv[0], argv, envp);
    _exit(127);
}

void close_all(std::initializer_list<int> fds) {
    for (const int fd : fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Waits for pid until deadline (none: no limit), then kills it.
child_exit wait_until(pid_t pid, std::optional<clock_type::time_point> deadline) {
    child_exit result;
    int status = 0;
    for (;;) {
        // With a deadline the wait must not block, so the loop can check the clock between tries.
        const pid_t done = waitpid(pid, &status, deadline ? WNOHANG : 0);
        if (done == pid) {
            break;
        }
        // Any waitpid failure other than an interruption returns the defaults: exit code -1, no
        // signal.
        if (done < 0 && errno != EINTR) {
            return result;
        }
        if (deadline && clock_type::now() > *deadline) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            // The killed child is still reaped, retrying on interruption, so it does not stay a
            // zombie.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            result.signal = SIGKILL;
            return result;
        }
        // Sleeps 10 ms between tries only while the child is still running.
        if (deadline && done == 0) {
            usleep(10000);
        }
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

int timeout_for(const run_options &options, bool wrap_in_valgrind) {
    // A 60 second limit becomes 600 under valgrind; 0 stays 0, meaning no limit.
    return options.timeout_seconds * (wrap_in_valgrind && valgrind_requested() ? 10 : 1);
}

std::optional<clock_type::time_point> deadline_in(int seconds) {
    // Zero or negative seconds means no deadline at all.
    if (seconds <= 0) {
        return std::nullopt;
    }
    return clock_type::now() + std::chrono::seconds(seconds);
}

bool before(const std::optional<clock_type::time_point> &deadline) {
    // Without a deadline this is always true.
    return !deadline || clock_type::now() < *deadline;
}

} // namespace

bool valgrind_requested() {
    const char *value = getenv("KV_E2E_VALGRIND");
    // Only the exact value "1" counts; "yes" or "true" do not.
    return value && strcmp(value, "1") == 0;
}

child_process start_child(const std::vector<std::string> &argv_texts,
                          const child_options &options) {
    child_process child;
    // A mutable copy, so pointers can hand exec writable buffers that are all allocated before
    // fork.
    std::vector<std::string> args = argv_texts;
    std::vector<std::string> env_texts = child_environment(options.environment);
    std::vector<char *> argv = pointers(args);
    std::vector<char *> envp = pointers(env_texts);
    // With an output file no pipes are made for output or error, leaving out_fd and err_fd at -1.
    const bool to_file = !options.output_file.empty();

    // Close-on-exec, so that a program started meanwhile from another thread does not inherit
    // this one's pipe ends (and hold its output open after it ended); dup2 in the child clears
    // the flag on the child's own standard streams.
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    // The error pipe exists only when error is neither merged, left to the test, nor sent to a
    // file; if any pipe fails, those made are closed (close_all skips -1).
    if (pipe2(in, O_CLOEXEC) != 0 || (!to_file && pipe2(out, O_CLOEXEC) != 0) ||
        (!to_file && !options.merge_error_into_output && !options.error_to_test &&
         pipe2(err, O_CLOEXEC) != 0)) {
        close_all({in[0], in[1], out[0], out[1], err[0], err[1]});
        return child;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // A new session detaches the child from the test's controlling terminal.
        setsid();
        dup2(in[0], STDIN_FILENO);
        if (to_file) {
            // If the file cannot be opened, the child keeps the test's own output and error.
            const int fd = open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, STDOUT_FILENO);
                dup2(fd, STDERR_FILENO);
            }
        } else {
            dup2(out[1], STDOUT_FILENO);
            if (options.merge_error_into_output) {
                dup2(out[1], STDERR_FILENO);
            } else if (!options.error_to_test) {
                dup2(err[1], STDERR_FILENO);
            }
        }
        exec_child(options.directory, argv.data(), envp.data());
    }
    // The parent drops the child's ends; without closing out[1] and err[1] a read would never see
    // end of input after the child exits.
    close_all({in[0], out[1], err[1]});
    if (pid < 0) {
        close_all({in[1], out[0], err[0]});
        return child;
    }
    child.pid = pid;
    child.in_fd = in[1];
    child.out_fd = out[0];
    child.err_fd = err[0];
    return child;
}

child_exit wait_child(pid_t pid, int timeout_seconds) {
    return wait_until(pid, deadline_in(timeout_seconds));
}

// Retries only on interruption; end of input or any other error stops reading.
void read_to_end(int fd, std::string *into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into->append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return;
        }
    }
}

run_result run_program(const std::string &program, const run_options &options,
                       bool wrap_in_valgrind) {
    run_result result;
    // With SIGPIPE ignored, writing to a child that closed its input fails with an error instead
    // of killing the test; the write branch then closes in_fd.
    signal(SIGPIPE, SIG_IGN);
    child_options how;
    how.environment = options.environment;
    how.directory = options.directory;
    how.merge_error_into_output = options.merge_error_into_output;
    const child_process child = start_child(command_line(program, options, wrap_in_valgrind), how);
    if (child.pid < 0) {
        return result;
    }
    const auto deadline = deadline_in(timeout_for(options, wrap_in_valgrind));

    size_t written = 0;
    int in_fd = child.in_fd;
    // No input: standard input is closed at once, so the child reads end of input immediately.
    if (options.input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    int out_fd = child.out_fd;
    int err_fd = child.err_fd;
    // The loop follows only the output pipes; an unfinished input does not keep it alive.
    while ((out_fd >= 0 || err_fd >= 0) && before(deadline)) {
        // poll ignores entries whose fd is -1, leaving their revents zero.
        pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
        if (poll(fds, 3, 100) < 0 && errno != EINTR) {
            break;
        }
        if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n =
                write(in_fd, options.input.data() + written, options.input.size() - written);
            if (n > 0) {
                written += static_cast<size_t>(n);
            }
            // Partial writes advance written: for 10 bytes with a write of 4, the next write
            // starts at offset 4; a failure or the last byte closes input, giving the child end of
            // input.
            if (n < 0 || written == options.input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        for (int i = 0; i < 2; ++i) {
            int &fd = i == 0 ? out_fd : err_fd;
            // One read per ready stream per round keeps both pipes draining, so the child never
            // blocks on a full one.
            if (fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[4096];
                const ssize_t n = read(fd, buffer, sizeof buffer);
                if (n > 0) {
                    (i == 0 ? result.output : result.error).append(buffer, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    close(fd);
                    fd = -1;
                }
            }
        }
    }
    close_all({in_fd, out_fd, err_fd});
    // If the deadline has already passed, the child is killed at once.
    const child_exit end = wait_until(child.pid, deadline);
    result.exit_code = end.exit_code;
    result.signal = end.signal;
    result.timed_out = end.timed_out;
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
    // Control-D as end of file, so sending "\x04" at a line's start ends the program's input.
    settings.c_cc[VEOF] = 4;
    // 24 rows by 100 columns.
    winsize size = {24, 100, 0, 0};
    int master = -1;
    signal(SIGPIPE, SIG_IGN);
    const pid_t pid = forkpty(&master, nullptr, &settings, &size);
    if (pid < 0) {
        return result;
    }
    if (pid == 0) {
        exec_child(options.directory, argv.data(), envp.data());
    }
    const auto deadline = deadline_in(timeout_for(options, wrap_in_valgrind));
    // Each expectation is searched only after the previous match, so a prompt shown twice matches
    // once per step.
    size_t matched_up_to = 0;
    bool open = true;
    while (open && before(deadline)) {
        if (result.steps_done < steps.size()) {
            const terminal_step &step = steps[result.steps_done];
            const size_t found = result.transcript.find(step.expect, matched_up_to);
            if (found != std::string::npos) {
                matched_up_to = found + step.expect.size();
                // Give the program a moment to reach its read after showing the text.
                usleep(50000);
                // An empty send makes a step that only waits; a failed write ends the
                // conversation.
                if (!step.send.empty() && write(master, step.send.data(), step.send.size()) < 0) {
                    break;
                }
                ++result.steps_done;
                // Re-checks the next step against the transcript already read before polling
                // again.
                continue;
            }
        }
        pollfd fd = {master, POLLIN, 0};
        if (poll(&fd, 1, 100) < 0 && errno != EINTR) {
            break;
        }
        if (fd.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[4096];
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) {
                result.transcript.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                open = false; // EIO once the program has closed the terminal
            }
        }
    }
    close(master);
    const child_exit end = wait_until(pid, deadline);
    result.exit_code = end.exit_code;
    // Still open means the loop ended without the terminal closing, by the deadline or a poll or
    // write failure, and that is reported as a timeout.
    result.timed_out = end.timed_out || open;
    return result;
}
