#include "enrol/screening.h"

#include <cstdlib>
#include <cstring>

#include "enrol/vendor_texts.h"
#include "platform/dialogs.h"
#include "zk_str_builder.h"

namespace {

// Generated from KV_FREE_MAIL_DOMAINS: eleven quoted entries, comma-separated.
constexpr std::array<std::string_view, 11> domain_list = {
#include "enrol/free_mail_domains.inc"
};

// The configure step checks the list; the lengths are restated here so that a list of other
// lengths cannot reach a build by another road.
constexpr std::array<size_t, 11> entry_lengths = {12, 10, 7, 7, 7, 10, 9, 15, 8, 12, 11};

constexpr bool well_formed(const std::array<std::string_view, 11> &list) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].size() != entry_lengths[i] || list[i][0] != '@') {
            return false;
        }
    }
    return true;
}
static_assert(well_formed(domain_list), "free-mail domain list of the wrong form");

// Entries named in the refusal notice, by their number in the list.
constexpr std::array<size_t, 5> named_entries = {1, 2, 6, 4, 5};

// The builder's text as a new heap text, or null when it is not expected_length bytes long:
// a builder that could not grow has dropped a piece, and a cut notice is worse than none.
char *finish(zk_str_builder_t *sb, size_t expected_length) {
    char *text = nullptr;
    if (zk_str_builder_len(sb) == expected_length) {
        text = zk_str_builder_dump(sb, nullptr);
    }
    zk_str_builder_destroy(sb);
    return text;
}

constexpr std::string_view refusal_head =
    "We need your business email address. We do not accept emails from free email services (";
constexpr std::string_view refusal_middle =
    "). If you need help, you can also write us an email at ";
constexpr std::string_view refusal_tail = ". Thank you.";
constexpr std::string_view confirmation_head =
    "Click YES if you think the given this email address [ ";
constexpr std::string_view confirmation_tail = " ] is correct, No to re-enter..";
static_assert(confirmation_head.size() == 54 && confirmation_tail.size() == 31);

// The refusal text, put together when the program is built.
constexpr std::string_view contact_address = KV_VENDOR_CONTACT_ADDRESS_LITERAL;

constexpr size_t refusal_size() {
    size_t n =
        refusal_head.size() + refusal_middle.size() + contact_address.size() + refusal_tail.size();
    bool first = true;
    for (const size_t entry : named_entries) {
        n += (first ? 2 : 3) + domain_list[entry - 1].size();
        first = false;
    }
    return n;
}

using refusal_text = std::array<char, refusal_size() + 1>;

constexpr size_t put(refusal_text &text, size_t at, std::string_view piece) {
    for (const char c : piece) {
        text[at++] = c;
    }
    return at;
}

constexpr refusal_text make_refusal_text() {
    refusal_text text{};
    size_t n = put(text, 0, refusal_head);
    bool first = true;
    for (const size_t entry : named_entries) {
        n = put(text, n, first ? ".." : " ..");
        n = put(text, n, domain_list[entry - 1]);
        first = false;
    }
    n = put(text, n, refusal_middle);
    n = put(text, n, contact_address);
    put(text, n, refusal_tail);
    return text;
}

constexpr refusal_text refusal_text_built_in = make_refusal_text();

} // namespace

const std::array<std::string_view, 11> free_mail_domains = domain_list;

bool is_free_mail_address(const char *address) {
    if (address == nullptr) {
        return false;
    }
    const std::string_view text(address);
    bool refused = false;
    for (const std::string_view entry : free_mail_domains) {
        if (text.size() >= entry.size() && text.substr(text.size() - entry.size()) == entry) {
            refused = true;
        }
    }
    return refused;
}

const char *const free_mail_refusal_text = refusal_text_built_in.data();

void show_free_mail_refusal_notice() {
    // KV_MB_OK is zero; it names the button set.
    // cppcheck-suppress badBitmaskCheck
    kv_message_box(free_mail_refusal_text, "CHECK EMAIL ADDRESS", KV_MB_OK | KV_MB_ICONWARNING,
                   KV_CP_WINDOWS_1252);
}

char *make_confirmation_text(const char *address) {
    const char *typed = address != nullptr ? address : "";
    zk_str_builder_t *sb = zk_str_builder_new();
    zk_str_builder_add_str(sb, confirmation_head.data(), 0);
    zk_str_builder_add_str(sb, typed, 0);
    zk_str_builder_add_str(sb, confirmation_tail.data(), 0);
    return finish(sb, confirmation_head.size() + strlen(typed) + confirmation_tail.size());
}

int ask_for_confirmation(const char *address) {
    // The question is never asked without the address in it: a Yes to a text that does not show
    // the address would send an address that the user has not seen.
    char *text = make_confirmation_text(address);
    if (text == nullptr) {
        return static_cast<int>(KV_IDCANCEL);
    }
    // The confirmation carries the address as the dialog delivered it, in the active code page;
    // its own words are ASCII, the same in every ANSI code page.
    const int answer = kv_message_box(text, "CHECK EMAIL ADDRESS",
                                      KV_MB_YESNOCANCEL | KV_MB_ICONINFORMATION, KV_CP_ACTIVE);
    free(text);
    return answer;
}
