// The console's output forms, free of any store or request: HTML text, the day chart as SVG,
// and CSV cells.
#ifndef KV_TOOLS_CONSOLE_HTML_H
#define KV_TOOLS_CONSOLE_HTML_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console_store.h"

// Appends text (any bytes) as HTML text or attribute content: & < > " ' as references, and
// every character that could hide or reorder what is shown (those the tools print escaped,
// is_escaped_in_output of text_output.h) as a visible "\uxxxx" in <span class="escaped">, as
// is each byte that is not part of well-formed UTF-8 ("\xNN"). Nothing of text can become
// markup.
void append_html_text(std::string *out, std::string_view text);
std::string html_text(std::string_view text);
// As append_html_text, but at most max_bytes of HTML for text: when it does not fit, as much
// of it as fits (whole characters), then a marker that says how many bytes were left out.
void append_html_text_bounded(std::string *out, std::string_view text, size_t max_bytes);

// The registrations of each day stacked by verdict (colours and order of console_verdicts),
// the distinct digests of each day as a line over them, with both axes, the days' labels
// (as many as fit), the scale, a legend and a title, as an <svg> element. Styling by
// presentation attributes only. An empty list, or days without registrations, draw the axes
// and say that there were none.
std::string render_day_chart(const std::vector<console_day> &days);

// A hardware digest as the lists show it: its first short_digest_chars characters, linked to
// its machine view, the whole in the link's title. "" for an empty digest.
constexpr size_t short_digest_chars = 12;
std::string short_digest_link(std::string_view digest);

// "1 registration", "2 registrations": n and the noun in the number n asks for.
std::string count_of(int64_t n, std::string_view singular, std::string_view plural);

// A memory size in bytes as "15.9 GiB (17045651456 bytes)"; text that is not a decimal number
// of bytes is given back as it is (HTML-escaped, as is all of the result).
std::string memory_html(std::string_view bytes);

// A verdict's name: "accepted", "malformed", "free mail", "waiting for an address", or the
// number.
std::string verdict_name(int verdict);

// Appends one CSV field (RFC 4180): quoted when it holds a comma, a quote, CR or LF, quotes
// doubled. A value that came from a client (from_client) and begins with "=", "+", "-", "@",
// a tab or CR gets a "'" in front, so that a spreadsheet shows it as text and never runs it.
void append_csv_field(std::string *out, std::string_view value, bool from_client);

#endif
