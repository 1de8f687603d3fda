// A scripted dialog layer for the prompt dialog's tests, linked in place of the dialog object of
// kv_platform (the ANSI conversion, in its own object, stays the real one). It keeps a copy of
// every template it is shown, drives the dialog procedure with a scripted series of messages,
// and records what the procedure asked of it.
#ifndef SCRIPTED_DIALOGS_H
#define SCRIPTED_DIALOGS_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/dialogs.h"

// Behind each block the script keeps guard bytes, checked when the block is freed.
inline constexpr size_t guard_size = 64;
inline constexpr uint8_t guard_byte = 0xA5;

struct scripted_message {
    uint32_t message;
    uintptr_t wparam;
    const char *edit_text; // set as the edit box's text before the message; null: unchanged
};

struct dialog_script {
    // What the layer does.
    bool fail_alloc = false;
    bool fail_show = false;                 // the dialog cannot be shown: gives show_failure
    intptr_t show_failure = -1;             // -1 or 0, the two failures of the platform
    std::vector<scripted_message> messages; // sent after WM_SETFONT and WM_INITDIALOG

    // What happened.
    int allocs = 0;
    int frees = 0;
    int locked = 0;              // locks minus unlocks
    bool locked_at_show = false; // a lock was still held when the dialog was shown
    bool guard_intact = true;    // every freed block's guard bytes were untouched
    int shows = 0;
    const void *shown_address = nullptr; // the template's address as given
    size_t shown_size = 0;
    std::vector<uint8_t> shown_template; // a copy of the template, shown_size bytes
    int set_focus_calls = 0;
    int focus_id = -1;            // id of the control focused last (0: the dialog, -1: none)
    std::vector<int> text_counts; // max_count of each kv_get_window_text on the edit box
    std::vector<intptr_t> ended;  // results given to kv_end_dialog
    bool nonzero_return = false;  // the procedure returned nonzero for some message
    std::string edit_text;        // the edit box's text
};

extern dialog_script script;

// A fresh script: nothing fails, no messages, counters cleared.
void reset_script();

#endif
