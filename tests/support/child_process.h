// Running programs from tests as separate processes (the library kv_test_processes): a program
// to its end through pipes or on a pseudo-terminal, and a child left running with its standard
// streams on pipes. The end-to-end tests of the program (tests/enrol/e2e) and the tools' tests
// (tests/tools, through tool_processes.h) share it.
#ifndef KV_TESTS_SUPPORT_CHILD_PROCESS_H
#define KV_TESTS_SUPPORT_CHILD_PROCESS_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// A child in the background. Each fd is the parent's end of a pipe (-1 where there is none);
// the parent closes them.
struct child_process {
    pid_t pid = -1;
    int in_fd = -1;
    int out_fd = -1;
    int err_fd = -1;
};

// How a child starts. It gets a session of its own, so it has no controlling terminal, and the
// environment is the test's own with the entries of environment replacing those of the same
// name. Everything the child needs is made before fork, so that a test with threads can start
// children safely.
struct child_options {
    std::vector<std::string> environment; // "NAME=value", over the test's own environment
    std::string directory;                // working directory; empty: the test's own
    bool merge_error_into_output = false; // standard error into the same pipe as output
    bool error_to_test = false;           // standard error stays the test's own (no pipe)
    std::string output_file;              // not empty: output and error appended to this file
                                          // (then no pipes for them)
};

// Starts argv[0] (searched on PATH when it has no slash) with argv as its arguments. pid stays
// -1 (and no pipe is left open) when the pipes cannot be made or fork fails; a program that
// cannot be run ends with exit code 127 (126 for a directory it cannot enter).
child_process start_child(const std::vector<std::string> &argv, const child_options &options);

// How a child ended.
struct child_exit {
    int exit_code = -1; // -1 when it did not exit normally (a signal, a timeout)
    int signal = 0;     // the signal that ended it, 0 when it exited
    bool timed_out = false;
};

// Waits for pid to end, up to timeout_seconds (0: no limit), then kills it with SIGKILL.
child_exit wait_child(pid_t pid, int timeout_seconds);

// Appends everything fd gives until its end (or an error) to into.
void read_to_end(int fd, std::string *into);

// How a program is run to its end.
struct run_options {
    std::vector<std::string> arguments;   // behind the program's name
    std::vector<std::string> environment; // "NAME=value", over the test's own environment
    std::string directory;                // working directory; empty: the test's own
    std::string input;                    // all of standard input, then end of input
    bool merge_error_into_output = false; // standard error into the same pipe as output
    int timeout_seconds = 60;             // killed after this (0: no limit); counts as a failure
};

struct run_result {
    int exit_code = -1; // -1 when it did not exit normally (signal, timeout, not started)
    int signal = 0;     // the signal that ended it
    bool timed_out = false;
    std::string output;
    std::string error;
};

// Runs program to its end, writing the input and reading both output streams together, so
// that no pipe fills up. With KV_E2E_VALGRIND=1 in the test's environment and wrap_in_valgrind
// set, the program runs under valgrind memcheck (--error-exitcode=99, definite leaks are errors)
// and the time limit is multiplied by 10.
run_result run_program(const std::string &program, const run_options &options,
                       bool wrap_in_valgrind);

// One step of a conversation on a terminal: wait until the output holds expect (counted from
// the end of the previous step's match), then type send.
struct terminal_step {
    std::string expect;
    std::string send;
};

struct terminal_result {
    int exit_code = -1;
    bool timed_out = false;
    size_t steps_done = 0;  // steps whose text appeared
    std::string transcript; // everything the terminal showed
};

// Runs program on a new pseudo-terminal (its controlling terminal, in raw output mode so the
// transcript holds exactly the bytes written) and talks to it by the steps; then reads to the
// end. Valgrind wrapping as for run_program.
terminal_result run_on_terminal(const std::string &program, const run_options &options,
                                const std::vector<terminal_step> &steps, bool wrap_in_valgrind);

// Whether KV_E2E_VALGRIND=1 is in the test's environment.
bool valgrind_requested();

#endif
