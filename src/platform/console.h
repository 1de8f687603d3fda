// Console service: the program's console window and the lines it writes to standard output.
//
// Windows meaning: GetConsoleWindow + ShowWindow(SW_HIDE), GetStdHandle(STD_OUTPUT_HANDLE) +
// SetConsoleTextAttribute, and plain stdio writes to stdout. All text goes through stdout as
// bytes: the stream is never put into wide orientation, so a UTF-16 line and byte lines can
// follow each other on it. Every write is flushed at once, so that the lines keep their place
// among the dialogs and the messages on standard error.
#ifndef KV_PLATFORM_CONSOLE_H
#define KV_PLATFORM_CONSOLE_H

#include <cstdint>

// Text attribute bits, with the values of wincon.h.
inline constexpr uint16_t console_foreground_blue = 0x0001;
inline constexpr uint16_t console_foreground_green = 0x0002;
inline constexpr uint16_t console_foreground_red = 0x0004;
inline constexpr uint16_t console_foreground_intensity = 0x0008;
inline constexpr uint16_t console_background_blue = 0x0010;
inline constexpr uint16_t console_background_green = 0x0020;
inline constexpr uint16_t console_background_red = 0x0040;
inline constexpr uint16_t console_background_intensity = 0x0080;

// Win32: GetConsoleProcessList. True when this process is the only one attached to its console:
// the console was made for the program, as when it is started by double-click or from Explorer.
// False when the console is shared with other processes (the command prompt that started the
// program, whose window it is), when there is none, or when the list cannot be read. Linux:
// false (a terminal belongs to the shell that started the program).
bool console_is_own();

// Hides the console window when it is the program's own (console_is_own); standard output and
// standard error stay attached to it. Nothing when the console is shared (the window of the
// command prompt that started the program stays as it is) or the process has no console window.
// Linux: nothing (a terminal is not ours to hide).
void console_hide_window();

// Sets the colours of the text written after the call (the low 8 bits of attribute; higher
// bits are ignored). Windows: only on a console of the program's own; a shared console keeps the
// text attribute that it has, so the command prompt is left as it was on every way out of the
// program. Nothing when standard output is no console. Linux: when standard output is
// a terminal, each later write shows its text in the matching ANSI colours (the intensity bits
// select the bright colours) and resets the colours before each line feed, so that nothing
// else on the terminal takes them on; when it is no terminal, nothing at all is added.
void console_set_text_attribute(uint16_t attribute);

// Writes a zero-terminated byte text in the ANSI code page to standard output. Nothing for
// null. Linux: the bytes as they stand (the driver's lines are ASCII).
void console_write(const char *text);

// Writes a zero-terminated UTF-16 text to standard output, converted to the bytes of the
// console: Windows: the ANSI code page; Linux: UTF-8, an unpaired surrogate as U+FFFD.
// Nothing for null.
void console_write_utf16(const char16_t *text);

#endif
