// Dialog services: the global memory block, code page conversion, modal dialogs built from an
// in-memory template, and message boxes.
//
// Each operation keeps the meaning of the Windows call named beside it, so that the Windows
// implementation is a plain translation: handles are opaque pointers (casts of HWND, HGLOBAL,
// HGDIOBJ), WPARAM is uintptr_t, LPARAM and INT_PTR are intptr_t, and the numeric constants
// carry the Windows values.
//
// Code pages: the program's own texts are Windows-1252 by definition, whatever code page the
// system runs with, so they reach the screen through the wide (UTF-16) API after an explicit
// conversion from Windows-1252; a text that carries what the user typed is in the active ANSI
// code page, in which the dialog delivered it, and is converted from that. On Linux the active
// ANSI code page is Windows-1252, so the two agree there.
//
// Everything runs on the calling thread; dialogs and boxes are modal, so at most one is open.
//
// The Linux stand-in talks on the controlling terminal (/dev/tty) when the process has one,
// otherwise it writes to standard error and reads standard input. Texts are shown in UTF-8 and
// typed UTF-8 becomes Windows-1252 ("?" for a character without a Windows-1252 byte, and for
// each byte of malformed UTF-8); control characters other than line feed and tab show as "?".
// Input is read one byte at a time up to the line feed, so each answer takes exactly one line
// and leaves later lines unread; a line's end is its line feed or a carriage return and line
// feed, and end of input behind some bytes ends the last line. Off a terminal, where nothing
// echoes, each answer read is written back behind its prompt.
// - Dialog: the caption, each static text ("&&" shows as "&", a lone "&" is not shown, unless
//   the text has SS_NOPREFIX) and the buttons are shown, then one line is read. A line that is
//   a lone Esc byte is the command IDCANCEL. End of input, with nothing read, is WM_CLOSE. Any
//   other line becomes the text of the focused edit box (nothing when the focus is elsewhere;
//   at most 32767 bytes, the edit box's default limit) and the default button is pressed.
//   When the procedure does not end the dialog after end of input, the command IDCANCEL
//   follows and then the dialog ends with IDCANCEL.
// - Message box: the caption, the icon's name, the text and the buttons are shown, then one
//   line is read. Yes/No/Cancel: "y", "n", "c" (either case) or a lone Esc byte choose, an
//   empty line chooses the default button Yes, end of input is Cancel. OK: any line and end
//   of input are OK. Any other answer shows the buttons again and reads another line.
#ifndef KV_PLATFORM_DIALOGS_H
#define KV_PLATFORM_DIALOGS_H

#include <cstddef>
#include <cstdint>

struct kv_window;       // HWND: a dialog or one of its controls
struct kv_global_block; // HGLOBAL
struct kv_gdi_object;   // HGDIOBJ, here the font of a dialog (WM_SETFONT's wparam)

// DLGPROC. Windows wants a CALLBACK function of HWND, UINT, WPARAM, LPARAM; its implementation
// hands the dialog manager a trampoline that forwards to this one.
using kv_dialog_proc = intptr_t (*)(kv_window *dialog, uint32_t message, uintptr_t wparam,
                                    intptr_t lparam);

// Window messages a dialog procedure receives (Windows values).
inline constexpr uint32_t KV_WM_CLOSE = 0x0010;
inline constexpr uint32_t KV_WM_SETFONT = 0x0030;
inline constexpr uint32_t KV_WM_INITDIALOG = 0x0110;
inline constexpr uint32_t KV_WM_COMMAND = 0x0111;

// Command identifiers (low word of WM_COMMAND's wparam) and message box results (Windows
// values); a message box that cannot be shown gives KV_MESSAGE_BOX_FAILED.
enum kv_dialog_answer {
    KV_MESSAGE_BOX_FAILED = 0,
    KV_IDOK = 1,
    KV_IDCANCEL = 2,
    KV_IDYES = 6,
    KV_IDNO = 7
};

// Window and control styles of a dialog template (WinUser.h values), for the prompt dialog's
// template writer and the Linux stand-in's template reader.
inline constexpr uint32_t KV_WS_POPUP = 0x80000000;
inline constexpr uint32_t KV_WS_CHILD = 0x40000000;
inline constexpr uint32_t KV_WS_VISIBLE = 0x10000000;
inline constexpr uint32_t KV_WS_CAPTION = 0x00C00000;
inline constexpr uint32_t KV_WS_BORDER = 0x00800000;
inline constexpr uint32_t KV_WS_SYSMENU = 0x00080000;
inline constexpr uint32_t KV_WS_TABSTOP = 0x00010000;
inline constexpr uint32_t KV_DS_SETFONT = 0x00000040;
inline constexpr uint32_t KV_DS_MODALFRAME = 0x00000080;
inline constexpr uint32_t KV_DS_3DLOOK = 0x00000004;
inline constexpr uint32_t KV_DS_CENTER = 0x00000800;
inline constexpr uint32_t KV_BS_PUSHBUTTON = 0x00000000;
inline constexpr uint32_t KV_BS_DEFPUSHBUTTON = 0x00000001;
inline constexpr uint32_t KV_BS_TYPEMASK = 0x0000000F;
inline constexpr uint32_t KV_SS_LEFT = 0x00000000;
inline constexpr uint32_t KV_SS_NOPREFIX = 0x00000080;
inline constexpr uint32_t KV_ES_LEFT = 0x00000000;

