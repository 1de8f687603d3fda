// The console's account commands and erasure through the service's own command line, the
// password on standard input (not a terminal) or typed at a terminal: what they print, their
// exit codes, and that a password never appears in the store, on the command line or on the
// screen.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "console_fixture.h"
#include "console_store.h"
#include "tool_processes.h"

namespace {

using console_fixture::machine;
using console_fixture::store_under_test;

class ConsoleCommands : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        db = std::make_unique<store_under_test>(std::string(GetParam()) == "postgres",
                                                "console_commands");
        if (db->target().empty()) {
            GTEST_SKIP()
                << "KV_TEST_PG_URI is not set: run the test through ctest, which starts a cluster";
        }
    }
    proc::result run(std::vector<std::string> args, const std::string &input = "") const {
        args.insert(args.begin(), {"--db", db->target()});
        return proc::run(KV_SERVICE_BINARY, args, input);
    }
    std::unique_ptr<store_under_test> db;
};

// A run of the service on a terminal of its own (a pseudo-terminal), each prompt answered with
// the next line: what the terminal showed, whether echo was off when each answer was typed,
// and the exit code.
struct terminal_run {
    std::string shown;
    std::vector<bool> echo_off;
    int exit_code = -1;
};

terminal_run run_on_terminal(const std::vector<std::string> &args,
                             const std::vector<std::string> &answers) {
    terminal_run run;
    std::vector<char *> argv{const_cast<char *>(KV_SERVICE_BINARY)};
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execv(KV_SERVICE_BINARY, argv.data());
        _exit(127);
    }
    if (pid < 0) {
        ADD_FAILURE() << "forkpty failed";
        return run;
    }
    size_t answered = 0;
    size_t prompts_seen = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        pollfd p{terminal, POLLIN, 0};
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "the command did not end; it showed: " << run.shown;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(&p, 1, 200) <= 0) {
            continue;
        }
        char buffer[512];
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n <= 0) {
            break; // the command ended and closed the terminal (EIO)
        }
        run.shown.append(buffer, static_cast<size_t>(n));
        // A prompt ends in ": "; the password is typed once echo is off, as a person would
        // type it a moment after the prompt.
        size_t at = 0;
        size_t prompts = 0;
        while ((at = run.shown.find("password", at)) != std::string::npos) {
            ++prompts;
            at += 8;
        }
        for (; prompts_seen < prompts && run.shown.size() >= 2 &&
               run.shown.compare(run.shown.size() - 2, 2, ": ") == 0;
             ++prompts_seen) {
            bool quiet = false;
            for (int i = 0; i < 100 && !quiet; ++i) {
                termios t{};
                quiet = tcgetattr(terminal, &t) == 0 && (t.c_lflag & ECHO) == 0;
                if (!quiet) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            run.echo_off.push_back(quiet);
            if (answered < answers.size()) {
                const std::string line = answers[answered++] + "\n";
                EXPECT_EQ(write(terminal, line.data(), line.size()),
                          static_cast<ssize_t>(line.size()));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(terminal);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST_P(ConsoleCommands, APasswordTypedAtATerminalIsAskedTwiceAndNeverShown) {
    const std::string password = "typed at a terminal";
    const struct {
        const char *why;
        std::string again;
        int exit_code;
        const char *shown_part;
    } cases[] = {
        {"the same twice", password, 0, "The same password again: "},
        {"two that differ", "typed at a terminal!", 1, "the two passwords differ"},
    };
    for (const auto &c : cases) {
        const terminal_run r = run_on_terminal(
            {"--db", db->target(), "--add-console-account", c.exit_code == 0 ? "anna" : "ben"},
            {password, c.again});
        EXPECT_EQ(r.exit_code, c.exit_code) << c.why << ": " << r.shown;
        EXPECT_NE(r.shown.find("New console password: "), std::string::npos) << r.shown;
        EXPECT_NE(r.shown.find(c.shown_part), std::string::npos) << c.why << ": " << r.shown;
        EXPECT_EQ(r.echo_off, std::vector<bool>({true, true})) << c.why;
        EXPECT_EQ(r.shown.find("typed at"), std::string::npos) << c.why << ": " << r.shown;
    }
    std::string error;
    console_store *store = open_console_store(db->target().c_str(), 1, &error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(console_check_login(store, "anna", password, "192.0.2.1", time(nullptr), {}, &error)
                  .outcome,
              console_login_accepted);
    std::vector<console_account> accounts;
    ASSERT_TRUE(console_list_accounts(store, &accounts, &error)) << error;
    EXPECT_EQ(accounts.size(), 1U) << "no account when the two passwords differ";
    close_console_store(store);
}

TEST_P(ConsoleCommands, AccountsAreMadeListedChangedAndRemoved) {
    const std::string password = "a long enough secret";
    struct step {
        const char *why;
        std::vector<std::string> args;
        std::string input;
        int exit_code;
        const char *err_part;
    };
    const step steps[] = {
        {"a new account", {"--add-console-account", "anna"}, password + "\n", 0, ""},
        {"the name is taken", {"--add-console-account", "anna"}, password + "\n", 1, "exists"},
        {"a short password", {"--add-console-account", "ben"}, "eleven char\n", 1, "12"},
        {"no password at all", {"--add-console-account", "ben"}, "", 1, "no password"},
        {"a name with a blank", {"--add-console-account", "b n"}, password + "\n", 1, "blanks"},
        {"twelve characters, not bytes",
         {"--add-console-account", "cara"},
         "ääääääääääää\n",
         0,
         ""},
        {"a new password", {"--set-console-password", "anna"}, "another long secret\r\n", 0, ""},
        {"no such account", {"--set-console-password", "dora"}, password + "\n", 1, "no account"},
        {"removed", {"--remove-console-account", "cara"}, "", 0, ""},
        {"removed already", {"--remove-console-account", "cara"}, "", 1, "no account"},
    };
    for (const step &s : steps) {
        const proc::result r = run(s.args, s.input);
        EXPECT_EQ(r.exit_code, s.exit_code) << s.why << ": " << r.err;
        EXPECT_NE(r.err.find(s.err_part), std::string::npos) << s.why << ": " << r.err;
    }
    const proc::result listed = run({"--list-console-accounts"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out.rfind("anna\tcreated ", 0), 0U) << listed.out;
    EXPECT_EQ(listed.out.find("cara"), std::string::npos) << listed.out;

    std::string error;
    console_store *store = open_console_store(db->target().c_str(), 1, &error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(console_check_login(store, "anna", "another long secret", "192.0.2.1", time(nullptr),
                                  {}, &error)
                  .outcome,
              console_login_accepted)
        << "the line end is not part of the password";
    close_console_store(store);
}

TEST_P(ConsoleCommands, EraseEmailBlanksTheRowsOfThatAddress) {
    const time_t now = time(nullptr);
    db->add(machine{console_fixture::digest_of('e')}, "ops@keller-werkzeuge.de", now);
    const proc::result r = run({"--erase-email", "ops@keller-werkzeuge.de"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "erased the address from 1 rows\n");
    const proc::result listing = run({"--list"});
    EXPECT_EQ(listing.out.find("ops@keller"), std::string::npos) << listing.out;
    EXPECT_EQ(listing.out.find("M. Keller"), std::string::npos) << listing.out;
}

INSTANTIATE_TEST_SUITE_P(Backends, ConsoleCommands, ::testing::Values("sqlite", "postgres"));

} // namespace
