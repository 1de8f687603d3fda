/*
 * Turns the console's command-line options into commands and runs one against a store.
 * run_console_command first checks the name, role and feature name and whether the target is
 * usable. Only then does it ask for a password, so bad input never costs a prompt. It then opens
 * the registration store once to create or update it, and opens the console store. Next it
 * dispatches on the kind and records account changes as events. Exit codes are 0 for done, 1 for
 * bad input and 2 for a store failure, as report maps them.
 */
#include "console_commands.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "console_store.h"
#include "registration_store.h"
#include "request_store.h"
#include "store_backend.h"

namespace {

// Matches the 1024 bytes named in the standard-input message of read_new_password.
constexpr size_t password_max_bytes = 1024;

// One line from file without its line end; false at the end of the input or for a line longer
// than password_max_bytes.
bool read_line(FILE *file, std::string *line) {
    // A line of exactly 1024 bytes is accepted; the 1025th byte returns false and leaves the rest
    // of that line unread.
    line->clear();
    int c;
    while ((c = fgetc(file)) != EOF && c != '\n') {
        if (line->size() == password_max_bytes) {
            return false;
        }
        line->push_back(static_cast<char>(c));
    }
    // A last line without a line end is still returned. An empty line that has a line end returns
    // true with "", which read_new_password's length rule later refuses.
    if (c == EOF && line->empty()) {
        return false;
    }
    // Drops the carriage return of a CRLF line end, so the password does not carry it.
    if (!line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    return true;
}

// Reads a line from the terminal with echo off.
bool read_hidden(FILE *tty, const char *prompt, std::string *line) {
    fputs(prompt, stderr);
    fflush(stderr);
    termios saved{};
    const int fd = fileno(tty);
    // tcgetattr fails when stdin is not a terminal; the line is then read with echo left as it is.
    const bool restore = tcgetattr(fd, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also discards input typed before echo went off.
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    const bool ok = read_line(tty, line);
    if (restore) {
        // Echo is restored whether or not the read succeeded.
        tcsetattr(fd, TCSAFLUSH, &saved);
    }
    // The user's Enter was not echoed, so the next prompt or message needs a line of its own.
    fputs("\n", stderr);
    return ok;
}

// Counts every byte that is not a UTF-8 continuation byte, so a two-byte character counts once;
// malformed UTF-8 is not checked.
size_t code_points(std::string_view text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80; // not a continuation byte
    }));
}

// The new password, from the terminal twice or from standard input once; "" with a message
// printed when there is none that may be used.
std::string read_new_password() {
    std::string password;
    if (isatty(STDIN_FILENO)) {
        std::string again;
        if (!read_hidden(stdin, "New console password: ", &password) ||
            !read_hidden(stdin, "The same password again: ", &again)) {
            fputs("kv-registration-service: no password given\n", stderr);
            return "";
        }
        if (password != again) {
            fputs("kv-registration-service: the two passwords differ\n", stderr);
            return "";
        }
    } else if (!read_line(stdin, &password)) {
        fputs("kv-registration-service: no password on standard input (one line, at most 1024 "
              "bytes)\n",
              stderr);
        return "";
    }
    // The minimum holds for both sources, and since it is above zero, "" can safely stand for "no
    // password" to callers.
    if (code_points(password) < console_password_min_chars) {
        fprintf(stderr,
                "kv-registration-service: a console password has at least %zu "
                "characters\n",
                console_password_min_chars);
        return "";
    }
    return password;
}

// Maps a store result to the exit code. error is printed only for console_account_failed, which
// falls out of the switch to the generic message and 2.
int report(console_account_result result, const console_command &command,
           const std::string &error) {
    switch (result) {
    case console_account_done:
        return 0;
    case console_account_exists:
        fprintf(stderr, "kv-registration-service: the account %s exists already\n",
                command.argument.c_str());
        return 1;
    case console_account_not_found:
        fprintf(stderr, "kv-registration-service: there is no account %s\n",
                command.argument.c_str());
        return 1;
    case console_account_bad_input:
        fputs("kv-registration-service: an account name is 1 to 64 printable ASCII characters "
              "without blanks\n",
              stderr);
        return 1;
    case console_account_failed:
        break;
    }
    fprintf(stderr, "kv-registration-service: %s\n", error.c_str());
    return 2;
}

