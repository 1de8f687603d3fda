// The dialog services on Linux: dialogs and message boxes in the terminal. The template is
// read as the Windows dialog manager reads it, and the dialog procedure gets the messages a
// dialog manager sends, so that one procedure serves both platforms. The protocol is described
// in platform/dialogs.h.
#include "platform/dialogs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/posix/dialogs_codepage.h"

// A dialog or one of its controls.
struct kv_window {
    uint32_t style;
    uint16_t id;
    uint16_t class_atom; // 0 for the dialog itself
    std::string text;    // Windows-1252
};

// The font a dialog's template asks for; it holds no resources on Linux.
struct kv_gdi_object {
    uint16_t point_size;
    std::string face;
};

namespace {

// The edit control's text limit before EM_LIMITTEXT changes it.
constexpr size_t edit_text_limit = 32767;
// Room kept of a typed line: the largest UTF-8 form of edit_text_limit characters.
constexpr size_t typed_line_limit = 4 * edit_text_limit;
// Room kept of a message box answer; longer answers are never valid ones.
constexpr size_t answer_limit = 16;

constexpr char esc = '\x1b';

// The terminal

struct terminal {
    int in;
    int out;
    bool owned; // in == out is our descriptor of /dev/tty
};

terminal open_terminal() {
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        return {fd, fd, true};
    }
    return {STDIN_FILENO, STDERR_FILENO, false};
}

void close_terminal(const terminal &t) {
    if (t.owned) {
        close(t.in);
    }
}

void write_all(const terminal &t, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(t.out, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

enum class read_result { line, end };

// Reads one line a byte at a time, so that nothing behind its line feed is taken from the
// input: later answers stay there for later dialogs. Keeps at most keep bytes of it and drops
// the line end. End of input behind some bytes ends the line; with no bytes it is the end.
read_result read_line(const terminal &t, std::string &line, size_t keep) {
    line.clear();
    bool any = false;
    for (;;) {
        char c = 0;
        const ssize_t n = read(t.in, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{t.in, POLLIN, 0};
            poll(&p, 1, -1);
            continue;
        }
        if (n <= 0) {
            break;
        }
        any = true;
        if (c == '\n') {
            break;
        }
        if (line.size() < keep) {
            line += c;
        }
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return any ? read_result::line : read_result::end;
}

// Texts

bool is_undefined_cp1252(uint8_t b) {
    return b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
}

// A Windows-1252 text as the terminal shows it: control characters and undefined bytes as "?",
// line feeds and tabs kept, carriage returns dropped (a CR LF is one line break).
std::string displayed(std::string_view ansi) {
    std::string safe;
    safe.reserve(ansi.size());
    for (const char ch : ansi) {
        const auto b = static_cast<uint8_t>(ch);
        if (b == '\r') {
            continue;
        }
        const bool control = (b < 0x20 && b != '\n' && b != '\t') || b == 0x7F;
        safe += (control || is_undefined_cp1252(b)) ? '?' : ch;
    }
    return kv_cp1252_to_utf8(safe);
}

// A static or button text without its mnemonic markers: "&&" is one "&", a lone "&" goes.
std::string without_mnemonics(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '&') {
            out += '&';
            ++i;
        }
    }
    return out;
}

// A UTF-16 text of a template in the ANSI code page; units without a byte become "?" (a
// surrogate pair gives one "?"). The undefined bytes come back as themselves, as on Windows.
std::string ansi_from_utf16(const std::u16string &units) {
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            ++i;
            out += '?';
            continue;
        }
        int byte = u < 0x100 && is_undefined_cp1252(static_cast<uint8_t>(u))
                       ? static_cast<int>(u)
                       : kv_unicode_to_cp1252(u);
        out += byte < 0 ? '?' : static_cast<char>(byte);
    }
    return out;
}

