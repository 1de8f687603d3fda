// Runs a dialog of the Linux stand-in in a child process (the library kv_test_dialog_session,
// for the tests of the dialogs and of the code that shows them), as a user meets it: with no
// controlling terminal and the answers coming through a pipe on standard input, or on a
// pseudo-terminal where the answers are typed, each once the dialog has asked for it.
#ifndef DIALOG_SESSION_H
#define DIALOG_SESSION_H

#include <functional>
#include <string>
#include <vector>

struct session_result {
    bool finished = false; // the child ended on its own and reported
    std::string report;    // what the body returned
    std::string shown;     // what the stand-in wrote (standard error or the terminal)
    std::string unread;    // pipe only: the input the stand-in left unread
};

// body runs in a child that has no controlling terminal, with input on a pipe as standard input
// and standard error captured.
session_result run_with_pipe(const std::string &input, const std::function<std::string()> &body);

// One step of typing: once `after` has been shown (counted from the end of the last match),
// `keys` are typed.
struct keystrokes {
    std::string after;
    std::string keys;
};

// body runs in a child on a new pseudo-terminal; its standard input and standard error are
// /dev/null, so the stand-in can only reach the user through the controlling terminal.
session_result run_on_terminal(const std::vector<keystrokes> &typing,
                               const std::function<std::string()> &body);

#endif