// Records an account change made from the command line in the console's events; the exit
// code: 0, or 2 (with a message) when the store cannot take it (the change itself is made).
int record_account_event(console_store *store, const char *kind, const std::string &name,
                         time_t now) {
    char when[utc_stamp_chars + 1];
    format_utc_stamp(now, when);
    std::string error;
    if (!console_record_event(store, {when, kind, "(command line)", "local", name}, &error)) {
        fprintf(stderr,
                "kv-registration-service: the change is made, but cannot be recorded in "
                "the events: %s\n",
                error.c_str());
        return 2;
    }
    return 0;
}

struct command_option {
    const char *name;
    // cppcheck-suppress unusedStructMember ; read through the pointer that find_if gives
    console_command_kind kind;
    // cppcheck-suppress unusedStructMember
    bool takes_value;
};

// Lookup is an exact string match over this table, so an abbreviated or differently cased option
// is not a command.
constexpr command_option command_options[] = {
    {"--add-console-account", console_command_add_account, true},
    {"--set-console-password", console_command_set_password, true},
    {"--list-console-accounts", console_command_list_accounts, false},
    {"--remove-console-account", console_command_remove_account, true},
    {"--erase-email", console_command_erase_email, true},
    {"--set-console-role", console_command_set_role, true},
    {"--add-key-feature", console_command_add_key_feature, true},
    {"--list-key-features", console_command_list_key_features, false},
};

} // namespace

// On no match, *kind and *takes_value are left untouched.
bool is_console_command_option(std::string_view option, console_command_kind *kind,
                               bool *takes_value) {
    const auto *found = std::find_if(std::begin(command_options), std::end(command_options),
                                     [&](const command_option &o) { return option == o.name; });
    if (found == std::end(command_options)) {
        return false;
    }
    *kind = found->kind;
    *takes_value = found->takes_value;
    return true;
}

