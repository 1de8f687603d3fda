// The console's routes driven directly with requests, over real stores (SQLite and
// PostgreSQL) filled through the service's own judging: sessions, the CSRF token and Origin
// rules, the security headers, every page with what a client sent shown as text, the
// filters' pages, the machine view, the streamed CSV export and erasure. Also the output forms
// alone: HTML escaping, CSV fields and the day chart.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "console_fixture.h"
#include "console_html.h"
#include "console_pages.h"
#include "console_records.h"

namespace {

using console_fixture::digest_of;
using console_fixture::machine;
using console_fixture::store_under_test;

// Rows are added at offsets from day0, and the session clock starts an hour after it, so every row
// is in the past when pages read it.
constexpr time_t day0 = 1797408000; // 2026-12-16T08:00:00Z
constexpr const char *host = "127.0.0.1:9443";
// log_in sends this form-encoded, with + for each space.
constexpr const char *password = "correct horse battery";

// Returns a pointer to the value of the first field whose name matches exactly, or null when none
// does. Names are compared as given, so callers use lower case. The pointer stays valid only while
// the response lives.
const std::string *field_of(const http_response &r, const std::string &name) {
    for (const auto &[n, v] : r.fields) {
        if (n == name) {
            return &v;
        }
    }
    return nullptr;
}

// RFC 4180 records of a CSV text (CRLF line ends, quoted fields with doubled quotes).
std::vector<std::vector<std::string>> parse_csv(const std::string &text) {
    std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                rows.back().back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                rows.back().back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().emplace_back();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            rows.emplace_back(1);
            ++i;
        } else {
            rows.back().back() += c;
        }
    }
    // The final CRLF leaves an empty row behind, so the text is expected to end with CRLF, as the
    // export does; a text without one would lose its last row here.
    rows.pop_back(); // after the last line end
    return rows;
}

class ConsolePages : public console_fixture::store_test {
  protected:
    // Rebuilds a session's CSRF token from its cookie value without loading a page, so a
    // confirmation can be sent under any session.
    static std::string console_csrf_token_of(const std::string &cookie) {
        return console_csrf_token(hex_decoded(cookie));
    }
    // Two hex digits make one byte, for example "ff" becomes byte 255; a lone final digit is
    // ignored.
    static std::string hex_decoded(const std::string &hex) {
        std::string out;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        return out;
    }
    // When the base skips the test, nothing else is set up. Otherwise the store is opened, the
    // clock and wait hooks point into this fixture, and anna is added with the shared password at
    // day0.
    void SetUp() override {
        make_store("console_pages");
        if (IsSkipped()) {
            return;
        }
        std::string error;
        app.store = open_console_store(db->target().c_str(), 2, &error);
        ASSERT_NE(app.store, nullptr) << error;
        // The routes read time through this, so a test moves time by changing clock.
        app.now = [this] { return clock; };
        // Waits are recorded instead of slept, which keeps throttle tests fast and lets them see
        // the delay that was asked for.
        app.wait = [this](int ms) { waits.push_back(ms); };
        app.origins = {std::string("https://") + host};
        ASSERT_EQ(console_add_account(app.store, "anna", password, day0, &error),
                  console_account_done);
    }
    void TearDown() override {
        close_console_store(app.store);
    }

    // Splits target at its first '?' into path and query. The session cookie follows another
    // cookie, so the route must pick kv_session out of a list. Only POSTs carry an Origin, either
    // the caller's or the console's own; GETs carry none.
    console_reply send(const std::string &method, const std::string &target,
                       const std::string &body = "", const std::string &cookie = "",
                       const char *origin = nullptr, const char *fetch_site = nullptr) {
        http_request r;
        r.method = method;
        const size_t q = target.find('?');
        r.path = target.substr(0, q);
        r.query = q == std::string::npos ? "" : target.substr(q + 1);
        r.fields.emplace_back("host", asked_host);
        if (!cookie.empty()) {
            r.fields.emplace_back("cookie", "theme=dark; kv_session=" + cookie);
        }
        const std::string own = std::string("https://") + host;
        if (method == "POST") {
            r.fields.emplace_back("origin", origin != nullptr ? origin : own.c_str());
        }
        if (fetch_site != nullptr) {
            r.fields.emplace_back("sec-fetch-site", fetch_site);
        }
        r.body = body;
        r.client_address = "192.0.2.50";
        return console_route(app, r);
    }
    console_reply get(const std::string &target, const std::string &cookie) {
        return send("GET", target, "", cookie);
    }
    // Logs in; the cookie's value.
    std::string log_in() {
        const console_reply r =
            send("POST", "/login", std::string("name=anna&password=") + "correct+horse+battery");
        EXPECT_EQ(r.response.status, 303U) << r.response.body;
        const std::string *cookie = field_of(r.response, "set-cookie");
        if (cookie == nullptr) {
            return "";
        }
        EXPECT_NE(cookie->find("; Secure; HttpOnly; SameSite=Strict; Path=/"), std::string::npos)
            << *cookie;
        // The field value starts with kv_session=, which is 11 characters, and the 64 hex
        // characters after it are the session value.
        return cookie->substr(11, 64);
    }
    // The id of the newest row (PostgreSQL's ids have gaps).
    std::string newest_id() {
        std::vector<console_registration> rows;
        bool more = false;
        std::string error;
        // Lists one row with an empty filter and returns its id as text, or an empty string when
        // the store holds no rows.
        EXPECT_TRUE(console_list_registrations(app.store, {}, 0, 1, &rows, &more, &error));
        return rows.empty() ? "" : std::to_string(rows[0].id);
    }
    // The CSRF token that a page hands out.
    static std::string csrf_in(const std::string &html) {
        std::smatch m;
        // Matches the first hidden csrf input holding exactly 64 lower-case hex digits; a page
        // without one yields an empty string, which the callers' size checks catch.
        return std::regex_search(html, m, std::regex("name=\"csrf\" value=\"([0-9a-f]{64})\""))
                   ? m[1].str()
                   : "";
    }

    console_app app;
    time_t clock = day0 + 3600;
    std::vector<int> waits;
    // One case sets this to a foreign host to show that the Origin is checked against app.origins,
    // then restores it.
    std::string asked_host = host; // the Host field of each request
};

