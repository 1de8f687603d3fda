// kv-dialog-driver MODE: shows one dialog of the program and prints what it gave, so that the
// Wine harness can drive it as a person would (xdotool under Xvfb) and check the outcome.
//   prompt          the prompt dialog with the program's title and text; prints
//                   "result N" (a kv_prompt_result) and "answer <text, C-escaped>" (the answer
//                   buffer starts as "unchanged", so a cancelled prompt shows it untouched)
//   box-yesnocancel the confirmation box's buttons and icon, with a fixed text
//   box-ok          an OK box with the information icon
// The boxes print "result N", N a kv_dialog_answer. Prints "shown" on standard output before
// the dialog appears.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "enrol/texts.h"
#include "platform/dialogs.h"
#include "ui/prompt_dialog.h"
#include "wine_check.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fputs("usage: kv-dialog-driver prompt|box-yesnocancel|box-ok\n", stderr);
        return 2;
    }
    setvbuf(stdout, nullptr, _IONBF, 0);
    const char *mode = argv[1];
    if (strcmp(mode, "prompt") == 0) {
        char answer[256] = "unchanged";
        printf("shown\n");
        const auto result = static_cast<kv_prompt_result>(
            prompt_for_text(nullptr, text_prompt, text_prompt_title, answer, 256));
        printf("result %d\nanswer %s\n", static_cast<int>(result),
               wine_check_escaped(answer).c_str());
        return 0;
    }
    uint32_t type = 0;
    if (strcmp(mode, "box-yesnocancel") == 0) {
        type = KV_MB_YESNOCANCEL | KV_MB_ICONINFORMATION;
    } else if (strcmp(mode, "box-ok") == 0) {
        type = KV_MB_ICONINFORMATION; // the OK button set, KV_MB_OK, is 0
    } else {
        fprintf(stderr, "kv-dialog-driver: unknown mode %s\n", mode);
        return 2;
    }
    printf("shown\n");
    const auto result = static_cast<kv_dialog_answer>(
        kv_message_box("Choose a button.", "KV DIALOG CHECK", type, KV_CP_WINDOWS_1252));
    printf("result %d\n", static_cast<int>(result));
    return 0;
}