// Off a terminal the answer is not echoed; writing it back keeps the transcript readable. What
// is written back is the answer as it is used (ansi, in the ANSI code page), so that the
// transcript never shows an answer other than the one taken.
void echo_answer(const terminal &t, read_result r, std::string_view ansi) {
    if (!t.owned) {
        write_all(t, (r == read_result::line ? displayed(ansi) : std::string()) + "\n");
    } else if (r == read_result::end) {
        write_all(t, "\n");
    }
}

// Reading a DLGTEMPLATE, never past template_size bytes

struct template_reader {
    const uint8_t *base;
    size_t size;
    size_t at;
    bool ok;
};

uint16_t get16(template_reader &r) {
    if (!r.ok || r.size - r.at < 2) {
        r.ok = false;
        return 0;
    }
    const uint16_t v = static_cast<uint16_t>(r.base[r.at] | (r.base[r.at + 1] << 8));
    r.at += 2;
    return v;
}

uint32_t get32(template_reader &r) {
    const uint32_t lo = get16(r);
    const uint32_t hi = get16(r);
    return lo | (hi << 16);
}

std::u16string get_string(template_reader &r) {
    std::u16string s;
    for (;;) {
        const uint16_t u = get16(r);
        if (!r.ok || u == 0) {
            return s;
        }
        s += static_cast<char16_t>(u);
    }
}

// A name or ordinal field: 0 (none), 0xFFFF and an ordinal, or a text.
void get_name_or_ordinal(template_reader &r, uint16_t &ordinal, std::u16string &name) {
    ordinal = 0;
    name.clear();
    template_reader peek = r;
    const uint16_t first = get16(peek);
    if (!peek.ok) {
        r.ok = false;
    } else if (first == 0) {
        r = peek;
    } else if (first == 0xFFFF) {
        r = peek;
        ordinal = get16(r);
    } else {
        name = get_string(r);
    }
}

void align4(template_reader &r) {
    const uintptr_t here = reinterpret_cast<uintptr_t>(r.base) + r.at;
    const size_t pad = static_cast<size_t>(((here + 3) & ~static_cast<uintptr_t>(3)) - here);
    if (r.ok && r.size - r.at < pad) {
        r.ok = false;
    } else {
        r.at += pad;
    }
}

uint16_t class_atom_of_name(const std::u16string &name) {
    constexpr std::pair<std::u16string_view, uint16_t> names[] = {
        {u"button", KV_CLASS_BUTTON}, {u"edit", KV_CLASS_EDIT}, {u"static", KV_CLASS_STATIC}};
    for (const auto &[known, atom] : names) {
        if (known.size() != name.size()) {
            continue;
        }
        bool same = true;
        for (size_t i = 0; i < name.size(); ++i) {
            char16_t c = name[i];
            if (c >= u'A' && c <= u'Z') {
                c = static_cast<char16_t>(c - u'A' + u'a');
            }
            same = same && c == known[i];
        }
        if (same) {
            return atom;
        }
    }
    return 0;
}

struct open_dialog {
    kv_window window{};
    std::vector<kv_window> controls;
    kv_gdi_object font{};
    bool has_font = false;
    kv_window *focus = nullptr;
    bool ended = false;
    intptr_t result = 0;
    open_dialog *outer = nullptr;
};

