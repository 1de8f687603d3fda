/*
 * Serves the console's pages from one route table. console_route finds the entry, answers open
 * pages at once, otherwise finds the session from its cookie, keeps changing forms to the staff
 * role, checks a posted form's origin and CSRF token, and hands the parsed query or form to the
 * handler. Handlers read the store and return HTML framed by page, with the security fields; a
 * store failure becomes a logged 503. Logins are split into reading and answering so that another
 * thread can run the check, the export streams its CSV, and intake sends uploaded files back
 * through the browser under an HMAC.
 */
#include "console_pages.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <numeric>
#include <thread>

#include "console_html.h"
#include "console_records.h"
#include "console_requests.h"
#include "form_decoding.h"
#include "multipart_form.h"
#include "offline_file_reader.h"
#include "offline_import.h"
#include "text_output.h"
#include "utc_dates.h"

namespace {

// Its value is the session token as 64 hex digits, as console_answer_login sets it and
// session_token_of reads it back.
constexpr const char *session_cookie = "kv_session";
// The limit handed to console_read_machine for the machine page.
constexpr int machine_rows = 200;
// How many of the newest events the events page asks console_list_events for.
constexpr int event_rows = 200;
// The most HTML that one text of an event becomes on the events page, so that the page stays
// within event_rows times a few of these whatever the stored texts hold.
constexpr size_t event_text_html_bytes = 512;

// The stylesheet: every look of the pages lives here, since the policy forbids inline styles.
constexpr const char *stylesheet = R"css(
body { font-family: system-ui, sans-serif; margin: 0; color: #222; background: #fafafa; }
header { background: #263238; color: #fff; padding: 0.5rem 1rem; display: flex; gap: 1rem;
         align-items: center; flex-wrap: wrap; }
header a { color: #fff; text-decoration: none; }
header a:hover, header a:focus { text-decoration: underline; }
header .who { margin-left: auto; }
header form { display: inline; }
main { padding: 1rem; max-width: 80rem; }
h1 { font-size: 1.4rem; }
h2 { font-size: 1.1rem; margin-top: 1.5rem; }
table { border-collapse: collapse; margin: 0.5rem 0; background: #fff; }
th, td { border: 1px solid #ccc; padding: 0.25rem 0.5rem; text-align: left;
         vertical-align: top; }
th { background: #eceff1; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
.digest { font-family: ui-monospace, monospace; font-size: 0.85em; word-break: break-all; }
td .digest, .when, .host { white-space: nowrap; word-break: normal; }
.folded { font-size: 0.85em; color: #555; }
table.machines { font-size: 0.9em; }
.store-top { margin: 0.5rem 0 1rem; }
.escaped { color: #b71c1c; background: #ffebee; font-family: ui-monospace, monospace; }
.message { padding: 0.5rem; border: 1px solid #c62828; background: #ffebee; }
.note { color: #555; }
form.filters { display: flex; flex-wrap: wrap; gap: 0.5rem; align-items: end; }
form.filters label { display: flex; flex-direction: column; font-size: 0.85rem; }
svg.chart { max-width: 100%; height: auto; background: #fff; border: 1px solid #ccc; }
.login { max-width: 22rem; margin: 4rem auto; background: #fff; padding: 1.5rem;
         border: 1px solid #ccc; }
.login label { display: block; margin: 0.5rem 0; }
.login input { width: 100%; box-sizing: border-box; }
.agree { color: #2e7d32; }
.changed { color: #c62828; }
)css";

using form_fields = std::multimap<std::string, std::string>;

// Decodes a query or form body; a pair that does not decode is left out.
form_fields parse_fields(std::string_view text) {
    form_fields fields;
    size_t start = 0;
    // Splits on '&', then on the first '='; a name without '=' gets an empty value. Because the
    // loop runs while start is at most the size, an empty text or a trailing '&' makes one empty
    // pair, which is dropped: e.g. "a=1&&b" gives a=1 and b="".
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view pair = text.substr(start, end - start);
        const size_t equals = pair.find('=');
        std::string name;
        std::string value;
        if (!pair.empty() && percent_decode(pair.substr(0, equals), true, &name) &&
            (equals == std::string_view::npos ||
             percent_decode(pair.substr(equals + 1), true, &value))) {
            // Repeated names all stay in the multimap; intake_store reads its names and files in
            // order through equal_range.
            fields.emplace(name, value);
        }
        start = end + 1;
    }
    return fields;
}

// One value for the name, or empty when the name is absent, so an empty value and a missing field
// look the same to the pages.
std::string field_of(const form_fields &fields, const std::string &name) {
    const auto it = fields.find(name);
    return it != fields.end() ? it->second : "";
}

// Percent-encodes a value for a URL's query.
std::string url_encode(std::string_view value) {
    // Keeps letters, digits and - . _ ~ @ and writes every other byte as %XX in upper case, so a
    // space becomes %20 and '@' stays; e.g. "a b@x" becomes "a%20b@x".
    std::string out;
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '@') {
            out.push_back(ch);
        } else {
            char hex[4];
            // Four chars hold '%', the two hex digits and snprintf's terminating zero.
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// Walks the Cookie field's ';'-separated items, skipping leading spaces, for one named kv_session
// whose value is exactly 64 hex digits that decode to 32 bytes; an item of that name that does not
// qualify is passed over and the walk goes on. The raw bytes come back; an empty string means no
// usable cookie.
std::string session_token_of(const http_request &request) {
    const std::string *cookies = request.field("cookie");
    if (cookies == nullptr) {
        return "";
    }
    std::string_view rest = *cookies;
    while (!rest.empty()) {
        const size_t end = rest.find(';');
        std::string_view item = rest.substr(0, end);
        // Without another ';' the rest is empty and this item is the last.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        while (!item.empty() && item.front() == ' ') {
            item.remove_prefix(1);
        }
        const size_t equals = item.find('=');
        if (equals != std::string_view::npos && item.substr(0, equals) == session_cookie) {
            const std::string_view hex = item.substr(equals + 1);
            std::string token(32, '\0');
            size_t n = 0;
            if (hex.size() == 64 &&
                sodium_hex2bin(reinterpret_cast<unsigned char *>(token.data()), token.size(),
                               hex.data(), hex.size(), nullptr, &n, nullptr) == 0 &&
                n == 32) {
                return token;
            }
        }
    }
    return "";
}

// The policy's default-src 'self' blocks inline styles and scripts, so all styling lives in
// /style.css, and frame-ancestors 'none' keeps the pages out of frames. data adds no-store so that
// pages and exports are not cached; the stylesheet and the favicon pass false.
void add_security_fields(http_response *response, bool data) {
    response->fields.emplace_back("content-security-policy",
                                  "default-src 'self'; frame-ancestors 'none'");
    response->fields.emplace_back("x-content-type-options", "nosniff");
    response->fields.emplace_back("referrer-policy", "no-referrer");
    // The console is only ever served over HTTPS: a browser that saw it once never tries it
    // in the clear.
    response->fields.emplace_back("strict-transport-security", "max-age=31536000");
    if (data) {
        response->fields.emplace_back("cache-control", "no-store");
    }
}

// A data reply of one content type, with the console's security fields.
console_reply typed_reply(unsigned status, const char *content_type, std::string body) {
    console_reply reply;
    reply.response.status = status;
    reply.response.fields.emplace_back("content-type", content_type);
    reply.response.body = std::move(body);
    add_security_fields(&reply.response, true);
    return reply;
}

console_reply plain(unsigned status, std::string text) {
    return typed_reply(status, "text/plain; charset=utf-8", std::move(text));
}

// 303 makes the browser follow with a GET, so a form that was posted and redirected is not posted
// again on reload.
console_reply redirect(const std::string &to) {
    console_reply reply;
    reply.response.status = 303;
    reply.response.fields.emplace_back("location", to);
    add_security_fields(&reply.response, true);
    return reply;
}

// The signed-in context of a request.
struct page_context {
    console_session session;
    // The raw session token from the cookie: logging out ends the session by it, and intake keys
    // its MAC with it.
    std::string token;
    // console_csrf_token of token, written into every form and compared by csrf_matches.
    std::string csrf;
};

// Without who (the login page) no header, navigation or logout form is drawn. title is escaped
// here, body is placed as it is, so callers escape whatever they put into it.
std::string page(const page_context *who, const std::string &title, const std::string &body) {
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                       "<title>" +
                       html_text(title) +
                       " - Registration console</title>"
                       "<link rel=\"stylesheet\" href=\"/style.css\"></head><body>";
    if (who != nullptr) {
        html += "<header><strong>Registration console</strong>"
                "<nav><a href=\"/\">Overview</a> | <a href=\"/requests\">Requests</a>"
                " | <a href=\"/registrations\">Registrations</a>"
                " | <a href=\"/machines\">Machines</a> | <a href=\"/intake\">Intake</a>"
                " | <a href=\"/events\">Events</a>"
                " | <a href=\"/erase\">Erasure</a></nav>"
                "<span class=\"who\">" +
                html_text(who->session.account) +
                "</span><form method=\"post\" action=\"/logout\"><input type=\"hidden\" "
                "name=\"csrf\" value=\"" +
                who->csrf + "\"><button type=\"submit\">Log out</button></form></header>";
    }
    html += "<main><h1>" + html_text(title) + "</h1>" + body + "</main></body></html>\n";
    return html;
}

console_reply html_reply(unsigned status, std::string html) {
    return typed_reply(status, "text/html; charset=utf-8", std::move(html));
}

// The store's own text names hosts, ports and tables: it goes to the log, on one line, and
// the page says only that the store cannot answer.
console_reply store_failure(const std::string &error) {
    // The log line carries a UTC stamp and the error made printable; the client sees only the
    // plain 503.
    char stamp[utc_stamp_chars + 1];
    format_utc_stamp(time(nullptr), stamp);
    std::string line = std::string(stamp) + " console: store failed: ";
    append_printable_utf8(line, error, printable_form::text);
    fprintf(stderr, "%s\n", line.c_str());
    return plain(503, "The store cannot answer now.\n");
}

std::string login_page(const std::string &message) {
    // message is escaped and shown in an alert above the form; an empty one shows nothing.
    std::string body = "<div class=\"login\">";
    if (!message.empty()) {
        body += "<p class=\"message\" role=\"alert\">" + html_text(message) + "</p>";
    }
    body += "<form method=\"post\" action=\"/login\">"
            "<label>Name <input name=\"name\" autocomplete=\"username\" required></label>"
            "<label>Password <input name=\"password\" type=\"password\""
            " autocomplete=\"current-password\" required></label>"
            "<button type=\"submit\">Log in</button></form></div>";
    return page(nullptr, "Log in", body);
}

// Whether a POST comes from a page of the console itself. The pages' Referrer-Policy
// (no-referrer) makes browsers send "Origin: null" with their own forms (the Fetch standard
// serialises the origin so under that policy); such a request counts only when the browser
// also says, in Sec-Fetch-Site, that a page of the same origin sent it. A cross-site form gets
// "cross-site" there whatever its own policy.
bool same_origin(const console_app &app, const http_request &request) {
    const std::string *origin = request.field("origin");
    // The match against app.origins is on the exact text, so scheme, host and port must all agree
    // with one entry.
    if (origin != nullptr &&
        std::find(app.origins.begin(), app.origins.end(), *origin) != app.origins.end()) {
        return true;
    }
    const std::string *site = request.field("sec-fetch-site");
    // A request with no Origin field at all is refused here.
    return origin != nullptr && *origin == "null" && site != nullptr && *site == "same-origin";
}

// The lengths are compared first because sodium_memcmp compares only the length it is given, in a
// time that does not depend on where the bytes differ. A form with no csrf field sends an empty
// value and fails against a non-empty token.
bool csrf_matches(const page_context &who, const form_fields &form) {
    const std::string sent = field_of(form, "csrf");
    return sent.size() == who.csrf.size() &&
           sodium_memcmp(sent.data(), who.csrf.data(), sent.size()) == 0;
}

// Events and erasures are stamped in this form, UTC to the second.
std::string time_text(time_t now) {
    char when[utc_stamp_chars + 1];
    struct tm broken {};
    gmtime_r(&now, &broken);
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &broken);
    return when;
}

// An absent or empty digest makes an empty cell; the href is percent-encoded and the text
// HTML-escaped.
std::string digest_link(const std::optional<std::string> &digest) {
    if (!digest.has_value() || digest->empty()) {
        return "";
    }
    return "<a class=\"digest\" href=\"/machine?digest=" + url_encode(*digest) + "\">" +
           html_text(*digest) + "</a>";
}

std::string registration_link(int64_t id) {
    return "<a href=\"/registration?id=" + std::to_string(id) + "\">" + std::to_string(id) + "</a>";
}

// The owner and host names of a row's marketing record; empty when it has none of that shape.
std::pair<std::string_view, std::string_view> owner_and_host(const console_registration &r) {
    stored_marketing fields;
    if (!r.marketing_record.has_value() || !split_stored_marketing(*r.marketing_record, &fields)) {
        return {};
    }
    return {fields[marketing_field_owner], fields[marketing_field_host]};
}

// Each row lists the waiting rows folded into it, linked after the verdict, and marks replays; an
// empty list still gets its head and a note.
std::string registration_rows(const std::vector<console_registration> &rows) {
    std::string html = "<table><thead><tr><th>Id</th><th>Received (UTC)</th><th>Source</th>"
                       "<th>Verdict</th><th>E-mail address</th><th>Owner</th><th>Host name</th>"
                       "<th>Hardware digest</th><th>Client address</th></tr></thead><tbody>";
    for (const console_registration &r : rows) {
        const auto [owner, host] = owner_and_host(r);
        std::string folded;
        for (const int64_t id : r.folded_waiting) {
            // The folded ids are joined by ", " in the order the row holds them.
            folded += std::string(folded.empty() ? "" : ", ") + registration_link(id);
        }
        if (!folded.empty()) {
            folded =
                "<br><span class=\"folded\">after waiting for an address: " + folded + "</span>";
        }
        html += "<tr><td class=\"num\">" + registration_link(r.id) + "</td><td class=\"when\">" +
                html_text(r.received_utc) + "</td><td>" + html_text(r.source) + "</td><td>" +
                html_text(verdict_name(r.verdict)) + (r.replay_of.has_value() ? " (replay)" : "") +
                folded + "</td><td>" + html_text(r.email.value_or("")) + "</td><td>" +
                html_text(owner) + "</td><td class=\"host\">" + html_text(host) + "</td><td>" +
                short_digest_link(r.hardware_digest.value_or("")) + "</td><td>" +
                html_text(r.client_address) + "</td></tr>";
    }
    html += "</tbody></table>";
    if (rows.empty()) {
        html += "<p class=\"note\">No registrations.</p>";
    }
    return html;
}

// Periods longer than this fold their table of days into weeks, longer than fold_weeks_beyond days
// into months, so that a year is a dozen rows.
constexpr int fold_days_beyond = 31;
constexpr int fold_weeks_beyond = 120;

// The Monday that begins date's week (ISO 8601), "YYYY-MM-DD".
std::string week_start(const std::string &date) {
    utc_date d{};
    if (!parse_utc_date(date, true, &d)) {
        // A date that does not parse comes back unchanged.
        return date;
    }
    struct tm t {};
    t.tm_year = d.year - 1900;
    t.tm_mon = d.month - 1;
    t.tm_mday = d.day;
    const time_t when = timegm(&t);
    struct tm broken {};
    gmtime_r(&when, &broken);
    // timegm then gmtime_r give the weekday, and (tm_wday + 6) % 7 counts the days back to Monday:
    // e.g. Wednesday (3) goes back 2 and Sunday (0) goes back 6.
    const int back = (broken.tm_wday + 6) % 7;
    char text[11];
    format_utc_date(utc_date_of(when - static_cast<time_t>(back) * 86400), text);
    return text;
}

// The table of the period's days that had registrations, newest first: a row per day, or per
// week or month (beyond fold_days_beyond days), with the distinct digests of its busiest day,
// since digests seen on several days of a week cannot be added up.
std::string day_table(const std::vector<console_day> &days) {
    const int n = static_cast<int>(days.size());
    // The unit follows the count of entries in days: 31 or fewer give days, 32 to 120 weeks, more
    // months; with one entry per day, the overview's 7 and 30 stay days, 90 becomes weeks and 365
    // months.
    const char *unit = n > fold_weeks_beyond ? "month" : n > fold_days_beyond ? "week" : "day";
    struct folded_row {
        std::string label;
        int64_t digests = 0;
        int64_t registrations = 0;
    };
    std::vector<folded_row> rows;
    // days run oldest first (the overview takes the last as today), so walking backwards gives the
    // newest first and brings the days of one week or month next to each other.
    for (auto it = days.rbegin(); it != days.rend(); ++it) {
        const int64_t total =
            std::accumulate(std::begin(it->by_verdict), std::end(it->by_verdict), int64_t{0});
        // A day without registrations adds nothing, and a week or month with none gets no row.
        if (total == 0) {
            continue;
        }
        // Months are the first seven characters, YYYY-MM; weeks are named by their Monday.
        const std::string label = unit[0] == 'm'   ? it->date.substr(0, 7)
                                  : unit[0] == 'w' ? "week of " + week_start(it->date)
                                                   : it->date;
        // A day joins the previous row when its label is the same; a new label opens a row.
        if (rows.empty() || rows.back().label != label) {
            rows.push_back({label, 0, 0});
        }
        // Per-day distinct counts cannot be summed, since one digest may appear on several days,
        // so a folded row keeps its largest; registrations do add up.
        rows.back().digests =
            unit[0] == 'd' ? it->digests : std::max(rows.back().digests, it->digests);
        rows.back().registrations += total;
    }
    const bool by_day = unit[0] == 'd';
    std::string html = std::string("<h2>Registrations per UTC ") + unit +
                       "</h2><table class=\"days\">"
                       "<thead><tr><th>" +
                       (by_day           ? "Day"
                        : unit[0] == 'w' ? "Week"
                                         : "Month") +
                       "</th><th>" +
                       (by_day ? "Distinct digests" : "Distinct digests (busiest day)") +
                       "</th><th>Registrations</th></tr></thead><tbody>";
    for (const folded_row &r : rows) {
        html += "<tr><td class=\"when\">" + r.label + "</td><td class=\"num\">" +
                std::to_string(r.digests) + "</td><td class=\"num\">" +
                std::to_string(r.registrations) + "</td></tr>";
    }
    return html + "</tbody></table>";
}

console_reply overview_page(console_app &app, const page_context &who, const form_fields &query) {
    // Any days value other than the four choices, absent or not, gives 30.
    int days = 30;
    const std::string asked = field_of(query, "days");
    for (int choice : {7, 30, 90, 365}) {
        if (asked == std::to_string(choice)) {
            days = choice;
        }
    }
    console_overview o;
    std::string error;
    if (!console_read_overview(app.store, days, app.now(), &o, &error)) {
        return store_failure(error);
    }
    std::string body = "<p>Period: ";
    for (int choice : {7, 30, 90, 365}) {
        body += choice == days ? "<strong>" + std::to_string(choice) + " days</strong> "
                               : "<a href=\"/?days=" + std::to_string(choice) + "\">" +
                                     std::to_string(choice) + " days</a> ";
    }
    body += "</p>" + render_day_chart(o.days);
    // The last entry of days is the one shown as today.
    const console_day &today = o.days.back();
    body += "<h2>Today (" + today.date + ", UTC)</h2><table><thead><tr>";
    for (int v : console_verdicts) {
        body += "<th>" + html_text(verdict_name(v)) + "</th>";
    }
    body += "<th>distinct digests</th></tr></thead><tbody><tr>";
    for (int64_t n : today.by_verdict) {
        body += "<td class=\"num\">" + std::to_string(n) + "</td>";
    }
    body += "<td class=\"num\">" + std::to_string(today.digests) + "</td></tr></tbody></table>";
    body += day_table(o.days);
    body += "<h2>Most frequent e-mail domains of accepted registrations</h2>"
            "<table><thead><tr><th>Domain</th><th>Registrations</th></tr></thead><tbody>";
    for (const auto &[domain, n] : o.top_domains) {
        // The list behind the count: the domain's accepted rows of the period.
        const std::string href = "/registrations?email=" + url_encode("@" + domain) +
                                 "&verdict=1&from=" + o.days.front().date;
        // The href is HTML-escaped for the attribute, where its '&' would otherwise start an
        // entity; from is the period's first day.
        body += "<tr><td><a href=\"" + html_text(href) + "\">" + html_text(domain) +
                "</a></td><td class=\"num\">" + std::to_string(n) + "</td></tr>";
    }
    body += "</tbody></table>";
    return html_reply(200, page(&who, "Overview", body));
}

// The filter of a query, with what it could not take in *problem.
console_filter filter_of(const form_fields &query, std::string *problem) {
    // *problem gets the last problem found and is otherwise left as it was, so callers pass it
    // empty. A bad date or an unknown verdict stays unset and a bad digest prefix is cleared; e.g.
    // digest=ABC is lowered to abc and passes, digest=xyz is cleared.
    console_filter f;
    for (const auto &[name, date] : {std::pair{"from", &f.from}, std::pair{"to", &f.to}}) {
        const std::string text = field_of(query, name);
        utc_date d{};
        if (parse_utc_date(text, true, &d)) {
            *date = d;
        } else if (!text.empty()) {
            *problem = "A date is YYYY-MM-DD.";
        }
    }
    const std::string verdict = field_of(query, "verdict");
    for (int v : console_verdicts) {
        if (verdict == std::to_string(v)) {
            f.verdict = v;
        }
    }
    if (!verdict.empty() && !f.verdict.has_value()) {
        *problem = "No such verdict.";
    }
    set_filter_email_part(&f, field_of(query, "email"));
    std::string digest = lower_ascii(field_of(query, "digest"));
    if (digest.find_first_not_of("0123456789abcdef") != std::string::npos || digest.size() > 64) {
        *problem = "A digest prefix is hexadecimal digits.";
        digest.clear();
    }
    f.digest_prefix = digest;
    f.client_address = field_of(query, "client");
    const std::string waiting = field_of(query, "waiting");
    if (waiting == "folded") {
        f.folded_waiting_only = true;
    } else if (!waiting.empty()) {
        *problem = "No such choice of waiting rows.";
    }
    return f;
}

// The filter as a query string (without "before"), for links that keep the view.
std::string filter_query(const console_filter &f) {
    // Empty values are left out, so an unfiltered view gives an empty string; the same text keeps
    // the view in the export link and the paging links and names it in the export's event.
    std::string q;
    auto add = [&](const char *name, const std::string &value) {
        if (!value.empty()) {
            q += (q.empty() ? "" : "&") + std::string(name) + "=" + url_encode(value);
        }
    };
    add("from", f.from.has_value() ? utc_date_text(*f.from) : "");
    add("to", f.to.has_value() ? utc_date_text(*f.to) : "");
    add("verdict", f.verdict.has_value() ? std::to_string(*f.verdict) : "");
    add("email", f.email_part);
    add("digest", f.digest_prefix);
    add("client", f.client_address);
    add("waiting", f.folded_waiting_only ? "folded" : "");
    return q;
}

std::string input(const char *label, const char *name, const std::string &value) {
    return std::string("<label>") + label + " <input type=\"text\" name=\"" + name + "\" value=\"" +
           html_text(value) + "\"></label>";
}

// A date field typed as YYYY-MM-DD whatever the browser's locale (a date input would take
// and show the locale's form); the page checks it again.
std::string date_input(const char *label, const char *name, const std::string &value) {
    return std::string("<label>") + label + " <input type=\"text\" name=\"" + name + "\" value=\"" +
           html_text(value) +
           "\" placeholder=\"YYYY-MM-DD\" pattern=\"[0-9]{4}-[0-9]{2}-[0-9]{2}\" "
           "maxlength=\"10\" size=\"10\" inputmode=\"numeric\" title=\"a date YYYY-MM-DD (UTC)\">"
           "</label>";
}

console_reply registrations_page(console_app &app, const page_context &who,
                                 const form_fields &query) {
    std::string problem;
    console_filter f = filter_of(query, &problem);
    // The listing folds waiting rows into their registration; export_csv does not set this on its
    // filter.
    f.fold_waiting = true;
    int64_t before = 0;
    const std::string before_text = field_of(query, "before");
    // A before that is absent or not a number leaves 0, the newest page; a negative one is taken
    // as 0 in the call below.
    std::from_chars(before_text.data(), before_text.data() + before_text.size(), before);
    std::vector<console_registration> rows;
    bool more = false;
    std::string error;
    // A filter that cannot be read lists nothing: all rows would pass for its result.
    // cppcheck-suppress knownConditionTrueFalse ; filter_of sets it for a bad filter
    if (problem.empty() && !console_list_registrations(app.store, f, std::max<int64_t>(before, 0),
                                                       app.page_rows, &rows, &more, &error)) {
        return store_failure(error);
    }
    std::string body = "<form class=\"filters\" method=\"get\" action=\"/registrations\">" +
                       date_input("From (UTC)", "from", field_of(query, "from")) +
                       date_input("To (UTC)", "to", field_of(query, "to")) +
                       "<label>Verdict <select " +
                       "name=\"verdict\"><option value=\"\">any</option>";
    for (int v : console_verdicts) {
        body += "<option value=\"" + std::to_string(v) + "\"" +
                (f.verdict == v ? " selected" : "") + ">" + html_text(verdict_name(v)) +
                "</option>";
    }
    body += "</select></label>" + input("E-mail address or domain", "email", f.email_part) +
            input("Digest prefix", "digest", f.digest_prefix) +
            input("Client address", "client", f.client_address) +
            "<label>Waiting rows <select name=\"waiting\"><option value=\"\">folded into their "
            "registration</option><option value=\"folded\"" +
            (f.folded_waiting_only ? " selected" : "") +
            ">only those folded</option></select></label>"
            "<button type=\"submit\">Filter</button></form>";
    if (!problem.empty()) {
        body +=
            "<p class=\"message\" role=\"alert\">" + html_text(problem) + " Nothing is listed.</p>";
        // The form stays above the message with the values as typed, so the visitor can put them
        // right.
        return html_reply(400, page(&who, "Registrations", body));
    }
    const std::string q = filter_query(f);
    body += "<p><a href=\"/export.csv" + (q.empty() ? "" : "?" + html_text(q)) +
            "\">Export this view as CSV</a></p>";
    body += registration_rows(rows);
    if (more) {
        // The link carries the last listed row's id as before, so the next page continues from it;
        // the query is escaped for the attribute.
        body += "<p><a rel=\"next\" href=\"/registrations?" +
                html_text(q + (q.empty() ? "" : "&") + "before=" + std::to_string(rows.back().id)) +
                "\">Older registrations</a></p>";
    }
    if (before > 0) {
        body += "<p><a href=\"/registrations" + (q.empty() ? "" : "?" + html_text(q)) +
                "\">Newest registrations</a></p>";
    }
    return html_reply(200, page(&who, "Registrations", body));
}

// A request field's value as the pages show it: memory in GiB with the bytes beside.
std::string field_html(size_t place, std::string_view value) {
    return place == request_field_memory ? memory_html(value) : html_text(value);
}

// Three cases: no record kept gives a note, a record that does not split into its fields is shown
// whole as escaped text, and one that splits gives a row per labelled field.
std::string fields_table(const char *title, const std::optional<std::string> &record,
                         identity_record which) {
    const bool request = which == identity_record::request;
    std::string html = std::string("<h2>") + title + "</h2>";
    if (!record.has_value()) {
        return html + "<p class=\"note\">Not kept (the request was not opened, or it is a "
                      "replay).</p>";
    }
    stored_request req{};
    stored_marketing mkt{};
    const bool split =
        request ? split_stored_request(*record, &req) : split_stored_marketing(*record, &mkt);
    if (!split) {
        return html + "<p>" + html_text(*record) + "</p>";
    }
    html += "<table><tbody>";
    for (const record_field &f : fields_of(which)) {
        html += "<tr><th>" + std::string(f.label) + "</th><td>" +
                (request ? field_html(f.index, req[f.index]) : html_text(mkt[f.index])) +
                "</td></tr>";
    }
    return html + "</tbody></table>";
}

console_reply registration_page(console_app &app, const page_context &who,
                                const form_fields &query) {
    int64_t id = 0;
    const std::string text = field_of(query, "id");
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // The whole text must be a decimal number: "12x", "" or one too large for int64_t all give
    // 404, the same as an id with no row.
    if (ec != std::errc() || end != text.data() + text.size()) {
        return html_reply(404, page(&who, "No such registration", ""));
    }
    console_registration r;
    bool found = false;
    std::string error;
    if (!console_read_registration(app.store, id, &r, &found, &error)) {
        return store_failure(error);
    }
    if (!found) {
        return html_reply(404, page(&who, "No such registration", ""));
    }
    std::string body = "<table><tbody>";
    auto row = [&](const char *label, const std::string &html) {
        body += std::string("<tr><th>") + label + "</th><td>" + html + "</td></tr>";
    };
    row("Id", std::to_string(r.id));
    row("Received (UTC)", html_text(r.received_utc));
    // Offline rows are named in words; any other source shows as stored, escaped.
    row("Source", r.source == "offline" ? "an offline request file" : html_text(r.source));
    // The row appears only when the store has a count for it.
    if (r.missing_units.has_value()) {
        row("Units missing from its cut records", std::to_string(*r.missing_units));
    }
    row("Client address", html_text(r.client_address));
    row("Verdict", html_text(verdict_name(r.verdict)));
    row("Reason", html_text(r.reason.value_or("")));
    row("Sealing date (UTC)", html_text(r.sealing_date.value_or("")));
    row("E-mail address", html_text(r.email.value_or("")));
    row("Hardware digest", digest_link(r.hardware_digest));
    row("Replays",
        r.replay_of.has_value() ? "the registration " + registration_link(*r.replay_of) : "");
    body += "</tbody></table>";
    body += fields_table("Request record", r.request_record, identity_record::request);
    body += fields_table("Marketing record", r.marketing_record, identity_record::marketing);
    body += console_registration_requests_html(app, r.id);
    return html_reply(200, page(&who, "Registration " + std::to_string(r.id), body));
}

console_reply machine_page(console_app &app, const page_context &who, const form_fields &query) {
    std::string digest = field_of(query, "digest");
    // Only 64 lower-case hex digits are taken here, whereas the registrations filter lowers what
    // it is given.
    if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return html_reply(404, page(&who, "No such machine",
                                    "<p>A hardware digest is 64 "
                                    "lower-case hexadecimal digits.</p>"));
    }
    console_machine m;
    std::string error;
    if (!console_read_machine(app.store, digest, machine_rows, &m, &error)) {
        return store_failure(error);
    }
    std::string body = "<p class=\"digest\">" + html_text(digest) + "</p>";
    body += "<h2>Its registrations</h2>" + registration_rows(m.own);
    // The visitor's client address is left empty for this part.
    body += console_machine_keys_html(app, {who.session, who.csrf, ""}, digest, m);
    // The newest own record that splits is what the others are compared with; the identifiers
    // of every own record count for agreeing.
    stored_request newest{};
    bool have_newest = false;
    std::vector<stored_request> own_fields;
    for (const console_registration &r : m.own) {
        stored_request fields;
        if (r.request_record.has_value() && split_stored_request(*r.request_record, &fields)) {
            own_fields.push_back(fields);
            if (!have_newest) {
                newest = fields;
                have_newest = true;
            }
        }
    }
    body += "<h2>The same machine under another digest</h2><p class=\"note\">Registrations "
            "that agree with this machine on the product UUID, the board serial number or the "
            "firmware serial number (placeholder values ignored). The processor ID is shown "
            "among the changes but never joins by itself.</p>";
    // With no other rows the table is not drawn.
    if (m.others.empty()) {
        body += "<p class=\"note\">None.</p>";
        return html_reply(200, page(&who, "Machine", body));
    }
    body += "<table><thead><tr><th>Id</th><th>Received (UTC)</th><th>Hardware digest</th>"
            "<th>Agrees on</th><th>Changed</th></tr></thead><tbody>";
    for (const console_registration &r : m.others) {
        stored_request fields;
        // Other rows whose request record is absent or does not split are left out of the table.
        if (!r.request_record.has_value() || !split_stored_request(*r.request_record, &fields)) {
            continue;
        }
        std::string agrees;
        // A field agrees when its value is not a placeholder and equals that field in any one of
        // this machine's own records, not only the newest.
        for (size_t f : console_identifying_fields) {
            const bool agree =
                !is_placeholder_identifier(fields[f]) &&
                std::any_of(own_fields.begin(), own_fields.end(),
                            [&](const stored_request &o) { return o[f] == fields[f]; });
            if (agree) {
                agrees += std::string(agrees.empty() ? "" : "<br>") + "<span class=\"agree\">" +
                          std::string(request_label(f)) + "</span>: " + html_text(fields[f]);
            }
        }
        std::string changed;
        // Changes are listed against the newest own record only when one split; the digest field
        // is passed over, being shown in its own column.
        for (size_t f = 0; have_newest && f < request_field_count; ++f) {
            if (f == request_field_digest || fields[f] == newest[f]) {
                continue;
            }
            changed += std::string(changed.empty() ? "" : "<br>") + "<span class=\"changed\">" +
                       std::string(request_label(f)) + "</span>: " + field_html(f, newest[f]) +
                       " &#8594; " + field_html(f, fields[f]);
        }
        body += "<tr><td class=\"num\">" + registration_link(r.id) + "</td><td>" +
                html_text(r.received_utc) + "</td><td>" +
                short_digest_link(r.hardware_digest.value_or("")) + "</td><td>" + agrees +
                "</td><td>" + (changed.empty() ? "nothing" : changed) + "</td></tr>";
    }
    body += "</tbody></table>";
    return html_reply(200, page(&who, "Machine", body));
}

console_reply machines_page(console_app &app, const page_context &who, const form_fields &query) {
    size_t page_number = 0;
    const std::string text = field_of(query, "page");
    // A page that is absent or not a number stays 0.
    std::from_chars(text.data(), text.data() + text.size(), page_number);
    // At least one row a page, so the division below never divides by zero.
    const auto rows = static_cast<size_t>(std::max(app.page_rows, 1));
    // Clamps the page so that page_number * rows stays within size_t; e.g. with 200 rows a page
    // can be at most SIZE_MAX / 200 - 1.
    page_number = std::min(page_number, (SIZE_MAX / rows) - 1);
    std::vector<console_machine_summary> machines;
    size_t total = 0;
    std::string error;
    if (!console_list_machines(app.machines.get(), app.store, page_number * rows, rows, &machines,
                               &total, &error)) {
        return store_failure(error);
    }
    // The addresses and names come from the rows as they are now (an erasure blanks them).
    std::vector<int64_t> ids(machines.size());
    std::transform(machines.begin(), machines.end(), ids.begin(),
                   [](const console_machine_summary &m) { return m.newest_id; });
    std::vector<console_registration> newest;
    // The index keeps no addresses or names, so they are read here by id for this page's machines
    // only.
    if (!console_read_registrations(app.store, ids, &newest, &error)) {
        return store_failure(error);
    }
    return html_reply(200, page(&who, "Machines",
                                render_machines_body(machines, newest, total, page_number, rows)));
}

console_reply events_page(console_app &app, const page_context &who) {
    std::vector<console_event> events;
    std::string error;
    if (!console_list_events(app.store, event_rows, &events, &error)) {
        return store_failure(error);
    }
    std::string body = "<p class=\"note\">Logins, failed logins, exports, erasures, intakes, "
                       "imports and account changes (those from the command line as such), newest "
                       "first.</p><table><thead><tr><th>Time (UTC)</th><th>Event</th>"
                       "<th>Account</th><th>Client address</th><th>Detail</th></tr></thead>"
                       "<tbody>";
    for (const console_event &e : events) {
        body += "<tr>";
        for (const std::string *text :
             {&e.at_utc, &e.kind, &e.account, &e.client_address, &e.detail}) {
            body += "<td>";
            // Each of the five texts is HTML-escaped and cut to event_text_html_bytes, so a long
            // stored detail cannot swell the page.
            append_html_text_bounded(&body, *text, event_text_html_bytes);
            body += "</td>";
        }
        body += "</tr>";
    }
    body += "</tbody></table>";
    return html_reply(200, page(&who, "Events", body));
}

console_reply erase_form(console_app &app, const page_context &who, const form_fields &query) {
    const std::string address = field_of(query, "email");
    std::string body = "<p>Erasing an address blanks it, and the owner and host names of its "
                       "registrations; the rows stay.</p><form method=\"get\" action=\"/erase\">" +
                       input("E-mail address", "email", address) +
                       "<button type=\"submit\">Find</button></form>";
    // Nothing is read from the store until an address is given.
    if (!address.empty()) {
        console_filter f;
        set_filter_email_part(&f, address);
        int64_t rows = 0;
        std::string error;
        const bool ok = console_each_registration(
            app.store, f,
            [&](const console_registration &r) {
                // Only rows whose address equals the given one ignoring case are counted; rows the
                // filter passes on a part of the address are not.
                rows += equals_ignoring_case(r.email.value_or(""), address) ? 1 : 0;
                return true;
            },
            &error);
        if (!ok) {
            return store_failure(error);
        }
        body += "<p>" + count_of(rows, "registration holds ", "registrations hold ") +
                html_text(address) + ".</p>";
        // The erase button appears only when some row holds the address, and carries the session's
        // CSRF token for the check in console_route.
        if (rows > 0) {
            body += "<form method=\"post\" action=\"/erase\"><input type=\"hidden\" name=\"csrf\""
                    " value=\"" +
                    who.csrf + "\"><input type=\"hidden\" name=\"email\" value=\"" +
                    html_text(address) + "\"><button type=\"submit\">Erase " + html_text(address) +
                    " from them</button></form>";
        }
    }
    return html_reply(200, page(&who, "Erasure", body));
}

console_reply erase_post(console_app &app, const page_context &who, const form_fields &form,
                         const http_request &request) {
    // console_route has already checked the role, origin and CSRF token before this runs.
    const std::string address = field_of(form, "email");
    // An empty address is refused before the store is touched.
    if (address.empty()) {
        return html_reply(400, page(&who, "Erasure", "<p>No address given.</p>"));
    }
    int64_t rows = 0;
    std::string error;
    if (!console_erase_email(
            app.store, address,
            {time_text(app.now()), "", who.session.account, request.client_address, ""}, &rows,
            &error)) {
        return store_failure(error);
    }
    return html_reply(200, page(&who, "Erasure",
                                "<p>Erased the address from " +
                                    count_of(rows, "registration", "registrations") + ".</p>"));
}

// One CSV line of a registration: the listing's columns, then the labelled record fields.
void append_csv_row(std::string *out, const console_registration &r) {
    // Every field but the last is followed by a comma; from_client is true for the values that
    // came from the client or its files, false for those the service wrote.
    auto text = [&](std::string_view v, bool from_client) {
        append_csv_field(out, v, from_client);
        out->push_back(',');
    };
    *out += std::to_string(r.id) + ",";
    text(r.received_utc, false);
    text(r.client_address, true);
    *out += std::to_string(r.verdict) + ",";
    text(r.reason.value_or(""), false);
    text(r.sealing_date.value_or(""), false);
    text(r.email.value_or(""), true);
    text(r.hardware_digest.value_or(""), true);
    *out += (r.replay_of.has_value() ? std::to_string(*r.replay_of) : "") + ",";
    text(r.source, false);
    *out += (r.missing_units.has_value() ? std::to_string(*r.missing_units) : "") + ",";
    stored_request req{};
    stored_marketing mkt{};
    const bool has_request =
        r.request_record.has_value() && split_stored_request(*r.request_record, &req);
    const bool has_marketing =
        r.marketing_record.has_value() && split_stored_marketing(*r.marketing_record, &mkt);
    for (size_t i = 0; i < request_field_count; ++i) {
        // A row without a request or marketing record, or with one that does not split, gets empty
        // cells, so every row keeps the same columns.
        text(has_request ? req[i] : std::string_view(), true);
    }
    for (size_t i = 0; i < marketing_field_count; ++i) {
        append_csv_field(out, has_marketing ? mkt[i] : std::string_view(), true);
        // The last field ends with '\r' and the line with '\n', the CRLF ending of CSV.
        out->push_back(i + 1 < marketing_field_count ? ',' : '\r');
    }
    out->push_back('\n');
}

console_reply export_csv(console_app &app, const page_context &who, const form_fields &query,
                         const http_request &request) {
    std::string problem;
    const console_filter f = filter_of(query, &problem);
    // cppcheck-suppress knownConditionTrueFalse ; filter_of sets it for a bad filter
    if (!problem.empty()) {
        // A bad filter is refused as plain text before any CSV headers are set.
        return plain(400, problem + "\n");
    }
    console_reply reply;
    // header=present marks the first line as column names.
    reply.response.fields.emplace_back("content-type", "text/csv; charset=utf-8; header=present");
    reply.response.fields.emplace_back("content-disposition",
                                       "attachment; filename=\"registrations.csv\"");
    add_security_fields(&reply.response, true);
    if (request.method == "HEAD") {
        return reply; // nothing is read, so nothing is recorded
    }
    console_event event{"", "export", who.session.account, request.client_address,
                        "filter: " + filter_query(f)};
    // The stream runs after this function returns, so it holds app by pointer and copies of the
    // filter and the event; app must outlive the reply's stream.
    console_app *to = &app;
    reply.stream = [to, f, event](const console_body_writer &write) mutable {
        std::string line = "id,received_utc,client_address,verdict,reason,sealing_date,email,"
                           "hardware_digest,replay_of,source,missing_units";
        for (const record_field &field : record_fields) {
            line += ',';
            append_csv_field(&line, field.label, false);
        }
        line += "\r\n";
        // If the header line cannot be written nothing went out, and no event is recorded.
        if (!write(line)) {
            return false;
        }
        bool client_there = true;
        int64_t rows = 0;
        std::string error;
        const bool read = console_each_registration(
            to->store, f,
            [&](const console_registration &r) {
                line.clear();
                append_csv_row(&line, r);
                // A failed write returns false, which stops the reading; rows counts only lines
                // the writer took.
                client_there = write(line);
                rows += client_there ? 1 : 0;
                return client_there;
            },
            &error);
        const bool whole = read && client_there;
        // An export counts as one once it went out: whole, or cut after rows had gone.
        if (whole || rows > 0) {
            event.at_utc = time_text(to->now());
            // e.g. 1000 rows and then a closed connection add "; 1000 rows, cut off" to the
            // detail.
            event.detail += "; " + std::to_string(rows) + " rows" + (whole ? "" : ", cut off");
            std::string ignored; // the export went out whatever the store says now
            console_record_event(to->store, event, &ignored);
        }
        // Registrations kept writing while the batches were read; on SQLite their log is
        // brought back to its usual size.
        if (rows >= console_export_batch_rows || !whole) {
            bool shrunk = false;
            std::string why;
            // A shrink that reports not shrunk without an error is logged the same as a failed
            // one.
            if (!console_shrink_log(to->store, &shrunk, &why) || !shrunk) {
                // The log stays as large as it grew until the next checkpoint empties it.
                fprintf(stderr, "console: the store's log was not emptied after an export%s%s\n",
                        why.empty() ? "" : ": ", why.c_str());
            }
        }
        // False when the store failed or the client stopped taking lines.
        return whole;
    };
    return reply;
}

// The intake page: offline request files that customers mailed, uploaded, opened and shown,
// then stored with one confirmation.
//
// The confirmation carries the files' bytes back in hidden fields, with an HMAC-SHA256 over
// them (and the date) keyed by the session's secret token, rather than keeping them on the
// server: with several instances over one PostgreSQL store, the confirmation may reach
// another instance than the upload did, and nothing has to be kept or expired in memory.
// The HMAC makes sure that exactly the files the vendor looked at are stored, and only in
// the session that looked at them; a second upload is never trusted to be the same.
constexpr size_t intake_files = 20;
constexpr size_t intake_file_bytes = 16 * 1024;
// A longer file name is refused for that file alone.
constexpr size_t intake_name_bytes = 255;
// The sender's address is at most this long: the maxlength of its input and a check in
// intake_store.
constexpr size_t intake_sender_bytes = 254;

multipart_limits intake_limits() {
    multipart_limits limits;
    limits.files = intake_files;
    limits.file_bytes = intake_file_bytes;
    limits.fields = 4; // csrf, date
    limits.field_bytes = 128;
    return limits;
}

// The confirmation's largest body: every file as base64url (no percent-encoding needed) with
// its name percent-encoded, the MAC, the token, the date and the sender percent-encoded.
size_t confirmation_body_bound() {
    // Each name is counted three times over, since percent-encoding may write any byte as %XX; the
    // small constants allow for field names, separators, the MAC, the token and the date.
    const size_t file =
        sodium_base64_ENCODED_LEN(intake_file_bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING) +
        3 * intake_name_bytes + 16;
    return intake_files * file + 3 * intake_sender_bytes + 256;
}

std::string base64url_of(std::string_view bytes) {
    std::string out(
        sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char *>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    // The encoded length counts a terminating zero; trimming at the first zero leaves exactly the
    // base64url text.
    out.resize(strlen(out.c_str()));
    return out;
}

bool bytes_of_base64url(const std::string &text, std::string *out) {
    // Decoded bytes are never more than the text's length, so that much room suffices and the
    // result is cut to what was written; any character outside the URL-safe alphabet fails.
    out->resize(text.size());
    size_t n = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char *>(out->data()), out->size(), text.data(),
                          text.size(), nullptr, &n, nullptr,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
        return false;
    }
    out->resize(n);
    return true;
}

struct intake_file {
    std::string name;
    std::string content;
};

// The MAC of a set of files and their date under a session's token, in hex.
std::string intake_mac(std::string_view session_token, const std::string &date,
                       const std::vector<intake_file> &files) {
    crypto_auth_hmacsha256_state state;
    // Keyed by the session's raw token, so a MAC made in one session does not verify in another.
    crypto_auth_hmacsha256_init(&state,
                                reinterpret_cast<const unsigned char *>(session_token.data()),
                                session_token.size());
    // Each piece goes in as its length, ':' and its bytes, so no boundary can shift between
    // pieces: name "ab" with content "c" hashes as 2:ab1:c, name "a" with "bc" as 1:a2:bc.
    auto add = [&](std::string_view piece) {
        const std::string length = std::to_string(piece.size()) + ":";
        crypto_auth_hmacsha256_update(
            &state, reinterpret_cast<const unsigned char *>(length.data()), length.size());
        crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char *>(piece.data()),
                                      piece.size());
    };
    // A fixed label first keeps these MACs apart from any other use of the same key.
    add("kv-console-intake");
    add(date);
    for (const intake_file &f : files) {
        add(f.name);
        add(f.content);
    }
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_final(&state, mac);
    return hex_of(std::string_view(reinterpret_cast<const char *>(mac), sizeof mac));
}

std::string intake_upload_form(const page_context &who) {
    // The upload is multipart, so the CSRF token rides as a part and intake_upload checks it
    // there.
    return "<form method=\"post\" action=\"/intake\" enctype=\"multipart/form-data\">"
           "<input type=\"hidden\" name=\"csrf\" value=\"" +
           who.csrf + "\"><label>Offline request files (at most " + std::to_string(intake_files) +
           ", each at most " + std::to_string(intake_file_bytes / 1024) +
           " KiB) <input type=\"file\" name=\"files\" multiple required></label>"
           "<label>Sealing date for renamed files (UTC, YYYY-MM-DD; empty: from each file's "
           "name) <input name=\"date\" pattern=\"[0-9]{4}-[0-9]{2}-[0-9]{2}\"></label>"
           "<button type=\"submit\">Open</button></form>";
}

console_reply intake_page(const page_context &who) {
    return html_reply(200, page(&who, "Intake",
                                "<p>Offline request files that customers sent by mail: open "
                                "them here, look at them, and store them with the address the "
                                "mail came from.</p>" +
                                    intake_upload_form(who)));
}

// A record as the store keeps it (UTF-8), for the labelled tables; none when it has no
// UTF-8 form (a cut record that ends inside a surrogate pair).
std::optional<std::string> record_of(const opened_record &record) {
    std::string text;
    if (!utf8_of_utf16(record.units, &text)) {
        return std::nullopt;
    }
    return text;
}

const char *intake_code_text(offline_file_code code) {
    // Every code but these two reads as refused.
    switch (code) {
    case offline_file_ok:
        return "opened whole; it can be stored";
    case offline_file_incomplete:
        return "opened, with a record cut short; it can be stored as far as it goes";
    default:
        return "refused";
    }
}

// The upload: every file opened and shown, and the confirmation for the ones that can be
// stored.
console_reply intake_open(const page_context &who, const std::vector<multipart_part> &parts) {
    // Only a plain part named date and file parts named files are used; any other part is ignored.
    std::string date_text;
    std::vector<intake_file> files;
    for (const multipart_part &p : parts) {
        if (!p.filename.has_value() && p.name == "date") {
            date_text = p.content;
        } else if (p.filename.has_value() && p.name == "files") {
            files.push_back({*p.filename, p.content});
        }
    }
    std::string body;
    auto refuse = [&](const std::string &why) {
        return html_reply(400, page(&who, "Intake",
                                    "<p class=\"message\" role=\"alert\">" + html_text(why) +
                                        "</p>" + intake_upload_form(who)));
    };
    utc_date date{};
    // An empty date is allowed: each file's sealing date then comes from its name.
    if (!date_text.empty() && !parse_utc_date(date_text.c_str(), true, &date)) {
        return refuse("The sealing date is not a date YYYY-MM-DD.");
    }
    if (files.empty()) {
        return refuse("No file was chosen.");
    }
    std::vector<intake_file> storable;
    for (const intake_file &f : files) {
        body += "<section class=\"intake-file\"><h2>" + html_text(f.name) + "</h2>";
        if (f.name.size() > intake_name_bytes) {
            body += "<p class=\"message\">Refused: the file's name is longer than " +
                    std::to_string(intake_name_bytes) + " bytes.</p></section>";
            continue;
        }
        offline_file_reading reading;
        // The date is passed only when one was given.
        read_offline_request_content(f.name.c_str(), f.content, date_text.empty() ? nullptr : &date,
                                     &reading);
        const bool ok = offline_file_is_storable(reading.code);
        body += std::string("<p class=\"") + (ok ? "verdict" : "message") + "\">" +
                intake_code_text(reading.code) +
                (ok ? "" : " (ucid-open exit code " + std::to_string(reading.code) + ")") + "</p>";
        if (!reading.messages.empty()) {
            body += "<ul class=\"checks\">";
            for (const std::string &m : reading.messages) {
                body += "<li>" + html_text(m) + "</li>";
            }
            body += "</ul>";
        }
        // The sealing date and the records are shown whenever they could be opened, even for a
        // refused file.
        if (reading.records_opened) {
            char sealed[utc_date_chars + 1];
            format_utc_date(reading.file.date, sealed);
            body += "<p>Sealed on " + std::string(sealed) + " (UTC).</p>";
            body += fields_table("Request record", record_of(reading.file.request),
                                 identity_record::request);
            body += fields_table("Marketing record", record_of(reading.file.marketing),
                                 identity_record::marketing);
        }
        body += "</section>";
        // Only storable files go into the confirmation and its MAC.
        if (ok) {
            storable.push_back(f);
        }
    }
    if (storable.empty()) {
        body += "<p>None of these files can be stored.</p>" + intake_upload_form(who);
        return html_reply(200, page(&who, "Intake", body));
    }
    // The confirmation sits above the files, where the page opens, and its button again below
    // them, where reading ends.
    const std::string button =
        "Store " + count_of(static_cast<int64_t>(storable.size()), "file", "files");
    std::string form =
        "<form id=\"intake-store\" class=\"store-top\" method=\"post\" action=\"/intake/store\">"
        "<input type=\"hidden\" name=\"csrf\" value=\"" +
        who.csrf + "\"><input type=\"hidden\" name=\"date\" value=\"" + html_text(date_text) +
        "\">";
    for (const intake_file &f : storable) {
        form += "<input type=\"hidden\" name=\"name\" value=\"" + html_text(f.name) +
                "\"><input type=\"hidden\" name=\"file\" value=\"" + base64url_of(f.content) +
                "\">";
    }
    // The MAC covers the date text and each storable file's name and bytes, in the order the
    // hidden fields carry them.
    form += "<input type=\"hidden\" name=\"mac\" value=\"" +
            intake_mac(who.token, date_text, storable) +
            "\"><label>The sender's address (the address the mail came from) <input "
            "name=\"sender\" type=\"email\" maxlength=\"" +
            std::to_string(intake_sender_bytes) + "\" required></label> <button type=\"submit\">" +
            button + "</button></form>";
    // The form goes before the files and a second button after them; the form attribute ties that
    // button to the form by its id.
    body = form + body + "<p><button type=\"submit\" form=\"intake-store\">" + button +
           "</button></p>";
    return html_reply(200, page(&who, "Intake", body));
}

// The confirmation: the files that the upload showed, stored from the sender's address.
console_reply intake_store(console_app &app, const page_context &who, const form_fields &form,
                           const http_request &request) {
    const std::string date_text = field_of(form, "date");
    const std::string sender = field_of(form, "sender");
    // The names and contents in the order the form gave them (a multimap keeps that order for
    // equal keys).
    std::vector<intake_file> files;
    // Names and files are paired in the order each was posted: the first name with the first file,
    // and so on.
    const auto names = form.equal_range("name");
    const auto contents = form.equal_range("file");
    auto content = contents.first;
    bool decoded = true;
    for (auto name = names.first; name != names.second; ++name) {
        intake_file f{name->second, ""};
        // A name without its file, or a file that does not decode, stops the pairing.
        if (content == contents.second || !bytes_of_base64url(content->second, &f.content)) {
            decoded = false;
            break;
        }
        ++content;
        files.push_back(std::move(f));
    }
    const std::string mac = field_of(form, "mac");
    const std::string expected = intake_mac(who.token, date_text, files);
    // More files than names leaves content short of the end and fails too; the MAC is recomputed
    // over the decoded files and the date and compared in constant time, so a changed name, byte
    // or date, or a form from another session, is refused.
    if (!decoded || content != contents.second || files.empty() || files.size() > intake_files ||
        mac.size() != expected.size() ||
        sodium_memcmp(mac.data(), expected.data(), mac.size()) != 0) {
        return html_reply(400, page(&who, "Intake",
                                    "<p class=\"message\" role=\"alert\">These are not the files "
                                    "that this session opened: upload them again.</p>" +
                                        intake_upload_form(who)));
    }
    // The sender is checked only after the MAC, and nothing is stored when it fails.
    if (sender.size() > intake_sender_bytes || !is_plausible_business_address(sender)) {
        return html_reply(400, page(&who, "Intake",
                                    "<p class=\"message\" role=\"alert\">The sender's address \"" +
                                        html_text(sender) +
                                        "\" is not one a business can be reached at; nothing "
                                        "was stored.</p>"));
    }
    // A console without a registrations store refuses here, after every other check.
    if (app.registrations == nullptr) {
        return plain(503, "This console does not store offline request files.\n");
    }
    utc_date date{};
    // The date was covered by the MAC; a text that does not parse means each file's own date.
    const bool dated = !date_text.empty() && parse_utc_date(date_text.c_str(), true, &date);
    int stored = 0;
    int replays = 0;
    int refused = 0;
    bool failed = false;
    std::string body = "<table><thead><tr><th>File</th><th>Outcome</th></tr></thead><tbody>";
    // The lock is held across all the files, so imports taking this lock run one at a time.
    const std::lock_guard<std::mutex> hold(app.registrations_lock);
    for (const intake_file &f : files) {
        const offline_import_outcome o =
            import_offline_file(f.name.c_str(), f.content, dated ? &date : nullptr, sender,
                                app.registrations, app.now());
        std::string outcome;
        switch (o.kind) {
        case offline_import_outcome::stored:
        case offline_import_outcome::replay:
            (o.kind == offline_import_outcome::stored ? stored : replays) += 1;
            if (app.offline_stored) {
                app.offline_stored(o.verdict);
            }
            outcome = o.kind == offline_import_outcome::stored
                          ? "stored as registration " + registration_link(o.row.id)
                          : "a replay of registration " + registration_link(o.row.replay_of);
            outcome += ", verdict " + html_text(verdict_name(o.verdict));
            break;
        case offline_import_outcome::refused:
        case offline_import_outcome::checked:
            ++refused;
            outcome = "refused: " + html_text(o.why);
            break;
        case offline_import_outcome::store_failed:
        case offline_import_outcome::store_unknown:
            failed = true;
            outcome = "not stored: the store failed (" + html_text(o.why) + ")";
            break;
        }
        body += "<tr><td>" + html_text(f.name) + "</td><td>" + outcome + "</td></tr>";
        // After a store failure the remaining files are not tried, and the table ends at the
        // failing one.
        if (failed) {
            break;
        }
    }
    body += "</tbody></table>";
    const std::string counts =
        std::to_string(stored) + " stored, " + count_of(replays, "replay", "replays") + ", " +
        std::to_string(refused) + " refused" + (failed ? ", the store failed" : "");
    std::string error;
    // The counts are recorded as an intake event even when the store failed during the import; if
    // recording fails, the reply is the store failure page rather than the table.
    if (!console_record_event(
            app.store,
            {time_text(app.now()), "intake", who.session.account, request.client_address, counts},
            &error)) {
        return store_failure(error);
    }
    body = "<p>" + counts + ".</p>" + body + "<p><a href=\"/intake\">Open more files</a></p>";
    // A store failure during the import gives 503 with the table of what was done.
    return html_reply(failed ? 503 : 200, page(&who, "Intake", body));
}

// The context of a request's session, or false.
bool signed_in(console_app &app, const http_request &request, page_context *who,
               std::string *error) {
    // No cookie gives false with *error cleared; console_route treats false with an empty error as
    // not signed in and with a non-empty one as a store failure.
    who->token = session_token_of(request);
    if (who->token.empty()) {
        error->clear();
        return false;
    }
    if (!console_find_session(app.store, who->token, app.now(), app.lifetimes, &who->session,
                              error)) {
        return false;
    }
    // The CSRF token is derived from the session token on each request, so nothing more is kept
    // per session.
    who->csrf = console_csrf_token(who->token);
    return true;
}

// Who may ask for a page, and what it is handed: open pages nothing; the others the session,
// and the query's fields (GET) or the form's (POST, after its origin and CSRF token are
// checked). The upload brings its token as one of its parts and checks it itself.
enum page_access { page_open, page_signed_in, page_upload };

// What a page is handed.
struct page_call {
    // References into console_route's locals, valid only for the call.
    const http_request &request;
    const page_context &who;
    const form_fields &fields; // cppcheck-suppress unusedStructMember ; read by the pages
};

// One entry of the route table; answer is a plain function pointer, so the entries are functions
// or lambdas without captures.
struct console_page {
    const char *method;
    const char *path;
    page_access access;
    console_reply (*answer)(console_app &app, const page_call &call);
};

// Not data, so no no-store: browsers may keep the stylesheet.
console_reply stylesheet_reply(console_app &, const page_call &) {
    console_reply reply;
    reply.response.fields.emplace_back("content-type", "text/css; charset=utf-8");
    reply.response.body = stylesheet;
    add_security_fields(&reply.response, false);
    return reply;
}

console_reply favicon_reply(console_app &, const page_call &) {
    console_reply reply; // none: browsers ask for it on every first visit
    reply.response.status = 204;
    add_security_fields(&reply.response, false);
    return reply;
}

// The cookie is cleared with the name, attributes and path it was set with and Max-Age=0, so the
// browser drops it; a store failure leaves both the session and the cookie in place.
console_reply logout_post(console_app &app, const page_call &call) {
    std::string error;
    if (!console_end_session(app.store, call.who.token, &error)) {
        return store_failure(error);
    }
    console_reply reply = redirect("/login");
    reply.response.fields.emplace_back(
        "set-cookie",
        std::string(session_cookie) + "=; Secure; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
    return reply;
}

// A login answered here, the throttle's wait on the calling thread (app.wait); the console's
// listener answers logins off its page workers instead (console_logins).
console_reply login_post(console_app &app, const http_request &request) {
    console_login_form form;
    console_reply refusal;
    // The refusal is the reply itself: a foreign form, a body that is too large, or a name that
    // cannot be an account.
    if (!console_read_login(app, request, &form, &refusal)) {
        return refusal;
    }
    int delay_ms = 0;
    console_reply reply = console_answer_login(app, form, &delay_ms);
    // Without app.wait the delay is dropped and the reply goes out at once.
    if (delay_ms > 0 && app.wait) {
        app.wait(delay_ms);
    }
    return reply;
}

// cppcheck-suppress constParameter ; every page of the table takes the same arguments
console_reply intake_upload(console_app &app, const page_call &call) {
    // The body must be parsed before its csrf part can be read; the origin is checked even when
    // parsing failed, the token only when it succeeded.
    const std::string *type = call.request.field("content-type");
    std::vector<multipart_part> parts;
    std::string why;
    const bool parsed = parse_multipart_form(type != nullptr ? *type : "", call.request.body,
                                             intake_limits(), &parts, &why);
    form_fields token;
    for (const multipart_part &p : parts) {
        if (!p.filename.has_value() && p.name == "csrf") {
            token.emplace(p.name, p.content);
        }
    }
    // A foreign form is refused 403 before any parse error is shown; a console form that does not
    // parse gets 400 with the upload form again.
    if (!same_origin(app, call.request) || (parsed && !csrf_matches(call.who, token))) {
        return plain(403, "This form is only taken from the console's own pages.\n");
    }
    if (!parsed) {
        return html_reply(400, page(&call.who, "Intake",
                                    "<p class=\"message\" role=\"alert\">" + html_text(why) +
                                        "</p>" + intake_upload_form(call.who)));
    }
    return intake_open(call.who, parts);
}

// The client's address comes from the request, since page_context has none.
console_visitor visitor_of(const page_context &who, const http_request &request) {
    return {who.session, who.csrf, request.client_address};
}

// The request queue's and the keys' pages (console_requests.h): every one of them is there.
console_reply request_get(console_app &app, const page_call &call) {
    return *console_requests_get(app, visitor_of(call.who, call.request), call.request.path,
                                 call.fields);
}
console_reply request_post(console_app &app, const page_call &call) {
    return *console_requests_post(app, visitor_of(call.who, call.request), call.request.path,
                                  call.fields);
}

// The console's pages: the one table that console_route answers from and that its listener
// registers.
constexpr console_page console_pages[] = {
    {"GET", "/style.css", page_open, stylesheet_reply},
    {"GET", "/favicon.ico", page_open, favicon_reply},
    {"GET", "/login", page_open,
     [](console_app &, const page_call &) { return html_reply(200, login_page("")); }},
    {"POST", "/login", page_open,
     [](console_app &app, const page_call &call) { return login_post(app, call.request); }},
    {"POST", "/logout", page_signed_in, logout_post},
    {"GET", "/", page_signed_in,
     [](console_app &app, const page_call &call) {
         return overview_page(app, call.who, call.fields);
     }},
    {"GET", "/registrations", page_signed_in,
     [](console_app &app, const page_call &call) {
         return registrations_page(app, call.who, call.fields);
     }},
    {"GET", "/registration", page_signed_in,
     [](console_app &app, const page_call &call) {
         return registration_page(app, call.who, call.fields);
     }},
    {"GET", "/machine", page_signed_in,
     [](console_app &app, const page_call &call) {
         return machine_page(app, call.who, call.fields);
     }},
    {"GET", "/export.csv", page_signed_in,
     [](console_app &app, const page_call &call) {
         return export_csv(app, call.who, call.fields, call.request);
     }},
    {"GET", "/machines", page_signed_in,
     [](console_app &app, const page_call &call) {
         return machines_page(app, call.who, call.fields);
     }},
    {"GET", "/events", page_signed_in,
     [](console_app &app, const page_call &call) { return events_page(app, call.who); }},
    {"GET", "/erase", page_signed_in,
     [](console_app &app, const page_call &call) {
         return erase_form(app, call.who, call.fields);
     }},
    {"POST", "/erase", page_signed_in,
     [](console_app &app, const page_call &call) {
         return erase_post(app, call.who, call.fields, call.request);
     }},
    {"GET", "/intake", page_signed_in,
     [](console_app &, const page_call &call) { return intake_page(call.who); }},
    {"POST", "/intake", page_upload, intake_upload},
    {"POST", "/intake/store", page_signed_in,
     [](console_app &app, const page_call &call) {
         return intake_store(app, call.who, call.fields, call.request);
     }},
    {"GET", "/requests", page_signed_in, request_get},
    {"GET", "/request", page_signed_in, request_get},
    {"GET", "/key", page_signed_in, request_get},
    {"POST", "/request/claim", page_signed_in, request_post},
    {"POST", "/request/release", page_signed_in, request_post},
    {"POST", "/request/state", page_signed_in, request_post},
    {"POST", "/request/note", page_signed_in, request_post},
    {"POST", "/request/key", page_signed_in, request_post},
    {"POST", "/machine/reissue", page_signed_in, request_post},
};

// A linear search of the table on the exact method and path; the query lives apart in
// request.query, so /machines?page=2 finds /machines.
const console_page *find_console_page(std::string_view method, std::string_view path) {
    const console_page *end = std::end(console_pages);
    const console_page *found =
        std::find_if(std::begin(console_pages), end,
                     [&](const console_page &p) { return p.method == method && p.path == path; });
    return found != end ? found : nullptr;
}

} // namespace

// The console_ functions below hand this file's helpers to the other page files unchanged.
std::string console_field(const console_form &fields, const std::string &name) {
    return field_of(fields, name);
}

std::string console_page_html(const console_visitor &who, const std::string &title,
                              const std::string &body) {
    // The token stays empty: page reads only the session and the CSRF token.
    page_context context;
    context.session = who.session;
    context.csrf = who.csrf;
    return page(&context, title, body);
}

console_reply console_html_reply(unsigned status, std::string html) {
    return html_reply(status, std::move(html));
}

console_reply console_typed_reply(unsigned status, const char *content_type, std::string body) {
    return typed_reply(status, content_type, std::move(body));
}

console_reply console_redirect(const std::string &to) {
    return redirect(to);
}

console_reply console_store_failure(const std::string &error) {
    return store_failure(error);
}

// A refusal is plain text with a trailing newline, status 403.
console_reply console_refused(const std::string &why) {
    return plain(403, why + "\n");
}

std::string console_url_encode(std::string_view value) {
    return url_encode(value);
}

std::string console_time_text(time_t when) {
    return time_text(when);
}

std::string console_digest_link(const std::string &digest) {
    return digest_link(digest);
}

std::string console_registration_link(int64_t id) {
    return registration_link(id);
}

std::string console_registration_rows(const std::vector<console_registration> &rows) {
    return registration_rows(rows);
}

size_t console_body_limit() {
    // The larger of the two intake bodies, the upload and its confirmation, so that a body limit
    // of this size admits either.
    return std::max(multipart_body_bound(intake_limits()), confirmation_body_bound());
}

std::string console_csrf_token(std::string_view session_token) {
    // Derived from the session token alone: the same on every page of one session, so any page's
    // form carries a token the next request can check.
    return console_sha256_hex("kv-console-csrf:" + std::string(session_token));
}

bool console_read_login(const console_app &app, const http_request &request,
                        console_login_form *form, console_reply *refusal) {
    // The origin is checked before size and fields, so a foreign form gets 403 whatever its body.
    if (!same_origin(app, request)) {
        *refusal = plain(403, "This form is only taken from the console's own pages.\n");
        return false;
    }
    if (request.body.size() > console_login_body_bytes) {
        *refusal = plain(413, "A login form is never that large.\n");
        return false;
    }
    const form_fields fields = parse_fields(request.body);
    form->name = field_of(fields, "name");
    form->password = field_of(fields, "password");
    form->client_address = request.client_address;
    // A name that cannot be an account name gets the same words as a wrong password, with status
    // 200 like console_answer_login's refusal.
    if (!is_console_account_name(form->name)) {
        *refusal = html_reply(200, login_page("The name or the password is wrong."));
        return false;
    }
    return true;
}

console_reply console_answer_login(console_app &app, const console_login_form &form,
                                   int *delay_ms) {
    std::string error;
    const console_login login =
        console_check_login(app.store, form.name, form.password, form.client_address, app.now(),
                            app.login_policy, &error);
    *delay_ms = login.outcome == console_login_failed ? 0 : login.delay_ms;
    switch (login.outcome) {
    case console_login_accepted: {
        std::string ignored; // a sweep that fails now is done at the next one
        console_sweep_sessions(app.store, app.now(), app.lifetimes, &ignored);
        const std::string token =
            console_start_session(app.store, login.account_id, app.now(), &error);
        // An empty token means the session could not be started.
        if (token.empty()) {
            return store_failure(error);
        }
        console_reply reply = redirect("/");
        // The cookie holds the token in hex, which session_token_of reads back only as 64 hex
        // digits making 32 bytes; Secure keeps it to HTTPS, HttpOnly away from scripts,
        // SameSite=Strict off requests that other sites start.
        reply.response.fields.emplace_back("set-cookie", std::string(session_cookie) + "=" +
                                                             hex_of(token) +
                                                             "; Secure; HttpOnly; "
                                                             "SameSite=Strict; Path=/");
        return reply;
    }
    case console_login_refused:
        return html_reply(200, login_page("The name or the password is wrong."));
    case console_login_throttled:
        return html_reply(429, login_page("Too many failed logins for this account from your "
                                          "network: try again in 15 minutes."));
    case console_login_failed:
        // Falls through to the store failure below, with the error console_check_login left.
        break;
    }
    return store_failure(error);
}

console_reply console_login_in_flight() {
    return html_reply(429, login_page("A login for this account from your network is being "
                                      "checked: wait for its answer."));
}

console_reply console_login_busy(int retry_seconds) {
    console_reply reply = plain(503, "Too many logins at once: try again in a moment.\n");
    reply.response.fields.emplace_back("retry-after", std::to_string(retry_seconds));
    return reply;
}

std::vector<console_page_key> console_page_keys() {
    // One key per table entry, in table order.
    std::vector<console_page_key> keys(std::size(console_pages));
    std::transform(std::begin(console_pages), std::end(console_pages), keys.begin(),
                   [](const console_page &p) {
                       return console_page_key{p.method, p.path};
                   });
    return keys;
}

console_reply console_unrouted(const http_request &request,
                               const std::vector<console_page_key> &served) {
    std::string allowed;
    // Gathers every method the table serves for this path; e.g. GET /logout gives 405 with Allow:
    // POST, and a path of no entry gives 404.
    for (const console_page_key &key : served) {
        if (request.path == key.path) {
            allowed += (allowed.empty() ? "" : ", ") + std::string(key.method);
        }
    }
    if (allowed.empty()) {
        return plain(404, "Not found.\n");
    }
    console_reply reply = plain(405, "Method not allowed.\n");
    reply.response.fields.emplace_back("allow", allowed);
    return reply;
}

console_reply console_route(console_app &app, const http_request &request) {
    const console_page *p = find_console_page(request.method, request.path);
    const form_fields none;
    page_context who;
    // Open pages are answered before any session lookup, with an empty context and no fields.
    if (p != nullptr && p->access == page_open) {
        return p->answer(app, {request, who, none});
    }
    // Without a session nothing is told, not even which paths exist.
    std::string error;
    const bool post = request.method == "POST";
    if (!signed_in(app, request, &who, &error)) {
        if (!error.empty()) {
            return store_failure(error);
        }
        // A GET without a session is sent to the login page; a POST gets a plain 403.
        return post ? plain(403, "Log in first.\n") : redirect("/login");
    }
    // For a signed-in visitor, a known path with another method gets 405 with Allow, an unknown
    // path 404.
    if (p == nullptr) {
        return console_unrouted(request, console_page_keys());
    }
    // Every form but logging out changes something: a viewer only looks.
    if (console_reply refusal;
        post && std::string_view(p->path) != "/logout" &&
        !console_role_allows(app, visitor_of(who, request), console_role_staff, &refusal)) {
        return refusal;
    }
    // The upload is handed no fields; it reads its own multipart body and checks origin and token
    // itself.
    if (p->access == page_upload) {
        return p->answer(app, {request, who, none});
    }
    // GET pages read the query and POST forms the body, both through parse_fields.
    const form_fields fields = parse_fields(post ? request.body : request.query);
    // Both checks must pass: an Origin of the console (or null with Sec-Fetch-Site same-origin)
    // and the session's CSRF token in the form.
    if (post && (!same_origin(app, request) || !csrf_matches(who, fields))) {
        return plain(403, "This form is only taken from the console's own pages.\n");
    }
    return p->answer(app, {request, who, fields});
}