int run_console_command(const console_command &command, const char *db) {
    std::string password;
    // Only adding checks the name here; the other commands leave an unknown or malformed name to
    // the store's result.
    if (command.kind == console_command_add_account && !is_console_account_name(command.argument)) {
        return report(console_account_bad_input, command, "");
    }
    console_role role = console_role_staff;
    const bool role_wanted =
        command.kind == console_command_add_account || command.kind == console_command_set_role;
    // Adding takes an optional role (staff if none) and setting a role requires one; any other
    // command given a role is refused. For example, --list-console-accounts --role viewer exits 1.
    if ((role_wanted && !command.role.empty() && !parse_console_role(command.role, &role)) ||
        (command.kind == console_command_set_role && command.role.empty()) ||
        (!role_wanted && !command.role.empty())) {
        fputs("kv-registration-service: a role (--role, or --set-console-role's second value) is "
              "viewer, staff or issuer, and goes with --add-console-account or "
              "--set-console-role\n",
              stderr);
        return 1;
    }
    if (command.kind == console_command_add_key_feature && !is_key_feature_name(command.argument)) {
        fputs("kv-registration-service: a feature name is 1 to 32 letters, digits, '-', '_' and "
              "'.'\n",
              stderr);
        return 1;
    }
    std::string error;
    // A target that will be refused is refused before a password is asked for.
    if (!store_target_acceptable(db, &error)) {
        fprintf(stderr, "kv-registration-service: cannot use database %s: %s\n",
                store_target_text(db).c_str(), error.c_str());
        return 2;
    }
    if (command.kind == console_command_add_account ||
        command.kind == console_command_set_password) {
        password = read_new_password();
        if (password.empty()) {
            return 1;
        }
    }
    struct stat file {};
    // Checked before the store is opened, since opening creates the file. Only ENOENT counts as
    // new; other stat errors are left for the open to report.
    const bool new_file = !is_postgres_target(db) && stat(db, &file) != 0 && errno == ENOENT;
    // Opened only so the store is created or brought up to date as a start would, then closed
    // before the console store is opened.
    registration_store *schema = open_registration_store(db, store_for_starting, &error);
    if (schema == nullptr) {
        fprintf(stderr, "kv-registration-service: cannot use database %s: %s\n",
                store_target_text(db).c_str(), error.c_str());
        return 2;
    }
    close_registration_store(schema);
    // A mistyped --db would otherwise change a store of its own, unseen.
    if (new_file) {
        fprintf(stderr, "kv-registration-service: created a new store %s\n", db);
    }
    console_store *store = open_console_store(db, 1, &error);
    if (store == nullptr) {
        fprintf(stderr, "kv-registration-service: cannot use database %s: %s\n",
                store_target_text(db).c_str(), error.c_str());
        return 2;
    }
    const time_t now = time(nullptr);
    int code = 0;
    switch (command.kind) {
    case console_command_add_account:
        code = report(console_add_account(store, command.argument, password, now, &error), command,
                      error);
        // The role is set only after the account is added. The event is recorded only when both
        // report done, otherwise the first nonzero code is kept.
        if (code == 0) {
            code = report(console_set_role(store, command.argument, role, &error), command, error);
        }
        code =
            code == 0 ? record_account_event(store, "account added", command.argument, now) : code;
        break;
    case console_command_set_role:
        code = report(console_set_role(store, command.argument, role, &error), command, error);
        code = code == 0 ? record_account_event(store, "role set", command.argument, now) : code;
        break;
    case console_command_add_key_feature: {
        const console_account_result added = add_key_feature(store, command.argument, now, &error);
        // Handled here because report's message for this result speaks of an account, not a
        // feature.
        if (added == console_account_exists) {
            fprintf(stderr, "kv-registration-service: the feature %s is kept already\n",
                    command.argument.c_str());
            code = 1;
        } else {
            code = report(added, command, error);
        }
        break;
    }
    case console_command_list_key_features: {
        std::vector<std::string> features;
        if (!list_key_features(store, &features, &error)) {
            code = report(console_account_failed, command, error);
            break;
        }
        for (const std::string &f : features) {
            printf("%s\n", f.c_str());
        }
        break;
    }
    case console_command_set_password:
        code =
            report(console_set_password(store, command.argument, password, &error), command, error);
        code =
            code == 0 ? record_account_event(store, "password set", command.argument, now) : code;
        break;
    case console_command_remove_account:
        code = report(console_remove_account(store, command.argument, &error), command, error);
        code = code == 0 ? record_account_event(store, "account removed", command.argument, now)
                         : code;
        break;
    case console_command_list_accounts: {
        std::vector<console_account> accounts;
        if (!console_list_accounts(store, &accounts, &error)) {
            code = report(console_account_failed, command, error);
            break;
        }
        for (const console_account &a : accounts) {
            printf("%s\tcreated %s\t%lld open sessions\n", a.name.c_str(), a.created_utc.c_str(),
                   static_cast<long long>(a.sessions));
        }
        break;
    }
    case console_command_erase_email: {
        char when[utc_stamp_chars + 1];
        format_utc_stamp(now, when);
        int64_t rows = 0;
        // The erasure records its own event with the event passed here, whose detail is left
        // empty.
        if (!console_erase_email(store, command.argument, {when, "", "(command line)", "local", ""},
                                 &rows, &error)) {
            code = report(console_account_failed, command, error);
            break;
        }
        printf("erased the address from %lld row%s\n", static_cast<long long>(rows),
               rows == 1 ? "" : "s");
        break;
    }
    // Nothing is run, but the store has still been created or updated, and the exit code is 0.
    case console_command_none:
        break;
    }
    // Each case ends in break, so the console store is closed on every path after it was opened.
    close_console_store(store);
    return code;
}

// The event is stamped with the time of this call, not of the import; a failure to open the store
// or to record the event ends in the same message.
void record_console_import(const char *db, const std::string &counts) {
    std::string error;
    console_store *console = open_console_store(db, 1, &error);
    char when[utc_stamp_chars + 1];
    format_utc_stamp(time(nullptr), when);
    const bool recorded =
        console != nullptr &&
        console_record_event(console, {when, "import", "(command line)", "local", counts}, &error);
    close_console_store(console);
    if (!recorded) {
        fprintf(stderr, "kv-registration-service: cannot record the import in the events: %s\n",
                error.c_str());
    }
}