// Without a cookie, every path, known or not, ends in a 303 to /login and nothing streams. With a
// session, the security headers are on every reply, and only the stylesheet lacks cache-control.
TEST_P(ConsolePages, WithoutSessionEveryPageSendsToLoginAndEveryReplyHasTheHeaders) {
    for (const char *target :
         {"/", "/registrations?email=x", "/registration?id=1", "/machine?digest=00", "/export.csv",
          "/events", "/erase", "/dr.php", "/anything"}) {
        const console_reply r = get(target, "");
        EXPECT_EQ(r.response.status, 303U) << target;
        ASSERT_NE(field_of(r.response, "location"), nullptr) << target;
        EXPECT_EQ(*field_of(r.response, "location"), "/login");
        EXPECT_FALSE(r.stream) << target;
    }
    // A cookie of the right form that matches no session counts as no session.
    EXPECT_EQ(get("/", std::string(64, 'a')).response.status, 303U) << "an unknown session";
    // An unauthenticated POST is refused with 403 instead of being sent to the login page.
    EXPECT_EQ(send("POST", "/erase", "email=a%40b.example").response.status, 403U);

    const std::string cookie = log_in();
    for (const char *target : {"/style.css", "/login", "/", "/events", "/dr.php"}) {
        const console_reply r = get(target, cookie);
        const std::string *csp = field_of(r.response, "content-security-policy");
        ASSERT_NE(csp, nullptr) << target;
        EXPECT_EQ(*csp, "default-src 'self'; frame-ancestors 'none'");
        EXPECT_NE(field_of(r.response, "x-content-type-options"), nullptr);
        EXPECT_NE(field_of(r.response, "referrer-policy"), nullptr);
        EXPECT_EQ(field_of(r.response, "cache-control") != nullptr,
                  std::string(target) != "/style.css")
            << target;
    }
    // Without a session /dr.php redirected like any other path; with one it is a 404, so the
    // session check comes before the path lookup.
    EXPECT_EQ(get("/dr.php", cookie).response.status, 404U) << "the console never takes it";
}

TEST_P(ConsolePages, LoginLogoutAndTheRulesForStateChangingRequests) {
    // A wrong password renders the login form again with status 200 and sets no cookie.
    const console_reply wrong = send("POST", "/login", "name=anna&password=nope");
    EXPECT_EQ(wrong.response.status, 200U);
    EXPECT_EQ(field_of(wrong.response, "set-cookie"), nullptr);
    EXPECT_NE(wrong.response.body.find("wrong"), std::string::npos);
    // The Origin rule covers the login form too, before any session exists.
    EXPECT_EQ(send("POST", "/login", "name=anna&password=correct+horse+battery", "",
                   "https://evil.example")
                  .response.status,
              403U)
        << "a login from another origin";

    // Two sessions of the same account, each with its own token.
    const std::string cookie = log_in();
    const std::string other = log_in();
    const console_reply overview = get("/", cookie);
    ASSERT_EQ(overview.response.status, 200U);
    const std::string token = csrf_in(overview.response.body);
    ASSERT_EQ(token.size(), 64U);
    const std::string other_token = csrf_in(get("/", other).response.body);
    ASSERT_NE(token, other_token);

    struct refused_case {
        const char *why;
        std::string body;
        const char *origin;
        const char *fetch_site;
    };
    // Each case keeps the valid session cookie and changes one thing: no token, the other
    // session's token, a foreign or plain-HTTP origin, or an opaque origin with no Sec-Fetch-Site,
    // a cross-site one or a same-site one. Logout must refuse all of them, and the session must
    // survive, which the check after the loop confirms.
    const refused_case refused[] = {
        {"no token", "", nullptr, nullptr},
        {"another session's token", "csrf=" + other_token, nullptr, nullptr},
        {"another origin", "csrf=" + token, "https://evil.example", nullptr},
        {"the console over plain HTTP", "csrf=" + token, "http://127.0.0.1:9443", nullptr},
        {"an opaque origin alone", "csrf=" + token, "null", nullptr},
        {"an opaque origin from another site", "csrf=" + token, "null", "cross-site"},
        {"an opaque origin from a sibling site", "csrf=" + token, "null", "same-site"},
    };
    for (const refused_case &c : refused) {
        EXPECT_EQ(send("POST", "/logout", c.body, cookie, c.origin, c.fetch_site).response.status,
                  403U)
            << c.why;
    }
    // The Origin is compared with the console's configured origins, never with the Host.
    asked_host = "evil.example";
    EXPECT_EQ(
        send("POST", "/logout", "csrf=" + token, cookie, "https://evil.example").response.status,
        403U)
        << "an Origin that agrees only with the request's own Host";
    asked_host = host;
    // An opaque origin passes only together with Sec-Fetch-Site same-origin; alone, or with
    // same-site or cross-site, it was refused above.
    EXPECT_EQ(send("POST", "/login", "name=anna&password=correct+horse+battery", "", "null",
                   "same-origin")
                  .response.status,
              303U)
        << "a browser's own form under no-referrer";
    EXPECT_EQ(get("/", cookie).response.status, 200U) << "still logged in";
    const console_reply out = send("POST", "/logout", "csrf=" + token, cookie);
    EXPECT_EQ(out.response.status, 303U);
    ASSERT_NE(field_of(out.response, "set-cookie"), nullptr);
    // Max-Age=0 tells the browser to drop the cookie. The next GET with the old value redirects,
    // so the session also ended on the console's side.
    EXPECT_NE(field_of(out.response, "set-cookie")->find("Max-Age=0"), std::string::npos);
    EXPECT_EQ(get("/", cookie).response.status, 303U);
    EXPECT_EQ(get("/", other).response.status, 200U) << "only that session ended";
}

TEST_P(ConsolePages, ThrottleAndSessionLifetimesThroughTheRoutes) {
    // Five wrong passwords each get status 200 with the form again.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(send("POST", "/login", "name=anna&password=guess").response.status, 200U);
    }
    // The sixth attempt gets 429 and no cookie even though the password is right.
    const console_reply locked = send("POST", "/login", "name=anna&password=correct+horse+battery");
    EXPECT_EQ(locked.response.status, 429U);
    EXPECT_EQ(field_of(locked.response, "set-cookie"), nullptr);
    // The route called app.wait with a positive delay, which the fixture recorded instead of
    // sleeping.
    ASSERT_FALSE(waits.empty()) << "the account's failures slow its logins down";
    EXPECT_GT(waits.back(), 0);

    // Fifteen minutes later the same password logs in, so the lock has run out by then.
    clock += 15 * 60;
    const std::string cookie = log_in();
    // One second short of idle_seconds the session still holds. The next step lands at least
    // idle_seconds after the previous request, whether or not that request renewed the session,
    // and the session ends.
    clock += app.lifetimes.idle_seconds - 1;
    EXPECT_EQ(get("/", cookie).response.status, 200U);
    clock += app.lifetimes.idle_seconds;
    EXPECT_EQ(get("/", cookie).response.status, 303U) << "idle too long";
}

