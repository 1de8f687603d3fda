// The Linux console service: standard output redirected to a pipe (no terminal: the bytes as
// written) and to a pseudo-terminal (ANSI colours around each line's text).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "platform/console.h"

namespace {

// Runs body with standard output on write_fd, then reads what arrived at read_fd.
std::string capture(int write_fd, int read_fd, const std::function<void()> &body) {
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(write_fd, STDOUT_FILENO);
    close(write_fd);
    body();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string bytes;
    char buffer[4096];
    for (;;) {
        pollfd fd = {read_fd, POLLIN, 0};
        if (poll(&fd, 1, 1000) <= 0) {
            break;
        }
        ssize_t n = read(read_fd, buffer, sizeof buffer);
        if (n <= 0) {
            break; // end of the pipe, or EIO once the terminal's last writer is gone
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    close(read_fd);
    return bytes;
}

std::string through_pipe(const std::function<void()> &body) {
    int fds[2];
    if (pipe(fds) != 0) {
        return "pipe failed";
    }
    return capture(fds[1], fds[0], body);
}

std::string through_terminal(const std::function<void()> &body) {
    int master = -1, slave = -1;
    termios raw = {};
    cfmakeraw(&raw); // no line feed translation: the bytes arrive as written
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) {
        return "openpty failed";
    }
    return capture(slave, master, body);
}

// Windows text attributes and the ANSI colours of the same bits.
struct colour_case {
    uint16_t attribute;
    const char *sequence;
};

constexpr colour_case colour_cases[] = {
    {0x1B, "\x1b[96;44m"},  // the driver's bright cyan on blue
    {0x07, "\x1b[37;40m"},  // the console's default grey on black
    {0x4E, "\x1b[93;41m"},  // bright yellow (red, green, intensity) on red
    {0xF0, "\x1b[30;107m"}, // black on bright white
    {0x11B, "\x1b[96;44m"}, // bits above the low 8 are ignored
};

TEST(PosixConsole, TerminalShowsEachLinesTextInTheAttributesColours) {
    for (const colour_case &c : colour_cases) {
        const std::string shown = through_terminal([&] {
            console_set_text_attribute(c.attribute);
            console_write("Local time and date: Wed Dec 16 00:00:00 2026\n\n");
            console_write_utf16(u"Formatted UTC time: 2026-12-16T00:00:00\n");
            console_write("no line feed");
        });
        const std::string on = c.sequence, off = "\x1b[0m";
        EXPECT_EQ(shown, on + "Local time and date: Wed Dec 16 00:00:00 2026" + off + "\n\n" + on +
                             "Formatted UTC time: 2026-12-16T00:00:00" + off + "\n" + on +
                             "no line feed" + off)
            << "attribute 0x" << std::hex << c.attribute;
    }
}

TEST(PosixConsole, NoTerminalGetsTheBytesAlone) {
    const std::string shown = through_pipe([] {
        console_set_text_attribute(0x1B);
        console_write("Welcome to KESTRA/VONIX Installer\n");
        console_write(nullptr);
        console_write_utf16(u"Formatted UTC time: 2026-12-16T00:00:00\n");
        console_write_utf16(nullptr);
        console_hide_window();
        console_write("\n");
    });
    EXPECT_EQ(shown,
              "Welcome to KESTRA/VONIX Installer\nFormatted UTC time: 2026-12-16T00:00:00\n\n");
}

// UTF-16 becomes UTF-8; surrogate pairs join, and an unpaired surrogate becomes U+FFFD.
struct utf16_case {
    std::u16string text;
    std::string utf8;
};

TEST(PosixConsole, Utf16BecomesUtf8) {
    const utf16_case cases[] = {
        {u"2026-12-16T00:00:00", "2026-12-16T00:00:00"},
        {u"caf\u00e9 \u20ac", "caf\xc3\xa9 \xe2\x82\xac"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"},
        {std::u16string(1, char16_t(0xD83D)) + u"x", "\xef\xbf\xbdx"}, // high surrogate alone
        {std::u16string(1, char16_t(0xDE00)) + u"x", "\xef\xbf\xbdx"}, // low surrogate alone
        {std::u16string(1, char16_t(0xD83D)), "\xef\xbf\xbd"},         // high one at the end
    };
    for (const utf16_case &c : cases) {
        const std::string shown = through_pipe([&] {
            console_set_text_attribute(0x1B);
            console_write_utf16(c.text.c_str());
        });
        EXPECT_EQ(shown, c.utf8);
    }
}

} // namespace