bool read_template(const void *dialog_template, size_t size, open_dialog &d) {
    template_reader r{static_cast<const uint8_t *>(dialog_template), size, 0, true};
    d.window.style = get32(r);
    get32(r); // extended style
    const uint16_t count = get16(r);
    for (int i = 0; i < 4; ++i) {
        get16(r); // x, y, cx, cy
    }
    uint16_t ordinal = 0;
    std::u16string name;
    get_name_or_ordinal(r, ordinal, name); // menu: none shown
    get_name_or_ordinal(r, ordinal, name); // class: every dialog is a plain dialog here
    d.window.text = ansi_from_utf16(get_string(r));
    if ((d.window.style & KV_DS_SETFONT) != 0) {
        d.has_font = true;
        d.font.point_size = get16(r);
        d.font.face = ansi_from_utf16(get_string(r));
    }
    // Each item takes at least 24 bytes; a count the template cannot hold is refused before
    // room is made for it.
    if (!r.ok || count > (size - r.at) / 24) {
        return false;
    }
    d.controls.reserve(count);
    for (uint16_t i = 0; i < count && r.ok; ++i) {
        kv_window item{};
        align4(r);
        item.style = get32(r);
        get32(r); // extended style
        for (int j = 0; j < 4; ++j) {
            get16(r);
        }
        item.id = get16(r);
        get_name_or_ordinal(r, ordinal, name);
        item.class_atom = ordinal != 0 ? ordinal : class_atom_of_name(name);
        get_name_or_ordinal(r, ordinal, name);
        item.text = ansi_from_utf16(name);
        // The creation data's first word is its size in bytes, that word included.
        const uint16_t extra = get16(r);
        if (extra > 2) {
            if (r.size - r.at < static_cast<size_t>(extra - 2)) {
                r.ok = false;
            } else {
                r.at += static_cast<size_t>(extra - 2);
            }
        }
        d.controls.push_back(std::move(item));
    }
    return r.ok;
}

// Open dialogs

open_dialog *innermost = nullptr;

open_dialog *dialog_of(const kv_window *window) {
    const auto is_window = [window](const kv_window &c) { return window == &c; };
    for (open_dialog *d = innermost; d != nullptr; d = d->outer) {
        if (window == &d->window ||
            std::any_of(d->controls.begin(), d->controls.end(), is_window)) {
            return d;
        }
    }
    return nullptr;
}

template <class Match>
kv_window *first_control(std::vector<kv_window> &controls, Match match) {
    const auto it = std::find_if(controls.begin(), controls.end(), match);
    return it != controls.end() ? &*it : nullptr;
}

kv_window *control_with_id(std::vector<kv_window> &controls, int id) {
    return first_control(controls, [id](const kv_window &c) { return c.id == id; });
}

kv_window *default_button(std::vector<kv_window> &controls) {
    return first_control(controls, [](const kv_window &c) {
        return c.class_atom == KV_CLASS_BUTTON && (c.style & KV_BS_TYPEMASK) == KV_BS_DEFPUSHBUTTON;
    });
}

void send_command(open_dialog &d, kv_dialog_proc proc, intptr_t id) {
    // BN_CLICKED (0) in the high word; the control's handle as lparam.
    kv_window *control = control_with_id(d.controls, static_cast<int>(id));
    proc(&d.window, KV_WM_COMMAND, static_cast<uintptr_t>(id), reinterpret_cast<intptr_t>(control));
}

// Built by appending only: GCC 12 at -O3 takes a text put in front of a temporary string for a
// copy between overlapping ranges (-Wrestrict), a false alarm that appends do not raise.
std::string render_dialog(open_dialog &d) {
    std::string s = "\n== ";
    s += displayed(d.window.text);
    s += " ==\n";
    std::string buttons;
    for (const kv_window &c : d.controls) {
        if (c.class_atom == KV_CLASS_STATIC) {
            s += displayed((c.style & KV_SS_NOPREFIX) != 0 ? c.text : without_mnemonics(c.text));
            s += '\n';
        } else if (c.class_atom == KV_CLASS_BUTTON) {
            buttons += '[';
            buttons += displayed(without_mnemonics(c.text));
            buttons += "] ";
        }
    }
    const kv_window *def = default_button(d.controls);
    const kv_window *cancel = control_with_id(d.controls, KV_IDCANCEL);
    s += buttons;
    s += "\nEnter: ";
    s += def != nullptr ? displayed(without_mnemonics(def->text)) : std::string("OK");
    s += "   Esc, Enter: ";
    s += cancel != nullptr ? displayed(without_mnemonics(cancel->text)) : std::string("Cancel");
    s += "   Ctrl-D: close\n";
    return s;
}

} // namespace

