// kv-console-check: the console layer's rule for whose console it is, on consoles that this
// program makes itself. It leaves the console it was started with and makes one of its own
// (AllocConsole: the console has this one process), then:
//   1. starts itself again ("shared") on that console: the child finds the console shared, so
//      its console_hide_window and console_set_text_attribute change nothing; the window is
//      as visible and the text attribute as it was, once the child has ended;
//   2. on the console of its own, console_set_text_attribute sets the attribute and
//      console_hide_window hides the window (where Wine gives the console a window).
// Prints what it saw; the exit code counts the failed checks.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "wine_check.h"

namespace {

constexpr WORD program_colours = 0x1B;
constexpr WORD prompt_colours = 0x07; // what a command prompt shows: light grey on black

HANDLE console_output() {
    return CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

int text_attribute(HANDLE out) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    return GetConsoleScreenBufferInfo(out, &info) ? info.wAttributes : -1;
}

// The child: what the driver does at its start, on the console it shares with its parent.
int shared_child() {
    const bool own = console_is_own();
    console_hide_window();
    console_set_text_attribute(program_colours);
    console_write("a line of the program's\n");
    return own ? 1 : 0;
}

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc == 2 && strcmp(argv[1], "shared") == 0) {
        return shared_child();
    }
    // Reports go to the standard output we were started with (a file of the harness).
    HANDLE report = GetStdHandle(STD_OUTPUT_HANDLE);
    auto say = [&](const std::string &line) {
        DWORD written = 0;
        WriteFile(report, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    };

    FreeConsole();
    if (!AllocConsole()) {
        say("FAIL AllocConsole\n");
        return 1;
    }
    HANDLE out = console_output();
    SetConsoleTextAttribute(out, prompt_colours);
    wine_check(console_is_own(), "a console made by AllocConsole is the program's own");
    HWND window = GetConsoleWindow();
    const bool visible = window != nullptr && IsWindowVisible(window);
    say(std::string("console window: ") +
        (window == nullptr ? "none"
         : visible         ? "visible"
                           : "hidden") +
        "\n");

    // 1. A second process on the same console: shared.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE child_out =
        CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string command = std::string("\"") + self + "\" shared";
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = child_out;
    start.hStdError = child_out;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &start, &process)) {
        wine_check(false, "the child starts on the same console");
    } else {
        WaitForSingleObject(process.hProcess, 60000);
        DWORD code = 2;
        GetExitCodeProcess(process.hProcess, &code);
        wine_check_number(code, 0, "the child finds the console shared");
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(child_out);
    wine_check_number(text_attribute(out), prompt_colours,
                      "a shared console keeps its text attribute after the child");
    if (window != nullptr) {
        wine_check(IsWindowVisible(window) == visible, "a shared console's window stays as it was");
    }

    // 2. The console of its own: coloured, and hidden.
    SetStdHandle(STD_OUTPUT_HANDLE, out);
    console_set_text_attribute(program_colours);
    wine_check_number(text_attribute(out), program_colours, "an own console takes the colours");
    console_hide_window();
    if (window != nullptr) {
        wine_check(!IsWindowVisible(window), "an own console's window is hidden");
    }

    std::string summary =
        wine_check_failures == 0
            ? "kv-console-check: all checks passed\n"
            : "kv-console-check: " + std::to_string(wine_check_failures) + " check(s) failed\n";
    say(summary);
    return wine_check_failures == 0 ? 0 : 1;
}