// What the store says of a failure names its tables (and, on PostgreSQL, hosts and ports):
// the log gets it, the page does not.
TEST_P(ConsolePages, AStoreFailureGoesToTheLogAndThePageSaysOnlyThatItFailed) {
    const std::string cookie = log_in();
    // Renaming the table makes the overview's query fail on either backend while the connection
    // stays up.
    const std::string rename = "ALTER TABLE summary_state RENAME TO summary_elsewhere";
    if (std::string(GetParam()) == "postgres") {
        // pg::exec returns an empty string on success.
        ASSERT_EQ(pg::exec(db->target(), rename), "");
    } else {
        sqlite3 *handle = nullptr;
        ASSERT_EQ(sqlite3_open(db->target().c_str(), &handle), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(handle, rename.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(handle);
    }
    testing::internal::CaptureStderr();
    const console_reply r = get("/", cookie);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.response.status, 503U);
    // The page carries only this fixed text; the table name appears in the log alone.
    EXPECT_EQ(r.response.body, "The store cannot answer now.\n");
    EXPECT_NE(log.find(" console: store failed: "), std::string::npos) << log;
    EXPECT_NE(log.find("summary_state"), std::string::npos) << log;
}

TEST_P(ConsolePages, WhatAClientSentIsShownAsTextOnEveryPage) {
    // Each hardware field carries markup or a script URL. The owner name mixes a right-to-left
    // override, a zero-width space and a bold tag.
    machine m{digest_of('a')};
    m.product_name = "<script>alert(1)</script>";
    m.board_serial = "\"><img src=x onerror=alert(2)>";
    m.firmware_serial = "javascript:alert(3)";
    db->add(m, "ops@keller-werkzeuge.de", day0, "192.0.2.10", u"\u202Eevil\u200B <b>bold</b>");
    const std::string cookie = log_in();
    const std::string digest = digest_of('a');
    // The detail page of the row just added.
    const std::string one = "/registration?id=" + newest_id();
    for (const std::string &target :
         {std::string("/"), std::string("/registrations"), one, "/machine?digest=" + digest,
          std::string("/registrations?email=%3Cscript%3E")}) {
        const console_reply r = get(target, cookie);
        ASSERT_EQ(r.response.status, 200U) << target;
        const std::string &html = r.response.body;
        EXPECT_EQ(html.find("<script"), std::string::npos) << target;
        EXPECT_EQ(html.find("<img"), std::string::npos) << target;
        EXPECT_EQ(html.find("<b>"), std::string::npos) << target;
        // The raw override character must not appear on any page; the detail page shows it as an
        // escape.
        EXPECT_EQ(html.find("\u202E"), std::string::npos) << target;
        EXPECT_EQ(html.find("style="), std::string::npos) << target << ": inline style";
    }
    const std::string detail = get(one, cookie).response.body;
    EXPECT_NE(detail.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(detail.find("&quot;&gt;&lt;img src=x onerror=alert(2)&gt;"), std::string::npos);
    // A field that looks like a URL is printed as a plain table cell, with no href.
    EXPECT_NE(detail.find("<td>javascript:alert(3)</td>"), std::string::npos)
        << "text, never a link";
    EXPECT_NE(detail.find("<span class=\"escaped\">\\u202e</span>evil"), std::string::npos);
    EXPECT_NE(detail.find("<th>Board serial number</th>"), std::string::npos);
}

TEST_P(ConsolePages, FiltersStayInTheLinksAndPagesFollowOneAnother) {
    // Five rows of one digest with addresses u0 to u4, one second apart; a row of another digest
    // and address follows, which the filter excludes.
    for (int i = 0; i < 5; ++i) {
        db->add(machine{digest_of('b')}, "u" + std::to_string(i) + "@keller-werkzeuge.de",
                day0 + i);
    }
    db->add(machine{digest_of('c')}, "x@brandt.example", day0 + 9);
    // With two rows a page, the five matches come on three pages: two, two and one.
    app.page_rows = 2;
    const std::string cookie = log_in();
    // The digest filter is given in upper case; the export link below carries it in lower case.
    std::string target = "/registrations?email=keller&digest=BBB";
    std::vector<std::string> seen;
    // Follows each page's rel=next link, turning &amp; back into &. The limit of ten pages ends
    // the loop even if a link pointed back.
    for (int pages = 0; pages < 10 && !target.empty(); ++pages) {
        const console_reply r = get(target, cookie);
        ASSERT_EQ(r.response.status, 200U);
        const std::string &html = r.response.body;
        const std::regex address("<td>(u[0-9])@keller-werkzeuge.de</td>");
        for (std::sregex_iterator it(html.begin(), html.end(), address);
             it != std::sregex_iterator(); ++it) {
            seen.push_back((*it)[1].str());
        }
        EXPECT_NE(html.find("value=\"keller\""), std::string::npos) << "the filter is kept";
        EXPECT_NE(html.find("href=\"/export.csv?email=keller&amp;digest=bbb\""), std::string::npos);
        std::smatch next;
        target = std::regex_search(html, next, std::regex("rel=\"next\" href=\"([^\"]*)\""))
                     ? std::regex_replace(next[1].str(), std::regex("&amp;"), "&")
                     : "";
    }
    // Newest first, and each row exactly once, so the pages neither overlap nor skip.
    EXPECT_EQ(seen, (std::vector<std::string>{"u4", "u3", "u2", "u1", "u0"}));
    // A filter that cannot be read says so and lists nothing, rather than every row.
    for (const char *query : {"digest=xyz", "from=yesterday", "to=2026-13-01", "verdict=7",
                              "waiting=maybe", "email=keller&from=12/17/2026"}) {
        const console_reply bad = get(std::string("/registrations?") + query, cookie);
        EXPECT_EQ(bad.response.status, 400U) << query;
        EXPECT_NE(bad.response.body.find("class=\"message\""), std::string::npos) << query;
        EXPECT_EQ(bad.response.body.find("<tbody>"), std::string::npos) << query;
    }
}

TEST_P(ConsolePages, LongPeriodsFoldTheirDaysByWeekOrMonthAndTopDomainsLink) {
    constexpr time_t day = 86400;
    // The rows fall on day0 and one minute later under two digests, then one on each of the three
    // days before, and two far back at 40 and 200 days.
    db->add(machine{digest_of('a')}, "ops@keller-werkzeuge.de", day0);
    db->add(machine{digest_of('b')}, "it@keller-werkzeuge.de", day0 + 60); // a Wednesday
    db->add(machine{digest_of('a')}, "ops@keller-werkzeuge.de", day0 - day);
    db->add(machine{digest_of('a')}, "ops@keller-werkzeuge.de", day0 - 2 * day); // Monday
    db->add(machine{digest_of('a')}, "ops@keller-werkzeuge.de", day0 - 3 * day); // Sunday
    db->add(machine{digest_of('c')}, "x@brandt.example", day0 - 40 * day);
    db->add(machine{digest_of('c')}, "x@brandt.example", day0 - 200 * day);
    const std::string cookie = log_in();
    // Cuts the page down to the days table and turns each of its rows into "label digests
    // registrations".
    const auto rows_of = [&](const std::string &target) {
        const std::string html = get(target, cookie).response.body;
        const size_t table = html.find("<table class=\"days\">");
        EXPECT_NE(table, std::string::npos) << target;
        const std::string days = html.substr(table, html.find("</table>", table) - table);
        const std::regex row("<tr><td class=\"when\">([^<]*)</td><td class=\"num\">([0-9]+)</td>"
                             "<td class=\"num\">([0-9]+)</td></tr>");
        std::vector<std::string> rows;
        for (std::sregex_iterator it(days.begin(), days.end(), row); it != std::sregex_iterator();
             ++it) {
            rows.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str());
        }
        return std::make_pair(rows, days);
    };
    // Label, distinct digests (of the busiest day, once folded), registrations; newest first.
    const auto [by_day, day_html] = rows_of("/?days=30");
    EXPECT_EQ(by_day, (std::vector<std::string>{"2026-12-16 2 2", "2026-12-15 1 1",
                                                "2026-12-14 1 1", "2026-12-13 1 1"}));
    // With 90 days the rows fold into weeks starting on Monday. Day0, the day before and the
    // Monday make 4 rows, whose busiest day has 2 digests. The Sunday goes to the week before, the
    // 40-day row gets its own week, and the 200-day row falls outside.
    const auto [by_week, week_html] = rows_of("/?days=90");
    EXPECT_NE(week_html.find("<th>Week</th><th>Distinct digests (busiest day)</th>"),
              std::string::npos);
    EXPECT_EQ(by_week, (std::vector<std::string>{"week of 2026-12-14 2 4", "week of 2026-12-07 1 1",
                                                 "week of 2026-11-02 1 1"}));
    // With 365 days the rows fold into months. Day0's month holds the five recent rows, the 40-day
    // row falls in an earlier month, and the 200-day row in its own month.
    const auto [by_month, month_html] = rows_of("/?days=365");
    EXPECT_EQ(by_month, (std::vector<std::string>{"2026-12 2 5", "2026-11 1 1", "2026-05 1 1"}));

    const std::string overview = get("/?days=30", cookie).response.body;
    // The top domain links to the registrations filtered by that domain, verdict 1 and the
    // period's first day. That day is 29 days before day0, since day0 counts as the 30th.
    EXPECT_NE(overview.find("<a href=\"/registrations?email=@keller-werkzeuge.de&amp;verdict=1&amp;"
                            "from=2026-11-17\">keller-werkzeuge.de</a>"),
              std::string::npos)
        << overview;
}

TEST_P(ConsolePages, AWaitingRowFoldsIntoItsRunsRegistrationAndCanBeListedAlone) {
    // Runs of the program: each stores a waiting row, then (minutes later) its registration.
    db->add(machine{digest_of('a')}, "WaitForEmail", day0);
    db->add(machine{digest_of('a')}, "ops@keller-werkzeuge.de", day0 + 240); // folds the one above
    db->add(machine{digest_of('b')}, "WaitForEmail", day0 + 300);            // abandoned run
    db->add(machine{digest_of('c')}, "WaitForEmail", day0 + 400);
    db->add(machine{digest_of('c')}, "it@brandt.example", day0 + 400 + 2 * 3600); // too late
    db->add(machine{digest_of('d')}, "WaitForEmail", day0 + 500);
    db->add(machine{digest_of('e')}, "x@other.example", day0 + 600); // another machine
    db->add(machine{digest_of('d')}, "WaitForEmail", day0 + 700);    // the run's second try
    db->add(machine{digest_of('d')}, "y@brandt.example", day0 + 800);
    const std::string cookie = log_in();
    // For each listed row in page order, records whether its verdict cell says it is waiting for
    // an address.
    const auto ids_in = [&](const std::string &target) {
        const std::string html = get(target, cookie).response.body;
        const std::regex id("<tr><td class=\"num\"><a href=\"/registration\\?id=([0-9]+)\">");
        std::vector<std::string> verdicts;
        for (std::sregex_iterator it(html.begin(), html.end(), id); it != std::sregex_iterator();
             ++it) {
            const size_t at = static_cast<size_t>(it->position());
            verdicts.push_back(html.find("<td>waiting for an address", at) < html.find("</tr>", at)
                                   ? "waiting"
                                   : "other");
        }
        return std::make_pair(verdicts, html);
    };
    const auto [folded, html] = ids_in("/registrations");
    // Newest first: c's late registration, d's registration and e, then c's and b's unfolded
    // waiting rows, then a's registration. The waiting rows of a and d are folded away.
    EXPECT_EQ(folded,
              (std::vector<std::string>{"other", "other", "other", "waiting", "waiting", "other"}))
        << "the folded waiting rows of digests a and d are not listed on their own";
    // Each folded registration carries a note that links its waiting rows, separated by commas.
    const std::regex note("after waiting for an address: (<a [^<]*</a>(, )?)+");
    std::vector<std::string> notes;
    for (std::sregex_iterator it(html.begin(), html.end(), note); it != std::sregex_iterator();
         ++it) {
        notes.push_back(it->str());
    }
    ASSERT_EQ(notes.size(), 2U) << html;
    // d's registration is newer than a's, so its note comes first, and it holds two links.
    EXPECT_NE(notes[0].find(", "), std::string::npos) << "both waiting rows of d's run";
    const auto [alone, unused] = ids_in("/registrations?waiting=folded");
    // waiting=folded lists just the three folded rows: a's one and d's two.
    EXPECT_EQ(alone, (std::vector<std::string>{"waiting", "waiting", "waiting"}));
    const auto [all_waiting, unused2] = ids_in("/registrations?verdict=-3");
    // Filtering by the waiting verdict brings back all five waiting rows, folded or not.
    EXPECT_EQ(all_waiting.size(), 5U) << "asking for the verdict shows every waiting row";
    EXPECT_NE(get("/registrations?waiting=folded", cookie)
                  .response.body.find("value=\"folded\" selected"),
              std::string::npos);
}

TEST_P(ConsolePages, MachinesPageGroupsDigestsAsTheMachineViewJoinsThem) {
    // One machine under three digests: after shares before's serials, and third shares only
    // after's UUID. lone and placeholder_too share placeholder values, which must not join them.
    machine before{digest_of('1')};
    machine after = before;
    after.digest = digest_of('2');
    after.memory = "34359738368";
    after.uuid = "5C4C4544-0042-3510-8052-B4C04F4A4E31"; // joined by the serials
    machine third = after;
    third.digest = digest_of('3');
    third.board_serial = "/OTHER/";
    third.firmware_serial = "OTHER";
    third.uuid = "5C4C4544-0042-3510-8052-B4C04F4A4E31"; // joined to "after" by the UUID alone
    machine lone{digest_of('4')};
    lone.uuid = "03000200-0400-0500-0006-000700080009"; // a placeholder: joins nothing
    lone.board_serial = "Default string";
    lone.firmware_serial = "To be filled by O.E.M.";
    machine placeholder_too = lone;
    placeholder_too.digest = digest_of('5');
    db->add(before, "ops@keller-werkzeuge.de", day0);
    db->add(after, "ops@keller-werkzeuge.de", day0 + 60);
    db->add(lone, "a@lone.example", day0 + 120, "192.0.2.77", u"Lone Owner");
    db->add(placeholder_too, "b@lone.example", day0 + 180);
    db->add(third, "it@keller-werkzeuge.de", day0 + 240, "192.0.2.99", u"Martina Keller");
    const std::string cookie = log_in();
    const auto machines_of = [&](const std::string &html) {
        // Splits each machine row into eight cells: full digest, short digest, digest count, row
        // count, first and last time, address and owner.
        const std::regex row("<tr><td><a class=\"digest\" href=\"/machine\\?digest=([0-9a-f]{64})\""
                             "[^>]*>([0-9a-f]+)</a></td><td class=\"num\">([0-9]+)</td>"
                             "<td class=\"num\">([0-9]+)</td><td class=\"when\">([^<]*)</td>"
                             "<td class=\"when\">([^<]*)</td><td>([^<]*)</td><td>([^<]*)</td>");
        std::vector<std::vector<std::string>> rows;
        for (std::sregex_iterator it(html.begin(), html.end(), row); it != std::sregex_iterator();
             ++it) {
            std::vector<std::string> cells;
            for (size_t i = 1; i < it->size(); ++i) {
                cells.push_back((*it)[i].str());
            }
            rows.push_back(cells);
        }
        return rows;
    };
    // A warm-up that was stopped at once reads nothing; one that runs reads the rows the page
    // then shows (the service warms its index so at its start).
    std::atomic<bool> stop{true};
    console_warm_machine_index(app.machines.get(), app.store, stop);
    stop = false;
    // This run reads the rows that /machines then groups.
    console_warm_machine_index(app.machines.get(), app.store, stop);
    const console_reply page = get("/machines", cookie);
    ASSERT_EQ(page.response.status, 200U);
    EXPECT_NE(page.response.body.find("3 machines"), std::string::npos);
    const auto rows = machines_of(page.response.body);
    // Three machines, ordered by their latest row: the joined group (last row at day0 + 240 s),
    // then placeholder_too, then lone.
    ASSERT_EQ(rows.size(), 3U) << page.response.body;
    // The group is shown under its newest digest, third's, with three digests and three rows, and
    // with the address and owner of its newest row.
    EXPECT_EQ(rows[0], (std::vector<std::string>{third.digest, third.digest.substr(0, 12), "3", "3",
                                                 "2026-12-16T08:00:00Z", "2026-12-16T08:04:00Z",
                                                 "it@keller-werkzeuge.de", "Martina Keller"}));
    EXPECT_EQ(rows[1][0], placeholder_too.digest);
    EXPECT_EQ(rows[1][2], "1") << "placeholders never join";
    EXPECT_EQ(rows[2][0], lone.digest);
    EXPECT_EQ(rows[2][7], "Lone Owner");

    // A later row joins the index without its being read again; an erasure shows at once.
    clock += 600;
    // lone gets a second row under the same digest, giving one digest and two rows, and it becomes
    // the newest machine.
    db->add(lone, "c@lone.example", day0 + 900);
    std::string error;
    int64_t erased = 0;
    // The erased address belongs to the group's newest row, which supplies the address and owner
    // that the list shows.
    ASSERT_TRUE(console_erase_email(app.store, "it@keller-werkzeuge.de",
                                    {"2026-12-16T09:00:00Z", "", "anna", "192.0.2.50", ""}, &erased,
                                    &error))
        << error;
    const auto again = machines_of(get("/machines", cookie).response.body);
    ASSERT_EQ(again.size(), 3U);
    EXPECT_EQ(again[0][0], lone.digest);
    EXPECT_EQ(again[0][3], "2");
    EXPECT_EQ(again[0][6], "c@lone.example");
    EXPECT_EQ(again[1][0], third.digest);
    EXPECT_EQ(again[1][6], "") << "the erased address is not shown";
    EXPECT_EQ(again[1][7], "");

    // With two machines a page, page 0 links to page=1, which holds the third machine and no next
    // link; a page past the end lists nothing.
    app.page_rows = 2;
    const std::string first = get("/machines", cookie).response.body;
    EXPECT_EQ(machines_of(first).size(), 2U);
    EXPECT_NE(first.find("rel=\"next\" href=\"/machines?page=1\""), std::string::npos);
    const std::string second = get("/machines?page=1", cookie).response.body;
    EXPECT_EQ(machines_of(second).size(), 1U);
    EXPECT_EQ(second.find("rel=\"next\""), std::string::npos);
    EXPECT_EQ(machines_of(get("/machines?page=1000", cookie).response.body).size(), 0U);
}

TEST_P(ConsolePages, MachinePageShowsTheDigestThatMovedAndWhatChanged) {
    machine before{digest_of('1')};
    // before's UUID is a placeholder, so before and after are joined only by their serials; after
    // also changes the memory size.
    before.uuid = "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF";
    machine after = before;
    after.digest = digest_of('2');
    after.memory = "34359738368";
    db->add(before, "ops@keller-werkzeuge.de", day0);
    db->add(after, "ops@keller-werkzeuge.de", day0 + 60);
    const std::string cookie = log_in();
    const std::string html = get("/machine?digest=" + before.digest, cookie).response.body;
    const size_t others = html.find("The same machine under another digest");
    ASSERT_NE(others, std::string::npos);
    const std::string below = html.substr(others);
    EXPECT_NE(below.find(after.digest), std::string::npos);
    // Below the heading for the other digest, the page names the fields that agree and shows what
    // differs.
    EXPECT_NE(below.find("Board serial number</span>: /7R2MLN2/CNWSC0087I00NL/"),
              std::string::npos);
    EXPECT_NE(below.find("Firmware serial number</span>: 7R2MLN2"), std::string::npos);
    EXPECT_EQ(below.find("System product UUID</span>:"), std::string::npos)
        << "a placeholder UUID never agrees";
    // Memory is shown in GiB to one decimal, with the bytes beside it: 17045651456 / 2^30 ≈ 15.87,
    // printed as 15.9, and 34359738368 / 2^30 = 32.0.
    EXPECT_NE(below.find("Total physical memory</span>: 15.9 GiB <span class=\"note\">"
                         "(17045651456 bytes)</span> &#8594; 32.0 GiB <span class=\"note\">"
                         "(34359738368 bytes)</span>"),
              std::string::npos);
    // A digest that is not hex finds no machine.
    EXPECT_EQ(get("/machine?digest=nothex", cookie).response.status, 404U);
}

TEST_P(ConsolePages, ExportStreamsTheFilteredRowsAsCsvWithFormulasDefused) {
    // Two matching rows whose addresses start with = and +; the second has an owner that begins
    // with - and holds a comma and quotes. The third row's address does not match the filter.
    db->add(machine{digest_of('d')}, "=cmd@keller-werkzeuge.de", day0);
    db->add(machine{digest_of('d')}, "+x@keller-werkzeuge.de", day0 + 1, "192.0.2.10",
            u"-owner, \"quoted\"");
    db->add(machine{digest_of('e')}, "other@brandt.example", day0 + 2);
    const std::string cookie = log_in();
    const console_reply r = get("/export.csv?email=keller", cookie);
    ASSERT_EQ(r.response.status, 200U);
    ASSERT_TRUE(r.stream);
    // An export leaves the body empty and delivers everything through the stream callback, which
    // returns true to go on.
    EXPECT_TRUE(r.response.body.empty());
    std::string csv;
    int pieces = 0;
    EXPECT_TRUE(r.stream([&](std::string_view piece) {
        csv += piece;
        ++pieces;
        return true;
    }));
    EXPECT_EQ(pieces, 3) << "the header and one piece per row";
    const auto rows = parse_csv(csv);
    ASSERT_EQ(rows.size(), 3U) << csv;
    // Each row holds the 11 listing columns, then every request field, then every marketing field.
    constexpr size_t fields_at = 11; // the listing's columns come first
    ASSERT_EQ(rows[0].size(), fields_at + request_field_count + marketing_field_count);
    EXPECT_EQ(rows[0][0], "id");
    EXPECT_EQ(rows[0][fields_at + request_field_board_serial], "Board serial number");
    for (const auto &row : rows) {
        EXPECT_EQ(row.size(), rows[0].size());
    }
    // The id column is written without a defusing quote.
    EXPECT_TRUE(std::regex_match(rows[1][0], std::regex("[0-9]+"))) << "numbers stay plain";
    // Ids fall going down, and the + row was added last, so rows[1] is the + row.
    EXPECT_LT(std::stoll(rows[2][0]), std::stoll(rows[1][0])) << "newest first";
    EXPECT_EQ(rows[1][3], "1");
    EXPECT_EQ(rows[1][9], "online");
    EXPECT_EQ(rows[1][10], "") << "no units missing from an online request";
    // The leading ' defuses the formula sign; parse_csv has already removed the surrounding
    // quotes.
    EXPECT_EQ(rows[1][6], "'+x@keller-werkzeuge.de");
    EXPECT_EQ(rows[1][fields_at + request_field_count + marketing_field_owner],
              "'-owner, \"quoted\"");
    EXPECT_EQ(rows[2][6], "'=cmd@keller-werkzeuge.de");
    EXPECT_EQ(rows[2][fields_at + request_field_firmware_serial], "7R2MLN2");

    int written = 0;
    // The callback returns true for the first piece and false for the second, so the export stops
    // after two pieces and the stream reports false.
    EXPECT_FALSE(get("/export.csv", cookie).stream([&](std::string_view) { return ++written < 2; }))
        << "a client that went away stops the export";
    EXPECT_EQ(written, 2);
    EXPECT_NE(get("/events", cookie).response.body.find("<td>export</td>"), std::string::npos);
}

TEST_P(ConsolePages, OfflineRowsShowTheirSourceOnEveryPage) {
    db->add(machine{digest_of('f')}, "online@keller-werkzeuge.de", day0);
    // The offline row is one second newer than the online one and reports 7 units missing from its
    // cut records.
    const long long offline =
        db->add_offline(machine{digest_of('f')}, "mailed@keller-werkzeuge.de", day0 + 1, 7);
    const std::string cookie = log_in();
    const std::string list = get("/registrations", cookie).response.body;
    EXPECT_NE(list.find("<td>offline</td>"), std::string::npos) << list;
    EXPECT_NE(list.find("<td>online</td>"), std::string::npos) << list;
    const std::string detail =
        get("/registration?id=" + std::to_string(offline), cookie).response.body;
    EXPECT_NE(detail.find("<th>Source</th><td>an offline request file</td>"), std::string::npos)
        << detail;
    EXPECT_NE(detail.find("<th>Units missing from its cut records</th><td>7</td>"),
              std::string::npos)
        << detail;
    EXPECT_NE(
        get("/machine?digest=" + digest_of('f'), cookie).response.body.find("<td>offline</td>"),
        std::string::npos)
        << "the machine's own rows show their source too";
    std::string csv;
    EXPECT_TRUE(get("/export.csv?email=mailed", cookie).stream([&](std::string_view piece) {
        csv += piece;
        return true;
    }));
    const auto rows = parse_csv(csv);
    ASSERT_EQ(rows.size(), 2U) << csv;
    // Column 9 holds the source and column 10 the missing units.
    EXPECT_EQ(rows[0][9], "source");
    EXPECT_EQ(rows[1][9], "offline");
    EXPECT_EQ(rows[1][10], "7");
    EXPECT_EQ(rows[1][2], "") << "an offline file has no client address";
}

TEST_P(ConsolePages, ErasureIsConfirmedThenDoneAndRecorded) {
    db->add(machine{digest_of('f')}, "ops@keller-werkzeuge.de", day0, "192.0.2.10",
            u"Martina Keller");
    const std::string cookie = log_in();
    // The upper-case query still finds the stored lower-case address, and the page echoes the
    // query as it was typed.
    const console_reply confirm = get("/erase?email=OPS%40keller-werkzeuge.de", cookie);
    ASSERT_EQ(confirm.response.status, 200U);
    EXPECT_NE(confirm.response.body.find("1 registration holds OPS@"), std::string::npos);
    const std::string token = csrf_in(confirm.response.body);
    // The token is needed for the erasure itself, just as for logout.
    EXPECT_EQ(send("POST", "/erase", "email=ops%40keller-werkzeuge.de", cookie).response.status,
              403U)
        << "without the token";
    const console_reply done =
        send("POST", "/erase", "csrf=" + token + "&email=ops%40keller-werkzeuge.de", cookie);
    ASSERT_EQ(done.response.status, 200U);
    EXPECT_NE(done.response.body.find("from 1 registration."), std::string::npos);
    // The erased row is still there as the newest row, but without its address or owner.
    const std::string detail = get("/registration?id=" + newest_id(), cookie).response.body;
    EXPECT_EQ(detail.find("keller-werkzeuge"), std::string::npos);
    EXPECT_EQ(detail.find("Martina"), std::string::npos);
    const std::string events = get("/events", cookie).response.body;
    // The erasure event records the account and the client address that send sets on every
    // request.
    EXPECT_NE(events.find("<td>erasure</td><td>anna</td><td>192.0.2.50</td>"), std::string::npos)
        << events;
    EXPECT_NE(events.find("<td>login</td>"), std::string::npos);
    EXPECT_EQ(events.find("ops@"), std::string::npos) << "the event keeps no address";
}

// The intake page: files the program wrote offline, uploaded as a browser sends them, opened
// with their labelled fields and checks, then stored with one confirmation that must carry
// back exactly what this session was shown.
TEST_P(ConsolePages, IntakeOpensFilesAndStoresExactlyTheOnesShown) {
    const machine m{digest_of('e')};
    // An online row of the same machine, so the machine page later shows both sources.
    db->add(m, "online@keller-werkzeuge.de", day0);
    const std::string good = fixture::offline_file(fixture::seal(
        console_fixture::request_of(m), fixture::marketing_record(day0, u"M. <b>Keller"), day0));
    std::string damaged = good;
    // Changes one character to a different letter, whichever letter it was.
    damaged[60] = damaged[60] == 'A' ? 'B' : 'A'; // inside the hardware digest
    std::vector<int> counted;
    // Stored intake goes through the store's writer, and offline_stored records the verdict of
    // each file stored or replayed.
    app.registrations = db->writer();
    app.offline_stored = [&](int verdict) { counted.push_back(verdict); };
    const std::string cookie = log_in();
    const std::string form = get("/intake", cookie).response.body;
    ASSERT_NE(form.find("enctype=\"multipart/form-data\""), std::string::npos) << form;
    const std::string token = csrf_in(form);
    // Builds a multipart body as a browser sends it: the csrf and date parts, then one part per
    // file, all under the boundary b0undary.
    const auto upload = [&](const std::string &csrf, const std::string &date,
                            const std::vector<std::pair<std::string, std::string>> &files,
                            const char *origin = nullptr) {
        std::string body = "--b0undary\r\nContent-Disposition: form-data; name=\"csrf\"\r\n\r\n" +
                           csrf +
                           "\r\n--b0undary\r\nContent-Disposition: form-data; "
                           "name=\"date\"\r\n\r\n" +
                           date + "\r\n";
        for (const auto &[name, content] : files) {
            body += "--b0undary\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" +
                    name + "\"\r\nContent-Type: text/plain\r\n\r\n" + content + "\r\n";
        }
        body += "--b0undary--\r\n";
        http_request r;
        r.method = "POST";
        r.path = "/intake";
        r.fields = {{"host", host},
                    {"cookie", "kv_session=" + cookie},
                    {"origin", origin != nullptr ? origin : std::string("https://") + host},
                    {"content-type", "multipart/form-data; boundary=b0undary"}};
        r.body = body;
        r.client_address = "192.0.2.50";
        return console_route(app, r);
    };
    const std::vector<std::pair<std::string, std::string>> files = {
        {"UCID_20261216.txt", good}, {"UCID_20261216 (1).txt", damaged}};
    // The upload checks both the token and the Origin.
    EXPECT_EQ(upload("", "", files).response.status, 403U) << "without the token";
    EXPECT_EQ(upload(token, "", files, "https://evil.example").response.status, 403U);

    const console_reply shown = upload(token, "", files);
    ASSERT_EQ(shown.response.status, 200U) << shown.response.body;
    const std::string &page = shown.response.body;
    // Of the two files, only the good one is offered for storing; the damaged one shows its
    // ucid-open exit code.
    for (const char *expected :
         {"<th>System product UUID</th><td>4C4C4544-0042-3510-8052-B4C04F4A4E31</td>",
          "<th>Owner name</th><td>M. &lt;b&gt;Keller</td>", "opened whole", "ucid-open exit code 6",
          "Store 1 file"}) {
        EXPECT_NE(page.find(expected), std::string::npos) << expected << "\n" << page;
    }
    // A renamed file opens with the date given, and is refused without it.
    EXPECT_NE(upload(token, "", {{"mail.txt", good}}).response.body.find("ucid-open exit code 1"),
              std::string::npos);
    EXPECT_NE(upload(token, "2026-12-16", {{"mail.txt", good}}).response.body.find("Store 1 file"),
              std::string::npos);

    std::smatch hidden;
    // For each offered file the page carries its name, its content as an encoded hidden field and
    // a 64-hex mac, in that order.
    ASSERT_TRUE(std::regex_search(
        page, hidden,
        std::regex("name=\"name\" value=\"([^\"]*)\"><input type=\"hidden\" name=\"file\" "
                   "value=\"([A-Za-z0-9_-]+)\">.*name=\"mac\" value=\"([0-9a-f]{64})\"")));
    const std::string name = hidden[1], file = hidden[2], mac = hidden[3];
    // Sends the store confirmation as a form, with the CSRF token derived from the given session,
    // so the test can answer under either session.
    const auto confirm = [&](const std::string &file_field, const std::string &mac_field,
                             const std::string &sender, const std::string &session) {
        return send("POST", "/intake/store",
                    "csrf=" + console_csrf_token_of(session) + "&date=&name=" + name +
                        "&file=" + file_field + "&mac=" + mac_field + "&sender=" + sender,
                    session);
    };
    std::string altered = file;
    // One changed character in the encoded file means bytes other than those shown, which is
    // refused with 400.
    altered[40] = altered[40] == 'A' ? 'B' : 'A';
    EXPECT_EQ(confirm(altered, mac, "it%40keller-werkzeuge.de", cookie).response.status, 400U)
        << "bytes other than the ones shown";
    const std::string other = log_in();
    // The same file and mac under another session, even with that session's own valid token, are
    // refused.
    EXPECT_EQ(confirm(file, mac, "it%40keller-werkzeuge.de", other).response.status, 400U)
        << "another session's confirmation";
    // A sender that is not an address is refused, nothing is stored, and offline_stored is not
    // called.
    const console_reply implausible = confirm(file, mac, "nobody", cookie);
    EXPECT_EQ(implausible.response.status, 400U);
    EXPECT_NE(implausible.response.body.find("nothing was stored"), std::string::npos);
    EXPECT_TRUE(counted.empty());

    const console_reply stored = confirm(file, mac, "it%40keller-werkzeuge.de", cookie);
    ASSERT_EQ(stored.response.status, 200U) << stored.response.body;
    EXPECT_NE(stored.response.body.find("1 stored, 0 replays, 0 refused"), std::string::npos)
        << stored.response.body;
    // Storing the same file again counts as a replay, yet offline_stored is called again with the
    // same verdict, which gives {1, 1}.
    const console_reply again = confirm(file, mac, "it%40keller-werkzeuge.de", cookie);
    EXPECT_NE(again.response.body.find("0 stored, 1 replay, 0 refused"), std::string::npos);
    EXPECT_EQ(counted, (std::vector<int>{1, 1}));

    const std::string machine_page = get("/machine?digest=" + m.digest, cookie).response.body;
    EXPECT_NE(machine_page.find("<td>offline</td>"), std::string::npos) << machine_page;
    EXPECT_NE(machine_page.find("<td>online</td>"), std::string::npos) << machine_page;
    const std::string events = get("/events", cookie).response.body;
    EXPECT_NE(events.find("<td>intake</td><td>anna</td><td>192.0.2.50</td><td>1 stored, 0 "
                          "replays, 0 refused</td>"),
              std::string::npos)
        << events;
    // The intake event records the counts but not the sender.
    EXPECT_EQ(events.find("it@keller"), std::string::npos) << "the event keeps no address";
}

INSTANTIATE_TEST_SUITE_P(Backends, ConsolePages, ::testing::Values("sqlite", "postgres"));

TEST(ConsoleHtml, EscapesMarkupAndShowsHiddenCharacters) {
    struct escape_case {
        const char *why;
        std::string in;
        std::string out;
    };
    const escape_case cases[] = {
        {"markup", "<a href=\"x\">'&'</a>",
         "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;"},
        {"right-to-left override", "a\u202Eb", "a<span class=\"escaped\">\\u202e</span>b"},
        {"isolate", "\u2066x\u2069",
         "<span class=\"escaped\">\\u2066</span>x<span class=\"escaped\">\\u2069</span>"},
        {"zero-width space", "a\u200Bb", "a<span class=\"escaped\">\\u200b</span>b"},
        {"line separator", "a\u2028b", "a<span class=\"escaped\">\\u2028</span>b"},
        {"byte-order mark", "\uFEFFa", "<span class=\"escaped\">\\ufeff</span>a"},
        {"C0 and C1 controls", "\t\x1b\u0085",
         "<span class=\"escaped\">\\u0009</span>"
         "<span class=\"escaped\">\\u001b</span>"
         "<span class=\"escaped\">\\u0085</span>"},
        {"a stray continuation byte", "a\x80", "a<span class=\"escaped\">\\x80</span>"},
        {"an overlong '<'", "\xC0\xBC",
         "<span class=\"escaped\">\\xC0</span>"
         "<span class=\"escaped\">\\xBC</span>"},
        {"a cut sequence at the end", "\xE2\x82",
         "<span class=\"escaped\">\\xE2</span>"
         "<span class=\"escaped\">\\x82</span>"},
        {"plain letters of any script", "Müller 東京 🙂", "Müller 東京 🙂"},
    };
    for (const escape_case &c : cases) {
        EXPECT_EQ(html_text(c.in), c.out) << c.why;
    }
}

TEST(ConsoleCsv, FieldsQuoteWhatTheyMustAndDefuseFormulas) {
    struct csv_case {
        const char *why;
        const char *in;
        bool from_client;
        const char *out;
    };
    // Client text starting with =, +, -, @, tab or carriage return gets a leading ' and is quoted.
    // A comma, quote or line feed also forces quoting, with quotes doubled. The service's own text
    // keeps a leading minus, and a sign later in the text is left alone.
    const csv_case cases[] = {
        {"plain", "ops@keller.de", true, "ops@keller.de"},
        {"empty", "", true, ""},
        {"comma", "a,b", true, "\"a,b\""},
        {"quote doubled", "say \"hi\"", true, "\"say \"\"hi\"\"\""},
        {"line feed", "a\nb", true, "\"a\nb\""},
        {"formula", "=HYPERLINK(\"x\")", true, "\"'=HYPERLINK(\"\"x\"\")\""},
        {"plus", "+1", true, "\"'+1\""},
        {"minus", "-1", true, "\"'-1\""},
        {"at", "@SUM(A1)", true, "\"'@SUM(A1)\""},
        {"tab", "\tx", true, "\"'\tx\""},
        {"carriage return", "\rx", true, "\"'\rx\""},
        {"the service's own text keeps its minus", "-1", false, "-1"},
        {"a formula sign inside is harmless", "a=b", true, "a=b"},
    };
    for (const csv_case &c : cases) {
        std::string out;
        // out starts empty, so after the append it holds this field alone.
        append_csv_field(&out, c.in, c.from_client);
        EXPECT_EQ(out, c.out) << c.why;
    }
}

// Each bar's rectangle: x, y, width, height.
std::vector<std::array<double, 4>> bars_of(const std::string &svg) {
    std::vector<std::array<double, 4>> bars;
    // Matches only rects with class bar whose x, y, width and height come in that order, and
    // returns them in document order.
    const std::regex bar("<rect class=\"bar\" x=\"([0-9.]+)\" y=\"([0-9.]+)\" width=\"([0-9.]+)\""
                         " height=\"([0-9.]+)\"");
    for (std::sregex_iterator it(svg.begin(), svg.end(), bar); it != std::sregex_iterator(); ++it) {
        bars.push_back(
            {std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])});
    }
    return bars;
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    // Each search resumes one past the last match, so overlapping matches are counted too.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