kv_global_block *kv_global_alloc_zeroed(size_t size) {
    // A fixed block: the handle is the address.
    return static_cast<kv_global_block *>(calloc(size != 0 ? size : 1, 1));
}

void *kv_global_lock(kv_global_block *block) {
    return block;
}

void kv_global_unlock(kv_global_block *) {}

void kv_global_free(kv_global_block *block) {
    free(block);
}

namespace {

// The dialog of kv_dialog_box_indirect_param; the terminal it opens is left in *t for the
// caller to close, also when an exception leaves here.
intptr_t run_dialog(const void *dialog_template, size_t template_size, kv_dialog_proc proc,
                    intptr_t init_param, terminal *t) {
    open_dialog d;
    if (!read_template(dialog_template, template_size, d)) {
        return -1;
    }
    d.outer = innermost;
    innermost = &d;

    if (d.has_font) {
        proc(&d.window, KV_WM_SETFONT, reinterpret_cast<uintptr_t>(&d.font), 0);
    }
    kv_window *first_tab_stop = first_control(
        d.controls, [](const kv_window &c) { return (c.style & KV_WS_TABSTOP) != 0; });
    if (proc(&d.window, KV_WM_INITDIALOG, reinterpret_cast<uintptr_t>(first_tab_stop),
             init_param) != 0) {
        d.focus = first_tab_stop;
    }

    // A dialog that ended while it started never reaches the terminal.
    if (!d.ended) {
        *t = open_terminal();
    }
    bool shown = false;
    std::string line;
    std::string typed;
    while (!d.ended) {
        write_all(*t, shown ? std::string("> ") : render_dialog(d) + "> ");
        shown = true;
        const read_result r = read_line(*t, line, typed_line_limit);
        const bool cancel = r == read_result::line && line.size() == 1 && line[0] == esc;
        if (r == read_result::line && !cancel) {
            typed = kv_utf8_to_cp1252(line);
            if (typed.size() > edit_text_limit) {
                typed.resize(edit_text_limit);
            }
        }
        // The edit box's text is read up to its first zero byte (GetWindowTextA), so that is
        // the answer the echo shows.
        echo_answer(*t, r,
                    cancel ? std::string_view(line)
                           : std::string_view(typed).substr(0, typed.find('\0')));
        if (r == read_result::end) {
            proc(&d.window, KV_WM_CLOSE, 0, 0);
            if (!d.ended) {
                send_command(d, proc, KV_IDCANCEL);
            }
            if (!d.ended) {
                d.ended = true;
                d.result = KV_IDCANCEL;
            }
        } else if (cancel) {
            send_command(d, proc, KV_IDCANCEL);
        } else {
            if (d.focus != nullptr && d.focus->class_atom == KV_CLASS_EDIT) {
                d.focus->text = typed;
            }
            const kv_window *def = default_button(d.controls);
            send_command(d, proc, def != nullptr ? def->id : int{KV_IDOK});
        }
    }
    innermost = d.outer;
    // The font goes with the dialog.
    return d.result;
}

} // namespace

// No exception leaves this layer: a dialog or box that cannot be shown for want of memory
// fails as one that the platform cannot show.
intptr_t kv_dialog_box_indirect_param(const void *dialog_template, size_t template_size,
                                      kv_window *, kv_dialog_proc proc, intptr_t init_param) {
    if (dialog_template == nullptr || proc == nullptr) {
        return -1;
    }
    open_dialog *const outer = innermost;
    terminal t{-1, -1, false};
    intptr_t result = -1;
    try {
        result = run_dialog(dialog_template, template_size, proc, init_param, &t);
    } catch (...) {
        innermost = outer;
        result = -1;
    }
    close_terminal(t);
    return result;
}

