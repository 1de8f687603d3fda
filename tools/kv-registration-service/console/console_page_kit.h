// The pieces of the console's pages that its other page files share with console_pages.cpp:
// the page frame, the replies with the security fields, and the forms' fields.
#ifndef KV_TOOLS_CONSOLE_PAGE_KIT_H
#define KV_TOOLS_CONSOLE_PAGE_KIT_H

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "console_pages.h"
#include "console_store.h"

// Who asks: the signed-in account, its session's CSRF token and the client's address.
struct console_visitor {
    console_session session;
    std::string csrf;
    std::string client_address;
};

using console_form = std::multimap<std::string, std::string>;

// One field's value ("" when absent).
std::string console_field(const console_form &fields, const std::string &name);

// A whole page for who: the header with the navigation, the title and body (HTML).
std::string console_page_html(const console_visitor &who, const std::string &title,
                              const std::string &body);
console_reply console_html_reply(unsigned status, std::string html);
// A reply of content_type with the security fields.
console_reply console_typed_reply(unsigned status, const char *content_type, std::string body);
console_reply console_redirect(const std::string &to);
// Logs error on one line; the page says only that the store cannot answer (503).
console_reply console_store_failure(const std::string &error);
// A 403 for a form from elsewhere or an account whose role does not allow it.
console_reply console_refused(const std::string &why);

std::string console_url_encode(std::string_view value);
std::string console_time_text(time_t when);
std::string console_digest_link(const std::string &digest);
std::string console_registration_link(int64_t id);
std::string console_registration_rows(const std::vector<console_registration> &rows);

#endif
