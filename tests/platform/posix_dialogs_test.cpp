// The Linux dialog stand-in: its code page conversions against glibc's iconv, and its dialogs
// and message boxes as a user meets them, through a pipe and on a pseudo-terminal, with the
// real prompt dialog procedure.
#include <gtest/gtest.h>

#include <cstdio>
#include <iconv.h>
#include <string>
#include <vector>

#include "dialog_session.h"
#include "platform/dialogs.h"
#include "platform/posix/dialogs_codepage.h"
#include "ui/prompt_dialog.h"
#include "utf8_oracle.h"

namespace {

std::string hex(const std::string &s) {
    std::string out;
    char b[4];
    for (const char c : s) {
        snprintf(b, sizeof b, "%02x ", static_cast<unsigned char>(c));
        out += b;
    }
    return out;
}

// iconv's answer, or "?" where it has no mapping (one "?" per character).
std::string iconv_convert(const char *to, const char *from, const std::string &in) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv_open " << to << " " << from;
        return "";
    }
    std::string copy = in;
    char *src = copy.data();
    size_t src_left = copy.size();
    char out[16];
    char *dst = out;
    size_t dst_left = sizeof out;
    const size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) {
        return "?";
    }
    return std::string(out, sizeof out - dst_left);
}

std::string utf8_of(uint32_t cp) {
    return utf8_oracle(cp);
}

bool undefined_byte(unsigned b) {
    return b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
}

// Every Windows-1252 byte, differentially against glibc's WINDOWS-1252; glibc refuses the
// five undefined bytes, which give their C1 control as Windows does.
TEST(Cp1252, EveryByteMatchesIconv) {
    for (unsigned b = 1; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        const std::string want =
            undefined_byte(b) ? utf8_of(b) : iconv_convert("UTF-8", "WINDOWS-1252", byte);
        ASSERT_EQ(hex(kv_cp1252_to_utf8(byte)), hex(want)) << "byte " << b;

        const char text[2] = {static_cast<char>(b), 0};
        char16_t units[2] = {};
        ASSERT_EQ(kv_text_to_utf16(KV_CP_WINDOWS_1252, text, units, 2), 2);
        EXPECT_EQ(utf8_of(units[0]), want) << "byte " << b;
        EXPECT_EQ(units[1], 0);
    }
}

// Every code point typed in UTF-8, differentially against glibc: "?" where it has no byte.
TEST(Cp1252, EveryCodePointMatchesIconv) {
    for (uint32_t cp = 1; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            continue;
        }
        const std::string typed = utf8_of(cp);
        const std::string got = kv_utf8_to_cp1252(typed);
        std::string want = iconv_convert("WINDOWS-1252", "UTF-8", typed);
        // glibc drops some characters that need no glyph (the tag characters) instead of
        // refusing them; they have no Windows-1252 byte either.
        // (A new string, not an assignment of the literal: GCC 12 at -O3 raises a false
        // -Wrestrict on that.)
        if (want.empty()) {
            want = std::string(1, '?');
        }
        if (got != want) {
            FAIL() << "U+" << std::hex << cp << ": got " << hex(got) << ", iconv " << hex(want);
        }
    }
}