kv_window *kv_get_dialog_item(kv_window *dialog, int id) {
    open_dialog *d = dialog_of(dialog);
    if (d == nullptr || dialog != &d->window) {
        return nullptr;
    }
    return control_with_id(d->controls, id);
}

kv_window *kv_set_focus(kv_window *window) {
    open_dialog *d = window != nullptr ? dialog_of(window) : innermost;
    if (d == nullptr) {
        return nullptr;
    }
    kv_window *previous = d->focus;
    d->focus = window;
    return previous;
}

int kv_get_window_text(kv_window *window, char *text, int max_count) {
    if (text == nullptr || max_count <= 0 || dialog_of(window) == nullptr) {
        return 0;
    }
    const size_t n = std::min(window->text.size(), static_cast<size_t>(max_count) - 1);
    memcpy(text, window->text.data(), n);
    text[n] = '\0';
    return static_cast<int>(n);
}

int kv_end_dialog(kv_window *dialog, intptr_t result) {
    open_dialog *d = dialog_of(dialog);
    if (d == nullptr || dialog != &d->window) {
        return 0;
    }
    d->ended = true;
    d->result = result;
    return 1;
}

namespace {

int run_message_box(const char *text, const char *caption, uint32_t type, terminal *out) {
    const uint32_t buttons = type & 0x0F;
    const char *icon = "";
    switch (type & 0xF0) {
    case KV_MB_ICONERROR:
        icon = " (error)";
        break;
    case 0x20: // MB_ICONQUESTION
        icon = " (question)";
        break;
    case KV_MB_ICONWARNING:
        icon = " (warning)";
        break;
    case KV_MB_ICONINFORMATION:
        icon = " (information)";
        break;
    default:
        break;
    }
    const std::string choices = buttons == KV_MB_OK
                                    ? "[OK] (Enter) ? "
                                    : "[Y]es [N]o [C]ancel (Enter: Yes, Esc: Cancel) ? ";
    *out = open_terminal();
    const terminal &t = *out;
    std::string shown = "\n== ";
    shown += displayed(caption != nullptr ? caption : "Error");
    shown += " ==";
    shown += icon;
    shown += '\n';
    shown += displayed(text != nullptr ? text : "");
    shown += '\n';
    shown += choices;
    write_all(t, shown);
    int chosen = 0;
    std::string line;
    while (chosen == KV_MESSAGE_BOX_FAILED) {
        const read_result r = read_line(t, line, answer_limit);
        echo_answer(t, r, kv_utf8_to_cp1252(line));
        if (buttons == KV_MB_OK) {
            chosen = KV_IDOK;
        } else if (r == read_result::end) {
            chosen = KV_IDCANCEL;
        } else if (line.empty() || line == "y" || line == "Y") {
            chosen = KV_IDYES;
        } else if (line == "n" || line == "N") {
            chosen = KV_IDNO;
        } else if (line == "c" || line == "C" || (line.size() == 1 && line[0] == esc)) {
            chosen = KV_IDCANCEL;
        } else {
            write_all(t, choices);
        }
    }
    return chosen;
}

} // namespace

int kv_message_box(const char *text, const char *caption, uint32_t type, uint32_t text_code_page) {
    const uint32_t buttons = type & 0x0F;
    // Both code pages are Windows-1252 here; the texts are shown as they are.
    if ((buttons != KV_MB_OK && buttons != KV_MB_YESNOCANCEL) ||
        (text_code_page != KV_CP_ACTIVE && text_code_page != KV_CP_WINDOWS_1252)) {
        return KV_MESSAGE_BOX_FAILED;
    }
    terminal t{-1, -1, false};
    int chosen = KV_MESSAGE_BOX_FAILED;
    try {
        chosen = run_message_box(text, caption, type, &t);
    } catch (...) {
        chosen = KV_MESSAGE_BOX_FAILED;
    }
    close_terminal(t);
    return chosen;
}
