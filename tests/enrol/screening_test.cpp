// The business e-mail screening: which addresses are refused, the texts around the decision,
// and the refusal notice as the user meets it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "dialog_session.h"
#include "enrol/screening.h"
#include "enrol/vendor_constants.h"
#include "failing_heap.h"
#include "platform/dialogs.h"
#include "platform/posix/dialogs_codepage.h"

namespace {

// The shipped list (cmake/free_mail_domains.cmake); a vendor build may configure another.
constexpr std::string_view default_domains[11] = {
    "@hotmail.com", "@gmail.com",      "@qq.com",  "@gmx.de",      "@web.de",     "@yahoo.com",
    "@live.com",    "@protonmail.com", "@aol.com", "@outlook.com", "@icloud.com",
};

// True only when the configured list holds the shipped entries in the same order; tests that name
// domains or entry positions skip or narrow their checks otherwise.
bool default_list() {
    return std::equal(free_mail_domains.begin(), free_mail_domains.end(), default_domains);
}

// The address in a heap block of exactly its size, so that any read outside it is caught.
bool screened(const std::string &address) {
    auto copy = std::make_unique<char[]>(address.size() + 1);
    // The terminator is copied too, since is_free_mail_address takes a C string.
    memcpy(copy.get(), address.c_str(), address.size() + 1);
    return is_free_mail_address(copy.get());
}

// Takes ownership of a malloc'd result, frees it and returns its text; a null result becomes
// "(null)" so a comparison reports it instead of crashing.
std::string take(char *text) {
    std::string s = text != nullptr ? text : "(null)";
    free(text);
    return s;
}

TEST(Screening, AddressesAgainstTheShippedList) {
    if (!default_list()) {
        GTEST_SKIP() << "built with another free-mail domain list";
    }
    struct row {
        const char *address;
        bool refused;
        const char *why;
    };
    // The rows pin the rule: an address is refused only when its last bytes equal a listed entry
    // byte for byte, so case is not folded, blanks are not trimmed, a subdomain or a longer name
    // with the same tail passes, and leading text does not matter.
    const row rows[] = {
        {"", false, "empty"},
        {"alice@corp.example", false, "a business address"},
        {"alice.gmail.com", false, "no @: never refused"},
        {"@gmail.com", true, "an entry alone"},
        {"alice@gmail.com", true, "entry 2"},
        {"alice@GMAIL.COM", false, "capitals are not folded"},
        {"alice@Gmail.com", false, "one capital"},
        {"alice@gmail.com ", false, "a trailing blank is not trimmed"},
        {" alice@gmail.com", true, "only the ending counts"},
        {"alice@mail.gmail.com", false, "a subdomain"},
        {"alice@notgmail.com", false, "a longer domain with the same tail"},
        {"alice@gmail.com.example", false, "a listed domain inside a longer one"},
        {"a@hotmail.com", true, "entry 1"},
        {"a@yahoo.com", true, "entry 6"},
        {"@qq.com", true, "7 bytes: entry 3"},
        {"@gmx.de", true, "7 bytes: entry 4"},
        {"@web.de", true, "7 bytes: entry 5"},
        {"a@ab.de", false, "7 bytes, no entry"},
        {"qq.com", false, "6 bytes: shorter than every entry"},
        {"@live.com", true, "entry 7"},
        {"@protonmail.com", true, "15 bytes: entry 8 alone"},
        {"x@protonmail.com", true, "entry 8"},
        {"x@aol.com", true, "entry 9"},
        {"x@outlook.com", true, "entry 10"},
        {"x@icloud.com", true, "entry 11"},
        {"x@hotmail.co", false, "an entry cut short"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(screened(r.address), r.refused) << '"' << r.address << "\": " << r.why;
    }
    // A null address is not refused.
    EXPECT_FALSE(is_free_mail_address(nullptr));
}

// Rules that hold for any configured list.
TEST(Screening, EveryEntryOfTheConfiguredList) {
    for (size_t i = 0; i < free_mail_domains.size(); ++i) {
        const std::string entry(free_mail_domains[i]);
        SCOPED_TRACE("entry " + std::to_string(i + 1) + " " + entry);
        EXPECT_TRUE(screened(entry));
        EXPECT_TRUE(screened("someone" + entry));
        EXPECT_FALSE(screened(entry + " "));
        // The entry less its last byte, e.g. "@gmail.com" becomes "@gmail.co", must pass.
        EXPECT_FALSE(screened(entry.substr(0, entry.size() - 1)));
        std::string upper = entry;
        for (char &c : upper) {
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        }
        // An entry without letters would be unchanged, and the refusal checked above would then
        // contradict this check.
        if (upper != entry) {
            EXPECT_FALSE(screened("someone" + upper));
        }
    }
}

TEST(Screening, ConfirmationText) {
    const std::string head = "Click YES if you think the given this email address [ ";
    const std::string tail = " ] is correct, No to re-enter..";
    // An empty or null address leaves just the two blanks of head and tail between the brackets.
    EXPECT_EQ(take(make_confirmation_text("")), head + tail) << "two blanks in the brackets";
    EXPECT_EQ(take(make_confirmation_text(nullptr)), head + tail);
    EXPECT_EQ(take(make_confirmation_text("me@corp.example")), head + "me@corp.example" + tail);
    const std::string longest(255, 'm');
    const std::string text = take(make_confirmation_text(longest.c_str()));
    // 54 characters of head, 255 of address and 31 of tail make 340.
    EXPECT_EQ(text.size(), 340u);
    EXPECT_EQ(text, head + longest + tail);
}

TEST(Screening, RefusalText) {
    const auto &d = free_mail_domains;
    // The notice names entries 1, 2, 6, 4 and 5 in that order, each behind "..", so the expected
    // text follows whatever list is configured.
    const std::string want =
        "We need your business email address. We do not accept emails from free email "
        "services (.." +
        std::string(d[0]) + " .." + std::string(d[1]) + " .." + std::string(d[5]) + " .." +
        std::string(d[3]) + " .." + std::string(d[4]) +
        "). If you need help, you can also write us an email at " + kv_vendor_contact_address +
        ". Thank you.";
    EXPECT_EQ(free_mail_refusal_text, want);
    if (default_list()) {
        EXPECT_NE(want.find("(..@hotmail.com ..@gmail.com ..@yahoo.com ..@gmx.de ..@web.de)"),
                  std::string::npos);
    }
}

// A builder that cannot grow drops a piece; the confirmation text is then not made at all.
TEST(Screening, NoCutConfirmationTextWhenTheHeapRunsDry) {
    const std::string longest(255, 'm');
    heap_reset();
    const std::string whole = take(make_confirmation_text(longest.c_str()));
    // heap.requests holds the number of allocation requests the unfailing build made.
    const size_t total = heap.requests;
    ASSERT_GE(total, 3u) << "the record, its block, a growth and the copy";
    // Each request index is failed in turn, and whichever fails, the result must be null rather
    // than a text with a piece missing.
    for (size_t failing = 0; failing < total; ++failing) {
        heap_reset();
        heap_fail_from(failing, false);
        char *text = make_confirmation_text(longest.c_str());
        EXPECT_EQ(text, nullptr) << "request " << failing << " failed, got: " << text;
        free(text);
    }
    heap_reset();
    // A real text from the unfailing run shows that the nulls in the loop come from the failures.
    EXPECT_NE(whole, "(null)");
}

// The notice as the user meets it: caption, warning icon and text; it takes one answer.
TEST(Screening, RefusalNoticeShown) {
    // The input holds one empty line and "next"; the notice must consume exactly the first line.
    const session_result s = run_with_pipe("\nnext\n", [] {
        show_free_mail_refusal_notice();
        return std::string("shown");
    });
    ASSERT_TRUE(s.finished);
    EXPECT_EQ(s.report, "shown");
    EXPECT_EQ(s.unread, "next\n");
    // The notice text is converted from cp1252 before it is shown, so the expectation converts it
    // the same way.
    EXPECT_NE(s.shown.find("== CHECK EMAIL ADDRESS == (warning)\n" +
                           kv_cp1252_to_utf8(free_mail_refusal_text) + "\n[OK]"),
              std::string::npos)
        << s.shown;
}

// When the heap runs dry, the refusal notice still shows its complete text, and the
// confirmation question is not asked at all: the answer is Cancel, and the input is left.
TEST(Screening, NoticeAndQuestionWhenTheHeapRunsDry) {
    const std::string whole = free_mail_refusal_text;
    const std::string address = "me@corp.example";
    heap_reset();
    // One unfailing build counts the requests a confirmation text needs for this address.
    take(make_confirmation_text(address.c_str()));
    const size_t requests = heap.requests;
    // The bound includes requests itself, so the last round fails none of them and serves as the
    // control case.
    for (size_t failing = 0; failing <= requests; ++failing) {
        SCOPED_TRACE("request " + std::to_string(failing) + " fails, and all after it");
        heap_reset();
        heap_fail_from(failing, true);
        const session_result refusal = run_with_pipe("\n", [] {
            show_free_mail_refusal_notice();
            return std::string("shown");
        });
        const session_result question = run_with_pipe(
            "y\n", [&] { return std::to_string(ask_for_confirmation(address.c_str())); });
        // The heap is reset before the assertions, since a failing ASSERT returns from the test at
        // once.
        heap_reset();
        ASSERT_TRUE(refusal.finished && question.finished);
        EXPECT_NE(refusal.shown.find("== CHECK EMAIL ADDRESS == (warning)\n" +
                                     kv_cp1252_to_utf8(whole) + "\n[OK]"),
                  std::string::npos)
            << refusal.shown;
        // Any failed request means the question is never shown, Cancel is reported and the "y"
        // line stays unread.
        if (failing < requests) {
            EXPECT_EQ(question.report, std::to_string(KV_IDCANCEL));
            EXPECT_EQ(question.shown, "");
            EXPECT_EQ(question.unread, "y\n");
        } else {
            EXPECT_EQ(question.report, std::to_string(KV_IDYES));
            EXPECT_NE(question.shown.find("== CHECK EMAIL ADDRESS == (information)\nClick YES if "
                                          "you think the given this email address [ " +
                                          address + " ] is correct, No to re-enter..\n"),
                      std::string::npos)
                << question.shown;
        }
    }
}

} // namespace