TEST(Cp1252, MalformedUtf8GivesOneQuestionMarkPerByte) {
    struct row {
        const char *what;
        std::string typed, want;
    };
    const row rows[] = {
        {"lone continuation byte", "\x80", "?"},
        {"overlong slash", "\xC0\xAF", "??"},
        {"encoded surrogate", "\xED\xA0\x80", "???"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "????"},
        {"cut sequence at the end", "a\xE2\x82", "a??"},
        {"cut sequence before ASCII", "\xE2\x82z", "??z"},
        {"euro sign between letters",
         "a\xE2\x82\xAC"
         "b",
         "a\x80"
         "b"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(hex(kv_utf8_to_cp1252(r.typed)), hex(r.want)) << r.what;
    }
}

// The two passes of MultiByteToWideChar: the count with no room, then the text with it. The
// active code page is Windows-1252 on Linux, and no other code page is known.
TEST(Cp1252, TextToUtf16Passes) {
    for (const uint32_t code_page : {KV_CP_WINDOWS_1252, KV_CP_ACTIVE}) {
        SCOPED_TRACE(code_page);
        char16_t out[8];
        std::fill(std::begin(out), std::end(out), u'#');
        EXPECT_EQ(kv_text_to_utf16(code_page, "ab\x80", nullptr, 0), 4);
        EXPECT_EQ(kv_text_to_utf16(code_page, "", nullptr, 0), 1);
        EXPECT_EQ(kv_text_to_utf16(code_page, "ab\x80", out, 3), 0) << "one unit short";
        EXPECT_EQ(out[3], u'#') << "nothing written past the room given";
        EXPECT_EQ(kv_text_to_utf16(code_page, "ab\x80", out, 4), 4);
        EXPECT_EQ(std::u16string(out, 4), std::u16string(u"ab\u20ac", 4));
        EXPECT_EQ(out[4], u'#');
        EXPECT_EQ(kv_text_to_utf16(code_page, nullptr, out, 4), 0);
        EXPECT_EQ(kv_text_to_utf16(code_page, "ab", out, -1), 0);
    }
    char16_t out[8];
    EXPECT_EQ(kv_text_to_utf16(1251, "ab", out, 8), 0) << "Windows-1251 is not known here";
    EXPECT_EQ(kv_text_to_utf16(65001, "ab", nullptr, 0), 0) << "nor UTF-8";
}

// Dialogs as a user meets them.

constexpr char title[] = "KESTRA/VONIX Installer [www.kestravonix.example]";
constexpr char prompt[] = "Enter your BUSINESS email, support && DOWNLOAD:";

// The prompt's result and answer, as "result|answer".
std::string ask(int32_t max_length = 256, const char *prompt_text = prompt,
                const char *title_text = title) {
    char answer[512] = "unchanged";
    const int32_t result = prompt_for_text(nullptr, prompt_text, title_text, answer, max_length);
    return std::to_string(result) + "|" + answer;
}

std::string box(uint32_t type, const char *text = "Is this right?",
                const char *caption = "CHECK EMAIL ADDRESS",
                uint32_t code_page = KV_CP_WINDOWS_1252) {
    return std::to_string(kv_message_box(text, caption, type, code_page));
}

TEST(PipedDialogs, PromptAnswers) {
    const std::string long_line(300, 'a');
    struct row {
        const char *what;
        std::string input, report, unread;
    };
    const row rows[] = {
        {"text and Enter", "alice@corp.example\n", "1|alice@corp.example", ""},
        {"an empty line", "\n", "1|", ""},
        {"CR LF line end", "bob@corp.example\r\n", "1|bob@corp.example", ""},
        {"a last line without line feed", "carol@corp.example", "1|carol@corp.example", ""},
        {"one line only", "first\nsecond\n", "1|first", "second\n"},
        {"cut to max_length - 1", long_line + "\nnext\n", "1|" + long_line.substr(0, 255),
         "next\n"},
        {"UTF-8 to Windows-1252", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n", "1|caf\xE9 \x80 ?",
         ""},
        {"a lone Esc is Cancel", "\x1b\nnext\n", "2|unchanged", "next\n"},
        {"Esc with more is text", "\x1b\x1b\n", "1|\x1b\x1b", ""},
        {"end of input is close", "", "2|unchanged", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const session_result s = run_with_pipe(r.input, [] { return ask(); });
        ASSERT_TRUE(s.finished) << s.shown;
        EXPECT_EQ(hex(s.report), hex(r.report));
        EXPECT_EQ(s.unread, r.unread);
    }
}

// Off a terminal the answer is written back behind the prompt: as the dialog takes it, so the
// transcript never shows another address than the one used.
TEST(PipedDialogs, PromptEchoesTheAnswerAsTaken) {
    struct row {
        const char *what;
        std::string input, report, echo;
    };
    const row rows[] = {
        {"UTF-8", "caf\xC3\xA9 \xF0\x9F\x98\x80\n", "1|caf\xE9 ?", "caf\xC3\xA9 ?"},
        {"a zero byte ends the text", std::string("ab\0cd\n", 6), "1|ab", "ab"},
        {"malformed UTF-8", "a\xFF\xC3z\n", "1|a??z", "a??z"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const session_result s = run_with_pipe(r.input, [] { return ask(); });
        ASSERT_TRUE(s.finished) << s.shown;
        EXPECT_EQ(hex(s.report), hex(r.report));
        EXPECT_NE(s.shown.find("> " + r.echo + "\n"), std::string::npos) << hex(s.shown);
    }
}

TEST(PipedDialogs, PromptShowsTheTemplateTexts) {
    const session_result s = run_with_pipe("x\n", [] {
        return ask(256, "Name &and &&more \x80 \x1b[31m", "Caf\xE9 [www.kestravonix.example]");
    });
    ASSERT_TRUE(s.finished);
    EXPECT_EQ(s.report, "1|x");
    // Caption in UTF-8; mnemonics gone, "&&" as one "&"; a control character as "?".
    EXPECT_NE(s.shown.find("== Caf\xC3\xA9 [www.kestravonix.example] =="), std::string::npos)
        << s.shown;
    EXPECT_NE(s.shown.find("Name and &more \xE2\x82\xAC ?[31m"), std::string::npos) << s.shown;
    EXPECT_NE(s.shown.find("[OK] [Cancel]"), std::string::npos) << s.shown;
    EXPECT_EQ(s.shown.find('\x1b'), std::string::npos);
}

// The Windows values of the answers.
static_assert(KV_MESSAGE_BOX_FAILED == 0 && KV_IDOK == 1 && KV_IDCANCEL == 2 && KV_IDYES == 6 &&
              KV_IDNO == 7);

TEST(PipedDialogs, MessageBoxAnswers) {
    const uint32_t ync = KV_MB_YESNOCANCEL | KV_MB_ICONINFORMATION;
    const uint32_t ok = KV_MB_OK | KV_MB_ICONWARNING;
    struct row {
        const char *what;
        uint32_t type;
        std::string input;
        int result;
        std::string unread;
        size_t asked; // times the buttons were shown
    };
    const row rows[] = {
        {"y", ync, "y\nnext\n", KV_IDYES, "next\n", 1},
        {"Y", ync, "Y\n", KV_IDYES, "", 1},
        {"n", ync, "n\n", KV_IDNO, "", 1},
        {"N", ync, "N\r\n", KV_IDNO, "", 1},
        {"c", ync, "c\n", KV_IDCANCEL, "", 1},
        {"C", ync, "C\n", KV_IDCANCEL, "", 1},
        {"Esc", ync, "\x1b\n", KV_IDCANCEL, "", 1},
        {"empty line is the default, Yes", ync, "\n", KV_IDYES, "", 1},
        {"end of input is Cancel", ync, "", KV_IDCANCEL, "", 1},
        {"other answers ask again", ync, "yes\nmaybe\nn\nnext\n", KV_IDNO, "next\n", 3},
        {"asked again until end of input", ync, "q", KV_IDCANCEL, "", 2},
        {"OK: any line", ok, "whatever\nnext\n", KV_IDOK, "next\n", 1},
        {"OK: an empty line", ok, "\n", KV_IDOK, "", 1},
        {"OK: end of input", ok, "", KV_IDOK, "", 1},
        {"a button set not shown on Linux", KV_MB_OK | 4, "y\n", KV_MESSAGE_BOX_FAILED, "y\n", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const uint32_t type = r.type;
        const session_result s = run_with_pipe(r.input, [type] { return box(type); });
        ASSERT_TRUE(s.finished);
        EXPECT_EQ(s.report, std::to_string(r.result));
        EXPECT_EQ(s.unread, r.unread);
        const std::string buttons = (r.type & 0x0F) == KV_MB_OK ? "[OK]" : "[Y]es [N]o [C]ancel";
        size_t asked = 0;
        for (size_t at = s.shown.find(buttons); at != std::string::npos;
             at = s.shown.find(buttons, at + 1)) {
            ++asked;
        }
        EXPECT_EQ(asked, r.asked) << s.shown;
    }
}

// The text in either code page of Linux, Windows-1252 both; a code page it does not know
// shows no box and takes no answer.
TEST(PipedDialogs, MessageBoxShowsCaptionIconAndText) {
    for (const uint32_t code_page : {KV_CP_WINDOWS_1252, KV_CP_ACTIVE}) {
        const session_result s = run_with_pipe("\n", [code_page] {
            return box(KV_MB_OK | KV_MB_ICONWARNING, "We take 1000\x80 & no \x1b codes.",
                       "CHECK EMAIL ADDRESS", code_page);
        });
        ASSERT_TRUE(s.finished);
        EXPECT_EQ(s.report, "1");
        EXPECT_NE(s.shown.find("== CHECK EMAIL ADDRESS == (warning)\n"
                               "We take 1000\xE2\x82\xAC & no ? codes.\n"),
                  std::string::npos)
            << s.shown;
    }
    const session_result s = run_with_pipe(
        "\n", [] { return box(KV_MB_OK | KV_MB_ICONWARNING, "text", "CAPTION", 1251); });
    ASSERT_TRUE(s.finished);
    EXPECT_EQ(s.report, "0");
    EXPECT_EQ(s.shown, "");
    EXPECT_EQ(s.unread, "\n");
}

// Dialog after dialog on one input, as the enrolment flow asks: each takes its own line.
TEST(PipedDialogs, EachDialogTakesItsOwnLine) {
    const session_result s = run_with_pipe("one@corp.example\nn\ntwo@corp.example\ny\n\n", [] {
        std::string r;
        for (const std::string &answer : {ask(), box(KV_MB_YESNOCANCEL | KV_MB_ICONINFORMATION),
                                          ask(), box(KV_MB_YESNOCANCEL | KV_MB_ICONINFORMATION),
                                          box(KV_MB_OK | KV_MB_ICONINFORMATION)}) {
            r += r.empty() ? "" : " ";
            r += answer;
        }
        return r;
    });
    ASSERT_TRUE(s.finished);
    EXPECT_EQ(s.report, "1|one@corp.example 7 1|two@corp.example 6 1");
    EXPECT_EQ(s.unread, "");
}

// On a terminal, typing as a person: the dialog's "> " and the box's "? " are where the
// stand-in waits. Standard input is /dev/null there, so every answer came through /dev/tty.
TEST(TerminalDialogs, PromptTyped) {
    struct row {
        const char *what;
        std::string keys, report;
    };
    const row rows[] = {
        {"letters and Enter", "alice@corp.example\r", "1|alice@corp.example"},
        {"a typo mended with Backspace",
         "alicx\x7f"
         "e@corp.example\r",
         "1|alice@corp.example"},
        {"Enter alone", "\r", "1|"},
        {"UTF-8 typed", "j\xC3\xBCrgen@corp.example\r", "1|j\xFCrgen@corp.example"},
        {"Esc and Enter", "\x1b\r", "2|unchanged"},
        {"Ctrl-D", "\x04", "2|unchanged"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const session_result s = run_on_terminal({{"> ", r.keys}}, [] { return ask(); });
        ASSERT_TRUE(s.finished) << s.shown;
        EXPECT_EQ(hex(s.report), hex(r.report));
        EXPECT_NE(s.shown.find("== KESTRA/VONIX Installer [www.kestravonix.example] =="),
                  std::string::npos)
            << s.shown;
        EXPECT_NE(s.shown.find("support & DOWNLOAD"), std::string::npos) << s.shown;
    }
}

TEST(TerminalDialogs, MessageBoxTyped) {
    struct row {
        const char *what;
        std::vector<keystrokes> typing;
        int result;
    };
    const row rows[] = {
        {"y", {{"? ", "y\r"}}, 6},       {"Enter alone is Yes", {{"? ", "\r"}}, 6},
        {"n", {{"? ", "n\r"}}, 7},       {"Esc and Enter", {{"? ", "\x1b\r"}}, 2},
        {"Ctrl-D", {{"? ", "\x04"}}, 2}, {"a wrong key, then c", {{"? ", "x\r"}, {"? ", "c\r"}}, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const session_result s = run_on_terminal(
            r.typing, [] { return box(KV_MB_YESNOCANCEL | KV_MB_ICONINFORMATION); });
        ASSERT_TRUE(s.finished) << s.shown;
        EXPECT_EQ(s.report, std::to_string(r.result));
        EXPECT_NE(s.shown.find("== CHECK EMAIL ADDRESS == (information)"), std::string::npos)
            << s.shown;
    }
}

} // namespace
