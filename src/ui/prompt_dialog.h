// The text prompt dialog: a modal window with a caption, a prompt text, a one-line edit box
// and the buttons OK and Cancel, built from a template written into memory at run time.
#ifndef KV_UI_PROMPT_DIALOG_H
#define KV_UI_PROMPT_DIALOG_H

#include <cstddef>
#include <cstdint>

#include "platform/dialogs.h"

// Size of the template block; the title and the prompt must fit it together with the fixed
// parts (up to 421 UTF-16 units for both, terminators not counted, always fits).
inline constexpr size_t PROMPT_TEMPLATE_SIZE = 1024;
inline constexpr int PROMPT_EDIT_ID = 200;
inline constexpr int PROMPT_TEXT_ID = 201;

// The results of prompt_for_text.
enum kv_prompt_result {
    KV_PROMPT_FAILED = 0,    // the dialog could not be shown
    KV_PROMPT_CONFIRMED = 1, // OK or Enter: the answer buffer holds the typed text
    KV_PROMPT_CANCELLED = 2  // Cancel, Esc or closing the window
};

// The creation parameter handed to the dialog procedure. Only the low 32 bits of max_length
// are used.
struct prompt_dialog_params {
    char *answer;
    int64_t max_length;
};

// Asks for one line of text. prompt and title are zero-terminated Windows-1252 texts, the
// program's own (an "&" in the prompt marks a mnemonic, "&&" shows one ampersand); answer has
// room for max_length bytes. Gives KV_PROMPT_CONFIRMED (1) when the user confirms with OK or
// Enter: answer then holds the typed text in the active ANSI code page, at most max_length - 1
// bytes and a zero byte. Gives KV_PROMPT_CANCELLED (2) when the user cancels (Cancel, Esc,
// closing the window) and KV_PROMPT_FAILED (0) when the dialog cannot be shown: no template
// block, a title and prompt too long for it, a null title or prompt, or a platform failure; in
// these cases answer is left as it was and, for the template cases, nothing is shown. Not
// reentrant: the dialog state is process-wide, so only one prompt can be open.
int32_t prompt_for_text(kv_window *owner, const char *prompt, const char *title, char *answer,
                        int32_t max_length);

// The dialog procedure of prompt_for_text; returns 0 for every message. WM_SETFONT keeps the
// font handle, WM_INITDIALOG keeps the answer buffer and maximum length of the
// prompt_dialog_params at lparam and focuses the edit box, WM_COMMAND IDOK copies the edit
// box's text into the answer buffer and ends the dialog with KV_PROMPT_CONFIRMED, WM_COMMAND
// IDCANCEL and WM_CLOSE end it with KV_PROMPT_CANCELLED. The high word of a command's wparam is not
// looked at.
intptr_t prompt_dialog_proc(kv_window *dialog, uint32_t message, uintptr_t wparam, intptr_t lparam);

#endif
