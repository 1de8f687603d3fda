// The console's account commands and erasure through the service's own command line, the
// password on standard input (not a terminal) or typed at a terminal: what they print, their
// exit codes, and that a password never appears in the store, on the command line or on the
// screen.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "child_process.h"
#include "console_fixture.h"
#include "console_store.h"
#include "postgres_fixture.h"
#include "tool_processes.h"

namespace {

using console_fixture::machine;
using console_fixture::store_under_test;

// Every test here runs once per backend. SetUp asks the store_test base for a store named
// console_commands, and every command the test runs then reaches that same store through run.
class ConsoleCommands : public console_fixture::store_test {
  protected:
    void SetUp() override {
        make_store("console_commands");
    }
    // The --db pair is put in front of the caller's arguments, so each case lists only its
    // command. The input goes to the child as its standard input; an empty input gives the command
    // nothing to read.
    proc::result run(std::vector<std::string> args, const std::string &input = "") const {
        args.insert(args.begin(), {"--db", db->target()});
        return proc::run(KV_SERVICE_BINARY, args, input);
    }
};

TEST_P(ConsoleCommands, APasswordTypedAtATerminalIsAskedTwiceAndNeverShown) {
    const std::string password = "typed at a terminal";
    // Each case answers both prompts and differs only in the confirmation. The expected exit code
    // also picks the account name, so the failing case never touches the account that the passing
    // case made.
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
        // The terminal echoes what is typed unless the service turns echo off.
        run_options options;
        // The success case makes anna and the mismatch case tries ben; the account count after the
        // loop relies on ben never being created.
        options.arguments = {"--db", db->target(), "--add-console-account",
                             c.exit_code == 0 ? "anna" : "ben"};
        options.timeout_seconds = 20;
        // Each pair waits for its prompt, then types the answer with a line end. steps_done of 2
        // in both cases shows that the mismatch is reported only after the second prompt was
        // answered.
        const terminal_result r = run_on_terminal(KV_SERVICE_BINARY, options,
                                                  {{"New console password: ", password + "\n"},
                                                   {"The same password again: ", c.again + "\n"}},
                                                  false);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.why << ": " << r.transcript;
        EXPECT_EQ(r.steps_done, 2U) << c.why << ": " << r.transcript;
        EXPECT_NE(r.transcript.find(c.shown_part), std::string::npos)
            << c.why << ": " << r.transcript;
        // "typed at" is part of both passwords, so one search catches either of them echoed into
        // the transcript.
        EXPECT_EQ(r.transcript.find("typed at"), std::string::npos)
            << c.why << ": " << r.transcript;
    }
    std::string error;
    // Reading the store directly confirms that the stored password checks against the typed one,
    // not only that the command exited with 0.
    console_store *store = open_console_store(db->target().c_str(), 1, &error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(console_check_login(store, "anna", password, "192.0.2.1", time(nullptr), {}, &error)
                  .outcome,
              console_login_accepted);
    std::vector<console_account> accounts;
    ASSERT_TRUE(console_list_accounts(store, &accounts, &error)) << error;
    // One account means anna alone; a second account would show that the mismatched case stored
    // something.
    EXPECT_EQ(accounts.size(), 1U) << "no account when the two passwords differ";
    close_console_store(store);
}

TEST_P(ConsoleCommands, AccountsAreMadeListedChangedAndRemoved) {
    const std::string password = "a long enough secret";
    // One command run: its arguments, its standard input and what must hold afterwards. An empty
    // err_part is found at position 0 of any text, so it asks nothing of standard error.
    struct step {
        const char *why;
        std::vector<std::string> args;
        std::string input;
        int exit_code;
        const char *err_part;
    };
    // The steps run in order against one store and depend on one another: the taken name needs the
    // first step, and both removals need cara from the twelve-character step. "eleven char" is 11
    // characters and is refused; twelve ä are 24 bytes in UTF-8 but 12 characters and are
    // accepted, so the minimum counts characters.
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
        // Every step goes through run, so each one names the test's store with --db.
        const proc::result r = run(s.args, s.input);
        EXPECT_EQ(r.exit_code, s.exit_code) << s.why << ": " << r.err;
        EXPECT_NE(r.err.find(s.err_part), std::string::npos) << s.why << ": " << r.err;
    }
    const proc::result listed = run({"--list-console-accounts"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    // rfind with position 0 can match only at the start, so this checks that the output begins
    // with anna's line. Ben was refused and cara removed, which leaves anna as the only account.
    EXPECT_EQ(listed.out.rfind("anna\tcreated ", 0), 0U) << listed.out;
    EXPECT_EQ(listed.out.find("cara"), std::string::npos) << listed.out;

    std::string error;
    console_store *store = open_console_store(db->target().c_str(), 1, &error);
    ASSERT_NE(store, nullptr) << error;
    // Each change that was made is in the events, newest first; the refused ones are not.
    std::vector<console_event> events;
    // A limit of 10 is above the four expected events, so a stray event from a refused step would
    // show up in the comparison below.
    ASSERT_TRUE(console_list_events(store, 10, &events, &error)) << error;
    std::vector<std::string> changes;
    for (const console_event &e : events) {
        // Changes made from the command line record this account text and "local" as the client
        // address.
        EXPECT_EQ(e.account, "(command line)");
        EXPECT_EQ(e.client_address, "local");
        changes.push_back(e.kind + " " + e.detail);
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"account removed cara", "password set anna",
                                                 "account added cara", "account added anna"}));
    // The new password was sent ending in CRLF; logging in with the bare text shows that both the
    // carriage return and the line feed were dropped before storing.
    EXPECT_EQ(console_check_login(store, "anna", "another long secret", "192.0.2.1", time(nullptr),
                                  {}, &error)
                  .outcome,
              console_login_accepted)
        << "the line end is not part of the password";
    close_console_store(store);
}

