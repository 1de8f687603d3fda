// Business e-mail screening: refuses addresses of public free-mail services and words the
// texts around that decision. Addresses are zero-terminated byte texts in the ANSI code page.
#ifndef KV_ENROL_SCREENING_H
#define KV_ENROL_SCREENING_H

#include <array>
#include <string_view>

// The free-mail domain list: eleven "@domain" entries, in the order in which they are
// compared, fixed at build time (KV_FREE_MAIL_DOMAINS, cmake/free_mail_domains.cmake).
extern const std::array<std::string_view, 11> free_mail_domains;

// True when the address ends with one of the entries, compared byte for byte: no case folding,
// no trimming, no check of the address's form. An address shorter than an entry cannot match
// it. False for a null address.
bool is_free_mail_address(const char *address);

// The refusal notice's text, naming entries 1, 2, 6, 4 and 5 and the vendor contact address.
// It is put together when the program is built, so the notice needs no heap and is never shown
// cut or empty.
extern const char *const free_mail_refusal_text;

// Shows the refusal notice: a message box with no owner, caption "CHECK EMAIL ADDRESS", the
// refusal text, the OK button and the warning icon.
// Its result is not examined.
void show_free_mail_refusal_notice();

// "Click YES if you think the given this email address [ ", the address as typed and
// " ] is correct, No to re-enter..": a new heap text that the caller releases with free(), or
// null when the heap has no room. A null address counts as empty.
char *make_confirmation_text(const char *address);

// Shows the confirmation box: no owner, caption "CHECK EMAIL ADDRESS", the confirmation text of
// address, the buttons Yes, No and Cancel and the information icon; gives the button chosen
// (KV_IDYES, KV_IDNO, KV_IDCANCEL) or 0 when the box fails to appear. When the text cannot be
// made whole (no heap), nothing is shown and the answer is KV_IDCANCEL.
int ask_for_confirmation(const char *address);

#endif
