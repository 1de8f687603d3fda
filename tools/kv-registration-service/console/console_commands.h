// The service's commands for the console's accounts and for erasure, run from the command line
// against the store that --db names (which they create or migrate, like a start does; a SQLite
// file they create is named on standard error):
//
//   --add-console-account NAME     a new account; the password is read as below; its role is
//                                  staff unless --role ROLE names another (viewer, issuer)
//   --set-console-role NAME ROLE   the account's new role (viewer, staff or issuer)
//   --add-key-feature NAME         a feature that keys may carry (request_store.h's names)
//   --list-key-features            one line per feature
//   --set-console-password NAME    a new password (the account's sessions end)
//   --list-console-accounts        one line per account: name, creation time, open sessions
//   --remove-console-account NAME  ends the account and its sessions
//   --erase-email ADDRESS          blanks the address and the owner and host names of every row
//                                  with it; the rows stay, and the erasure is recorded
//
// Adding an account, setting a password and removing an account are recorded in the console's
// events (account "(command line)", the name as detail), as the erasure is.
//
// A password never comes from the command line: from the terminal twice (not echoed), or once,
// as one line, from standard input when that is not a terminal. It has at least 12 characters.
#ifndef KV_TOOLS_CONSOLE_COMMANDS_H
#define KV_TOOLS_CONSOLE_COMMANDS_H

#include <string>
#include <string_view>

enum console_command_kind {
    console_command_none,
    console_command_add_account,
    console_command_set_password,
    console_command_list_accounts,
    console_command_remove_account,
    console_command_erase_email,
    console_command_set_role,
    console_command_add_key_feature,
    console_command_list_key_features,
};

struct console_command {
    console_command_kind kind = console_command_none;
    std::string argument; // the account name, the address or the feature
    std::string role;     // --role, or set_role's second value
};

// Whether option is one of the commands above; *takes_value tells whether it is followed by
// a value (set it with the next argument).
bool is_console_command_option(std::string_view option, console_command_kind *kind,
                               bool *takes_value);

// Runs the command against db, printing to standard output and errors to standard error.
// Returns the exit code: 0 done; 1 bad input (a short password, a name that is taken or not
// there); 2 the store cannot be used.
int run_console_command(const console_command &command, const char *db);

// Records an import from the command line in the console's events of db, as the intake page
// records its own: account "(command line)", the counts as detail, never the sender's address.
// A failure is told on standard error (the rows are stored all the same).
void record_console_import(const char *db, const std::string &counts);

// Characters (UTF-8 code points) that a password must have at least.
constexpr size_t console_password_min_chars = 12;

#endif