TEST_P(ConsoleCommands, EraseEmailBlanksTheRowsOfThatAddress) {
    const time_t now = time(nullptr);
    // One row for the address, stamped now; the expected output counts exactly this row.
    db->add(machine{console_fixture::digest_of('e')}, "ops@keller-werkzeuge.de", now);
    const proc::result r = run({"--erase-email", "ops@keller-werkzeuge.de"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "erased the address from 1 row\n");
    const proc::result listing = run({"--list"});
    // Both searches run over the --list output. The address and the second searched text must both
    // be gone, so erasure blanks more than the address column.
    EXPECT_EQ(listing.out.find("ops@keller"), std::string::npos) << listing.out;
    EXPECT_EQ(listing.out.find("M. Keller"), std::string::npos) << listing.out;
}

// Each TEST_P above runs once with SQLite and once with PostgreSQL; the parameter names the
// backend that the base fixture builds.
INSTANTIATE_TEST_SUITE_P(Backends, ConsoleCommands, ::testing::Values("sqlite", "postgres"));

// A command changes only the store that --db names, and says so when it makes one: a mistyped
// path would otherwise take the account into a new, empty store, unseen.
TEST(ConsoleCommandStores, CommandsWantDbAndNameTheStoreTheyCreate) {
    const scratch_folder folder;
    // The target lies in a fresh scratch folder, so the file does not exist before the first case
    // that names it.
    const std::string target = folder.file("new.sqlite");
    // Every case gets this as standard input, even the listing that reads none; it is long enough
    // for the add cases to pass.
    const std::string password = "a long enough secret\n";
    // created is true only for the first run on the new file; the second run on the same file must
    // not claim to have created it.
    const struct {
        const char *why;
        std::vector<std::string> args;
        int exit_code;
        const char *err_part;
        bool created;
    } cases[] = {
        {"no --db", {"--add-console-account", "anna"}, 1, "want --db", false},
        {"no --db, listing", {"--list-console-accounts"}, 1, "want --db", false},
        {"no --db, erasure", {"--erase-email", "ops@keller-werkzeuge.de"}, 1, "want --db", false},
        {"a new file", {"--db", target, "--add-console-account", "anna"}, 0, "", true},
        {"the same file again", {"--db", target, "--add-console-account", "ben"}, 0, "", false},
    };
    for (const auto &c : cases) {
        // proc::run is called directly because the cases decide whether --db is given at all.
        const proc::result r = proc::run(KV_SERVICE_BINARY, c.args, password);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.why << ": " << r.err;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << c.why << ": " << r.err;
        // Comparing the found flag with created fails both when the notice is missing and when it
        // appears for a store that already exists.
        EXPECT_EQ(r.err.find("created a new store " + target) != std::string::npos, c.created)
            << c.why << ": " << r.err;
    }
    // The path is relative to the test's working directory, so the runs without --db must refuse
    // before making a default store there.
    EXPECT_FALSE(std::filesystem::exists("registrations.sqlite"))
        << "no store in the working directory";
}

} // namespace
