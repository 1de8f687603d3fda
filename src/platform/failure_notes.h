// Why a platform read failed, for the support tool kv-identity only. The notes are off unless
// the tool turns them on, so the program keeps reporting nothing. With them on, each platform
// function that fails notes the step that failed and its result code as "<step>: <code>", for
// example "Get: 0x80041002", "ConnectServer: 0x80041003", "GetAdaptersInfo: 232" or
// "/sys/class/dmi/id/board_serial: permission denied". One thread, like the rest of the layer;
// nothing here allocates.
#ifndef KV_PLATFORM_FAILURE_NOTES_H
#define KV_PLATFORM_FAILURE_NOTES_H

#include <cstddef>
#include <cstdint>

// Turns the notes on or off; they are off at start.
void platform_notes_enable(bool on);

// Notes "<step>: <code>" when the notes are on; nothing otherwise. Notes that do not fit the
// layer's 1 KiB of room are cut.
void platform_note(const char *step, const char *code);
// The same with an HRESULT, written as 0x followed by eight upper-case hexadecimal digits.
void platform_note_hresult(const char *step, int32_t result);
// The same with a Win32 error code or another unsigned result, in decimal.
void platform_note_code(const char *step, uint32_t code);
// The same with an errno value, as its text in lower case ("permission denied").
void platform_note_errno(const char *step, int error);

// Copies the notes made since the last call, joined by "; ", into out (size bytes, always
// NUL-terminated when size > 0) and forgets them; "" when there are none.
void platform_take_notes(char *out, size_t size);

#endif