// The predefined window classes, as the atoms that follow the 0xFFFF marker in a template.
inline constexpr uint16_t KV_CLASS_BUTTON = 0x0080;
inline constexpr uint16_t KV_CLASS_EDIT = 0x0081;
inline constexpr uint16_t KV_CLASS_STATIC = 0x0082;

// Message box type: one button set ORed with one icon.
inline constexpr uint32_t KV_MB_OK = 0x00000000;
inline constexpr uint32_t KV_MB_YESNOCANCEL = 0x00000003;
inline constexpr uint32_t KV_MB_ICONERROR = 0x00000010;
inline constexpr uint32_t KV_MB_ICONWARNING = 0x00000030;
inline constexpr uint32_t KV_MB_ICONINFORMATION = 0x00000040;

// GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, size): a fixed block of size zero bytes, or null.
kv_global_block *kv_global_alloc_zeroed(size_t size);
// GlobalLock: the block's first byte (for a fixed block, always the same address); null for a
// null block.
void *kv_global_lock(kv_global_block *block);
// GlobalUnlock: releases one lock; the address of a fixed block stays valid.
void kv_global_unlock(kv_global_block *block);
// GlobalFree: frees the block; nothing for null.
void kv_global_free(kv_global_block *block);

// Code pages of byte texts (Windows values).
inline constexpr uint32_t KV_CP_ACTIVE = 0;          // CP_ACP: the system's ANSI code page
inline constexpr uint32_t KV_CP_WINDOWS_1252 = 1252; // the program's own texts

// MultiByteToWideChar(code_page, 0, text, -1, out, out_units): converts the zero-terminated
// text, its terminator included. out_units == 0 writes nothing and gives the number of UTF-16
// units needed; otherwise the text is written to out and the number of units written is given.
// 0 on failure: null text, negative out_units, or out_units too small (out then holds an
// unspecified part of the text, never more than out_units units). Every Windows-1252 byte
// gives one unit; the five bytes that Windows-1252 leaves undefined give U+0081, U+008D,
// U+008F, U+0090 and U+009D, as on Windows. On Linux KV_CP_ACTIVE and KV_CP_WINDOWS_1252 are
// the only code pages (both Windows-1252); any other gives 0.
int kv_text_to_utf16(uint32_t code_page, const char *text, char16_t *out, int out_units);

// DialogBoxIndirectParamA(no module instance, dialog_template, owner, proc, init_param): shows
// a modal dialog from a DLGTEMPLATE (the plain form, not DLGTEMPLATEEX) and returns the value
// that the procedure gave to kv_end_dialog, or -1 when the dialog cannot be shown (a template
// that cannot be read, no procedure). The procedure gets WM_SETFONT (when the template has
// DS_SETFONT) and WM_INITDIALOG with init_param as lparam, then WM_COMMAND and WM_CLOSE as
// the user acts. A font the layer made for the dialog is the layer's: it is released when the
// dialog ends, and the procedure must not delete it. template_size is the number of bytes
// readable at dialog_template; Windows does not need it, the Linux stand-in reads no further.
intptr_t kv_dialog_box_indirect_param(const void *dialog_template, size_t template_size,
                                      kv_window *owner, kv_dialog_proc proc, intptr_t init_param);

// GetDlgItem: the control of the dialog with this id; null when there is none.
kv_window *kv_get_dialog_item(kv_window *dialog, int id);
// SetFocus: moves the keyboard focus to window (null: to no window); gives the window that had
// it before, or null.
kv_window *kv_set_focus(kv_window *window);
// GetWindowTextA: copies the window's text in the active ANSI code page, at most max_count - 1
// bytes and a zero byte, and gives the number of bytes copied before the zero byte. max_count <= 0
// or a null text writes nothing and gives 0; so does a null or unknown window.
int kv_get_window_text(kv_window *window, char *text, int max_count);
// EndDialog: the modal loop of the dialog returns result once the current message is handled.
// Gives nonzero on success, 0 for a window that is not an open dialog.
int kv_end_dialog(kv_window *dialog, intptr_t result);

// MessageBoxW(no owner, text, caption, type), both texts converted to UTF-16 first: the text
// from text_code_page (KV_CP_WINDOWS_1252 for the program's own texts, KV_CP_ACTIVE for one
// that carries what the user typed into a dialog), the caption from Windows-1252. Gives the
// button chosen (KV_IDOK, KV_IDYES, KV_IDNO, KV_IDCANCEL), or KV_MESSAGE_BOX_FAILED (0) when
// the box cannot be shown (no room for the converted texts, a code page that cannot be
// converted). A null text shows as empty and a null caption as "Error", as on Windows. On
// Linux only the button sets
// KV_MB_OK and KV_MB_YESNOCANCEL can be shown; any other gives 0.
int kv_message_box(const char *text, const char *caption, uint32_t type, uint32_t text_code_page);

#endif