TEST(ConsoleChart, EmptyDaysOneDayAndAYear) {
    // Days without registrations: the axes, the legend and a note, no bars.
    std::vector<console_day> empty(30);
    for (size_t i = 0; i < empty.size(); ++i) {
        empty[i].date = "2026-11-" + std::to_string(10 + i % 20);
    }
    const std::string none = render_day_chart(empty);
    EXPECT_TRUE(bars_of(none).empty());
    EXPECT_NE(none.find("No registrations in this period"), std::string::npos);
    // Both axes are drawn even without bars.
    EXPECT_EQ(count_of(none, "class=\"axis\""), 2U);
    EXPECT_NE(render_day_chart({}).find("No registrations"), std::string::npos);

    // One day: its verdicts stacked in one column, heights in proportion, touching each other.
    console_day one{"2026-12-16", {6, 2, 0, 2}, 3};
    const std::string single = render_day_chart({one});
    const auto bars = bars_of(single);
    ASSERT_EQ(bars.size(), 3U) << "no rectangle for a verdict without registrations";
    EXPECT_DOUBLE_EQ(bars[0][0], bars[1][0]);
    // 6 against 2 makes the first bar three times as tall as the second.
    EXPECT_NEAR(bars[0][3], 3 * bars[1][3], 0.2);
    // The second bar's bottom edge, y plus height, meets the first bar's top, since SVG y grows
    // downward.
    EXPECT_NEAR(bars[1][1] + bars[1][3], bars[0][1], 0.2) << "stacked without a gap";
    EXPECT_NE(single.find(">2026-12-16</text>"), std::string::npos);
    // The total of 10 is the top of the scale.
    EXPECT_NE(single.find(">10</text>"), std::string::npos) << "the scale's top";
    EXPECT_EQ(single.find("No registrations"), std::string::npos);
    for (const char *legend : {"accepted", "malformed", "free mail", "distinct digests"}) {
        EXPECT_NE(single.find(std::string(">") + legend + "</text>"), std::string::npos) << legend;
    }

    // A year: every bar inside the plot, side by side, and only a few day labels.
    std::vector<console_day> year(365);
    for (size_t i = 0; i < year.size(); ++i) {
        year[i].date = "d" + std::to_string(i);
        // The first day has no registrations and the others 1 to 50 in a repeating pattern; the
        // last day gets 1234, which makes it the tallest.
        year[i].by_verdict[0] = i == 0 ? 0 : static_cast<int64_t>(1 + i % 50);
    }
    year.back().by_verdict[0] = 1234;
    const std::string big = render_day_chart(year);
    const auto year_bars = bars_of(big);
    EXPECT_EQ(year_bars.size(), 364U) << "the first day has none";
    double last_x = 0;
    double tallest = 0;
    for (const auto &b : year_bars) {
        // x rises strictly, so no two bars share a column; every bar lies between x 56 and 744,
        // and none starts above y 36.
        EXPECT_GT(b[0], last_x);
        last_x = b[0];
        EXPECT_GE(b[0], 56.0);
        EXPECT_LE(b[0] + b[2], 760.0 - 16 + 0.1);
        EXPECT_GE(b[1], 36.0 - 0.1);
        tallest = std::max(tallest, b[3]);
    }
    // With a plot height of 180 and the scale rounded up to 2000, the tallest bar is 180 × 1234 /
    // 2000 ≈ 111.1.
    EXPECT_NEAR(tallest, 180 * 1234.0 / 2000, 0.2) << "the scale rounds 1234 up to 2000";
    // At most eight day labels for 365 days.
    EXPECT_LE(count_of(big, "class=\"x-label\""), 8U);
    EXPECT_NE(big.find(">d364</text>"), std::string::npos) << "the last day is labelled";
    EXPECT_EQ(big.find("style="), std::string::npos);
}

} // namespace
