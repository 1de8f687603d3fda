// The console's store layer against SQLite and PostgreSQL: the schema steps from version 1,
// accounts and their hashes, the login throttle, sessions and their lifetimes, and the queries
// of the pages (overview, filters with keyset pages, the machine under another digest, the
// streamed rows, erasure).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "console_db.h"
#include "console_fixture.h"
#include "console_records.h"
#include "console_store.h"
#include "service_database.h"
#include "store_backend.h"
#include "utc_dates.h"

namespace {

using console_fixture::digest_of;
using console_fixture::first_registrations_table;
using console_fixture::machine;
using console_fixture::store_under_test;

constexpr time_t day0 = 1797408000; // 2026-12-16T08:00:00Z
constexpr time_t day = 24 * 60 * 60;

// Builds a filter from plain arguments. Empty strings and no verdict mean no condition on that
// field. The two date texts are parsed as UTC dates, and a bound is set only when its text parses,
// so the default empty texts leave both bounds unset.
console_filter filter(std::string email_part, std::string digest_prefix = "",
                      std::optional<int> verdict = std::nullopt, std::string client = "",
                      std::string from = "", std::string to = "") {
    console_filter f;
    set_filter_email_part(&f, email_part);
    f.digest_prefix = std::move(digest_prefix);
    f.verdict = verdict;
    f.client_address = std::move(client);
    // Pairs each date text with the field it fills, so both bounds go through the same parse. A
    // failed parse leaves that field as the default-constructed filter had it.
    for (const auto &[text, date] : {std::pair{&from, &f.from}, std::pair{&to, &f.to}}) {
        utc_date d{};
        if (parse_utc_date(*text, true, &d)) {
            *date = d;
        }
    }
    return f;
}

// Fixture for the tests that follow, each run once per backend named in INSTANTIATE_TEST_SUITE_P.
// It gives each test a fresh database from make_store and a console store opened on it. It also
// has two helpers that read and write that database over their own connection, apart from the
// store's.
class ConsoleStore : public console_fixture::store_test {
  protected:
    void SetUp() override {
        make_store("console");
        // make_store can skip the test. Opening a store on a database that was not made would
        // fail, so SetUp stops here.
        if (IsSkipped()) {
            return;
        }
        std::string error;
        // An ASSERT in SetUp ends only SetUp. The test body is then not run, and the error text is
        // printed with the failure.
        store = open_console_store(db->target().c_str(), 2, &error);
        ASSERT_NE(store, nullptr) << error;
    }
    // Runs after every test, so store can still be null here when SetUp returned early or its
    // assert failed.
    void TearDown() override {
        close_console_store(store);
    }
    // Reads the first column of the first row as text. It returns an empty string when there is no
    // row, which the callers never need to tell apart from an empty value.
    std::string value(const std::string &sql) const {
        if (postgres()) {
            return pg::value(db->target(), sql);
        }
        const auto rows = sqlite_rows(db->target(), sql);
        return rows.empty() || rows[0].empty() ? "" : rows[0][0];
    }

    // Runs statements that change the database, as another program would.
    void run(const std::string &sql) const {
        // pg::exec reports failure as error text, so an empty string means the statements ran.
        if (postgres()) {
            ASSERT_EQ(pg::exec(db->target(), sql), "");
            return;
        }
        // SQLITE_OPEN_READWRITE without SQLITE_OPEN_CREATE fails for a missing file, so this
        // writes only into the database the fixture made.
        sqlite3 *handle = nullptr;
        ASSERT_EQ(sqlite3_open_v2(db->target().c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        char *message = nullptr;
        const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message);
        // The message is copied before sqlite3_free, and the handle is closed before the assert.
        // ASSERT_EQ returns from the function, and ending the connection first means a failed
        // statement still leaves no handle open.
        const std::string why = message != nullptr ? message : "";
        sqlite3_free(message);
        sqlite3_close(handle);
        ASSERT_EQ(rc, SQLITE_OK) << why;
    }

    // Opened by SetUp and closed by TearDown, so every test body sees a store with no earlier
    // test's state.
    console_store *store = nullptr;
};

TEST_P(ConsoleStore, AccountsKeepOnlyArgon2idHashesAndEndSessionsWithTheirPassword) {
    std::string error;
    const std::string password = "correct horse battery";
    // The same name a second time is reported as existing. A name with a space is bad input, so
    // neither call adds a second account.
    EXPECT_EQ(console_add_account(store, "anna", password, day0, &error), console_account_done);
    EXPECT_EQ(console_add_account(store, "anna", password, day0, &error), console_account_exists);
    EXPECT_EQ(console_add_account(store, "bad name", password, day0, &error),
              console_account_bad_input);
    // The stored hash is read past the store. rfind with start 0 is a starts-with test for the
    // Argon2id prefix, and the plain password must appear nowhere in it.
    const std::string hashed =
        value("SELECT password_hash FROM console_accounts WHERE name = 'anna'");
    EXPECT_EQ(hashed.rfind("$argon2id$", 0), 0U) << hashed;
    EXPECT_EQ(hashed.find(password), std::string::npos);

    const console_login ok =
        console_check_login(store, "anna", password, "192.0.2.7", day0, {}, &error);
    ASSERT_EQ(ok.outcome, console_login_accepted) << error;
    // The token is 32 characters long. The sessions table holds only its SHA-256 in hex, so the
    // value compared here is the hash and not the token.
    const std::string token = console_start_session(store, ok.account_id, day0, &error);
    ASSERT_EQ(token.size(), 32U) << error;
    EXPECT_EQ(value("SELECT token_hash FROM console_sessions"), console_sha256_hex(token));

    std::vector<console_account> accounts;
    ASSERT_TRUE(console_list_accounts(store, &accounts, &error)) << error;
    ASSERT_EQ(accounts.size(), 1U);
    EXPECT_EQ(accounts[0].sessions, 1);

    // A new password ends the sessions started under the old one, and the old password is refused
    // from then on.
    EXPECT_EQ(console_set_password(store, "anna", "another long password", &error),
              console_account_done);
    console_session s;
    EXPECT_FALSE(console_find_session(store, token, day0, {}, &s, &error));
    EXPECT_EQ(console_check_login(store, "anna", password, "192.0.2.7", day0, {}, &error).outcome,
              console_login_refused);
    EXPECT_EQ(console_set_password(store, "nobody", "another long password", &error),
              console_account_not_found);

    const console_login again =
        console_check_login(store, "anna", "another long password", "192.0.2.7", day0, {}, &error);
    ASSERT_EQ(again.outcome, console_login_accepted);
    const std::string second = console_start_session(store, again.account_id, day0, &error);
    // Removing the account also removes its sessions: the second token is not found, and the table
    // is empty. A second removal finds no account.
    EXPECT_EQ(console_remove_account(store, "anna", &error), console_account_done);
    EXPECT_FALSE(console_find_session(store, second, day0, {}, &s, &error));
    EXPECT_EQ(value("SELECT count(*) FROM console_sessions"), "0");
    EXPECT_EQ(console_remove_account(store, "anna", &error), console_account_not_found);
}

TEST_P(ConsoleStore, FailedLoginsLockOneNetworkOnlyAndSlowTheAccountElsewhere) {
    std::string error;
    const std::string password = "correct horse battery";
    ASSERT_EQ(console_add_account(store, "anna", password, day0, &error), console_account_done);
    // Five wrong guesses one second apart from one address, at day0 to day0+4. This is the "five
    // within the window" case of the throttle unit test below.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(
            console_check_login(store, "anna", "wrong guess", "198.51.100.1", day0 + i, {}, &error)
                .outcome,
            console_login_refused);
    }
    // The same /24, the right password: still refused, and the password is not even checked.
    EXPECT_EQ(console_check_login(store, "anna", password, "198.51.100.200", day0 + 10, {}, &error)
                  .outcome,
              console_login_throttled);
    // Another network gets in, after a delay for the failures elsewhere.
    const console_login other =
        console_check_login(store, "anna", "wrong guess", "203.0.113.5", day0 + 11, {}, &error);
    // This refused attempt is the sixth failure counted for the account. The test requires only a
    // positive delay, not a particular one.
    EXPECT_EQ(other.outcome, console_login_refused);
    EXPECT_GT(other.delay_ms, 0);
    EXPECT_EQ(
        console_check_login(store, "anna", password, "203.0.113.5", day0 + 12, {}, &error).outcome,
        console_login_accepted);
    // Fifteen minutes after the last failure the network may try again.
    EXPECT_EQ(
        console_check_login(store, "anna", password, "198.51.100.1", day0 + 4 + 15 * 60, {}, &error)
            .outcome,
        console_login_accepted);
    // Events count the attempts themselves. One is throttled, the right password from
    // 198.51.100.200. Six are refused: the five guesses and the one from the other network. The
    // accepted login at day0+4+900 matches the unit case "lock ends 15 minutes after the fifth",
    // where the lock is over exactly at 900 seconds.
    EXPECT_EQ(value("SELECT count(*) FROM console_events WHERE kind = 'login throttled'"), "1");
    EXPECT_EQ(value("SELECT count(*) FROM console_events WHERE kind = 'login refused'"), "6");
}

TEST_P(ConsoleStore, SessionsEndWhenIdleTooLongOrOldOrLoggedOut) {
    std::string error;
    ASSERT_EQ(console_add_account(store, "anna", "correct horse battery", day0, &error),
              console_account_done);
    // Idle limit 100 s, total limit 250 s. Traced below: found at +99 (idle 99), found again at
    // +198, which is only 99 s after the last use, so each find renews the idle clock. Refused at
    // +250, when the total limit is reached.
    const console_session_lifetimes lifetimes{100, 250};
    console_session s;
    // Account id 1 is the only account of this fresh store.
    const std::string token = console_start_session(store, 1, day0, &error);
    EXPECT_TRUE(console_find_session(store, token, day0 + 99, lifetimes, &s, &error)) << error;
    EXPECT_EQ(s.account, "anna");
    EXPECT_TRUE(console_find_session(store, token, day0 + 198, lifetimes, &s, &error));
    EXPECT_FALSE(console_find_session(store, token, day0 + 250, lifetimes, &s, &error))
        << "twelve hours in all, however busy";
    const std::string idle = console_start_session(store, 1, day0, &error);
    // This session is never presented after it starts. At +100 it has been idle exactly 100 s and
    // is refused, so the limit ends a session on reaching the value, not after it.
    EXPECT_FALSE(console_find_session(store, idle, day0 + 100, lifetimes, &s, &error));
    const std::string ended = console_start_session(store, 1, day0, &error);
    EXPECT_TRUE(console_end_session(store, ended, &error));
    EXPECT_FALSE(console_find_session(store, ended, day0, lifetimes, &s, &error));
    // An unknown token is simply not found. The error stays empty, so "not found" is not reported
    // as a failure.
    EXPECT_FALSE(console_find_session(store, std::string(32, 'x'), day0, lifetimes, &s, &error));
    EXPECT_EQ(error, "");
    // The sweep deletes what ran out without being presented again, and nothing else.
    const std::string kept = console_start_session(store, 1, day0 + 200, &error);
    const std::string forgotten = console_start_session(store, 1, day0 + 50, &error);
    // At day0+200 the forgotten session has been idle 150 s, past the 100 s limit, and is deleted.
    // The kept one has just started, and it is the only row the count allows.
    ASSERT_TRUE(console_sweep_sessions(store, day0 + 200, lifetimes, &error)) << error;
    EXPECT_EQ(value("SELECT count(*) FROM console_sessions"), "1");
    EXPECT_TRUE(console_find_session(store, kept, day0 + 201, lifetimes, &s, &error));
}

TEST_P(ConsoleStore, OverviewCountsEachUtcDayByVerdictAndDistinctDigests) {
    const machine a{digest_of('a')};
    const machine b{digest_of('b')};
    // One row two days back and one twenty days back, outside the seven-day window, for digest a.
    // Today holds four stored rows and one malformed request.
    db->add(a, "ops@keller-werkzeuge.de", day0 - 2 * day);
    db->add(a, "it@keller-werkzeuge.de", day0);
    db->add(b, "info@brandt.example", day0);
    db->add(b, "someone@gmail.com", day0);
    db->add_malformed(day0);
    db->add(a, "ops@keller-werkzeuge.de", day0 - 20 * day); // outside a week

    console_overview o;
    std::string error;
    // Seven days ending on the UTC day of now. The days run oldest first, so days[6] is today and
    // days[4] is two days back.
    ASSERT_TRUE(console_read_overview(store, 7, day0 + 60, &o, &error)) << error;
    ASSERT_EQ(o.days.size(), 7U);
    EXPECT_EQ(o.days.front().date, "2026-12-10");
    EXPECT_EQ(o.days.back().date, "2026-12-16");
    const console_day &today = o.days.back();
    // Of today's four rows, two sit in verdict 1's place and one each in -2's and -1's. Distinct
    // digests are a and b only; the malformed request adds none.
    EXPECT_EQ(today.by_verdict[console_verdict_place(1)], 2);
    EXPECT_EQ(today.by_verdict[console_verdict_place(-2)], 1);
    EXPECT_EQ(today.by_verdict[console_verdict_place(-1)], 1);
    EXPECT_EQ(today.digests, 2);
    EXPECT_EQ(o.days[4].by_verdict[0], 1);
    EXPECT_EQ(o.days[5].by_verdict[0], 0);
    // Only rows inside the week count. The first domain has two, the row two days back and
    // today's; the 20-day-old row is outside the window. The list is ordered by count, highest
    // first.
    const std::vector<std::pair<std::string, int64_t>> domains{{"keller-werkzeuge.de", 2},
                                                               {"brandt.example", 1}};
    EXPECT_EQ(o.top_domains, domains);
}

// The overview's days come from three places: days summarized as "through" moves past them,
// rows that arrive for a day already summarized, and the rows of days not summarized yet.
// Whichever way a row is counted, the overview must agree with the rows themselves, also
// after an erasure.
TEST_P(ConsoleStore, OverviewAgreesWithTheRowsHoweverItsDaysAreSummarized) {
    // Mirror of every inserted row, with the verdict the writer stored, so the expected overview
    // is worked out from the rows alone, apart from the store's summaries.
    struct stored {
        time_t when;
        int verdict;
        std::string digest;
        std::string email;
    };
    std::vector<stored> rows;
    // Rows are dated back from the real clock, and the overview is read at the same instant, so
    // "today" and the summarized days follow the current date.
    const time_t now = time(nullptr);
    auto date_of = [](time_t t) {
        // A YYYY-MM-DD text takes 10 characters plus the terminator.
        char text[11];
        format_utc_date(utc_date_of(t), text);
        return std::string(text);
    };
    auto add = [&](char digest, const std::string &email, int days_ago, int seconds = 0) {
        // Goes days_ago whole days back, then a few seconds more, so rows of one domain on one day
        // still get distinct times. db->add returns the verdict it stored, which is mirrored.
        const time_t when = now - days_ago * day - seconds;
        const machine m{digest_of(digest)};
        rows.push_back({when, db->add(m, email, when), m.digest, email});
    };
    auto expect_agreement = [&](int days, const char *when) {
        SCOPED_TRACE(std::string(when) + ", " + std::to_string(days) + " days");
        console_overview o;
        std::string error;
        ASSERT_TRUE(console_read_overview(store, days, now, &o, &error)) << error;
        ASSERT_EQ(o.days.size(), static_cast<size_t>(days));
        // Domains add up over all days of the period, because top_domains covers the whole period,
        // not one day.
        std::map<std::string, int64_t> domains;
        for (const console_day &d : o.days) {
            int64_t by_verdict[4] = {};
            std::set<std::string> digests;
            for (const stored &r : rows) {
                if (date_of(r.when) != d.date) {
                    continue;
                }
                by_verdict[console_verdict_place(r.verdict)] += 1;
                // A malformed row carries no digest and must not count as one.
                if (!r.digest.empty()) {
                    digests.insert(r.digest);
                }
                const size_t at = r.email.find('@');
                if (r.verdict == 1 && at != std::string::npos) {
                    std::string domain = r.email.substr(at + 1);
                    // tolower takes the byte as unsigned char, because a negative char value would
                    // be undefined behaviour. The lowered domain matches how the overview merges
                    // case variants.
                    for (char &c : domain) {
                        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                    }
                    domains[domain] += 1;
                }
            }
            for (int v = 0; v < 4; ++v) {
                EXPECT_EQ(d.by_verdict[v], by_verdict[v]) << d.date << " verdict place " << v;
            }
            EXPECT_EQ(d.digests, static_cast<int64_t>(digests.size())) << d.date;
        }
        std::vector<std::pair<std::string, int64_t>> top(domains.begin(), domains.end());
        // Highest count first, ties by name, at most ten. For example, domain8 and domain9 each
        // get 3 + 9/2 = 7 rows, and "domain8.example" sorts before "domain9.example".
        std::sort(top.begin(), top.end(), [](const auto &a, const auto &b) {
            return a.second != b.second ? a.second > b.second : a.first < b.first;
        });
        top.resize(std::min<size_t>(top.size(), 10));
        EXPECT_EQ(o.top_domains, top);
    };
    // Days from three days ago on are not summarized yet.
    const std::string through = date_of(now - 3 * day);
    run("UPDATE summary_state SET through = '" + through + "'");
    // Checks that the setting took, so the agreement below starts with days both before and after
    // the summarized point.
    ASSERT_EQ(value("SELECT through FROM summary_state"), through);
    // Ten domains with several accepted rows each (two of them tied) and forty with one, so
    // that the domains are visited in more than one batch; a large domain outside every
    // period; a free-mail address, a malformed request, and one digest twice on one day.
    for (int d = 0; d < 10; ++d) {
        // Domain d gets 3 + d/2 rows: 3, 3, 4, 4, 5, 5, 6, 6, 7, 7. They are spread by (d+n)%6
        // over the last six days, so every domain has rows on both sides of the summarized point.
        for (int n = 0; n < 3 + d / 2; ++n) {
            add(static_cast<char>('a' + d % 6), "it@Domain" + std::to_string(d) + ".example",
                (d + n) % 6, n * 60);
        }
    }
    // Forty single-row domains over the last five days, enough to fill more than one batch of
    // domains.
    for (int d = 0; d < 40; ++d) {
        add('f', "ops@small" + std::to_string(d) + ".example", d % 5, 7);
    }
    // Twelve rows forty days back. They are more than any other domain has, so they would lead the
    // top list of the 7- and 30-day periods if counted there. Only the 90-day period may show
    // them.
    for (int n = 0; n < 12; ++n) {
        add('9', "a@old.example", 40, n);
    }
    add('b', "someone@gmail.com", 1);
    db->add_malformed(now - 2 * day);
    // The malformed request is mirrored with verdict -1 and no digest or address.
    rows.push_back({now - 2 * day, -1, "", ""});
    expect_agreement(7, "days summarized as the console passes them");
    expect_agreement(30, "days summarized as the console passes them");
    // Reading the overview moved the summarized point forward, so the rows added next land on days
    // already summarized.
    EXPECT_NE(value("SELECT through FROM summary_state"), through);

    // Late rows for summarized days: a digest the day has, a new one, a new domain.
    add('a', "late@domain3.example", 4);
    add('e', "late@late.example", 5);
    add('e', "late@late.example", 5, 30);
    expect_agreement(7, "rows that arrived late");

    std::string error;
    int64_t erased = 0;
    const console_event who{"2026-12-17T00:00:00Z", "", "anna", "192.0.2.1", ""};
    ASSERT_TRUE(console_erase_email(store, "IT@domain9.example", who, &erased, &error)) << error;
    EXPECT_GT(erased, 0);
    for (stored &r : rows) {
        if (r.email == "it@Domain9.example") {
            r.email = "";
        }
    }
    expect_agreement(7, "after an erasure");
    // Ninety days take in the rows forty days back.
    expect_agreement(90, "after an erasure");
}

TEST_P(ConsoleStore, FiltersAndKeysetPagesVisitEachMatchingRowOnce) {
    // Rows one hour apart from day0. Even i gets digest a, odd i digest b. Every third row (i = 0,
    // 3, …, 21: eight rows) is at the mixed-case domain. Every fourth row (0, 4, …, 20: six rows)
    // comes from 192.0.2.4. The malformed request makes 24 rows.
    for (int i = 0; i < 23; ++i) {
        const machine m{digest_of(i % 2 == 0 ? 'a' : 'b')};
        db->add(m,
                "user" + std::to_string(i) + (i % 3 == 0 ? "@Keller-Werkzeuge.de" : "@b.example"),
                day0 + i * 3600, i % 4 == 0 ? "192.0.2.4" : "192.0.2.5");
    }
    db->add_malformed(day0);
    struct filter_case {
        const char *why;
        console_filter filter;
        size_t expected;
    };
    // Worked counts for the cases. "r1" matches user1 and user10 to user19, which is 11. The
    // digest prefix matches the 12 even rows. The verdict -1 matches the malformed row. Day
    // 2026-12-17 starts 16 hours after day0, so i = 16 to 22 gives 7. "keller" with prefix "b"
    // takes the odd multiples of three: 3, 9, 15, 21.
    const filter_case cases[] = {
        {"no filter", {}, 24},
        {"domain part, any case", filter("KELLER-werk"), 8},
        {"short part (below a trigram)", filter("r1"), 11},
        {"digest prefix", filter("", "aaaa"), 12},
        {"verdict", filter("", "", -1), 1},
        {"client address", filter("", "", std::nullopt, "192.0.2.4"), 6},
        {"date range, both days in", filter("", "", std::nullopt, "", "2026-12-17", "2026-12-17"),
         7},
        {"part and prefix", filter("keller", "b"), 4},
        {"a LIKE wildcard is literal", filter("%"), 0},
    };
    // Keyset paging in pages of 5. before = 0 asks for the newest page, and each next page starts
    // below the last id seen. Ids must fall strictly across pages, and each must appear once.
    for (const filter_case &c : cases) {
        std::set<int64_t> seen;
        int64_t before = 0;
        bool more = true;
        // INT64_MAX lets the first id pass the newest-first check.
        int64_t last = INT64_MAX;
        while (more) {
            std::vector<console_registration> page;
            std::string error;
            ASSERT_TRUE(
                console_list_registrations(store, c.filter, before, 5, &page, &more, &error))
                << c.why << ": " << error;
            for (const console_registration &r : page) {
                EXPECT_LT(r.id, last) << c.why << ": newest first";
                last = r.id;
                EXPECT_TRUE(seen.insert(r.id).second) << c.why;
            }
            if (!page.empty()) {
                before = page.back().id;
            }
        }
        EXPECT_EQ(seen.size(), c.expected) << c.why;
    }
}

// An address part is first tested on the newest rows, and the trigram index is asked for
// what they leave of a page: rows beyond the first few thousand are found, once each.
TEST_P(ConsoleStore, AnAddressPartBeyondTheNewestRowsIsFoundThroughTheIndex) {
    const machine m{digest_of('a')};
    // The three old matching rows get the lowest ids. The 4500 filler rows inserted next push them
    // far behind the newest rows.
    for (int i = 0; i < 3; ++i) {
        db->add(m, "old" + std::to_string(i) + "@Target.example", day0 + i);
    }
    const std::string columns =
        "INSERT INTO registrations (received_utc, client_address, verdict, email) SELECT"
        " '2026-12-16T09:00:00Z', '192.0.2.1', 1, 'filler' || i || '@other.example' FROM ";
    // One statement makes all 4500 rows: generate_series on PostgreSQL, a recursive CTE counting 1
    // to 4500 on SQLite.
    run(postgres() ? columns + "generate_series(1, 4500) AS i"
                   : "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE"
                     " i < 4500) " +
                         columns + "n");
    // 3 + 4500 rows, confirming the filler before the two newest matches are added.
    ASSERT_EQ(value("SELECT count(*) FROM registrations"), "4503");
    for (int i = 0; i < 2; ++i) {
        db->add(m, "new" + std::to_string(i) + "@target.example", day0 + 3600 + i);
    }
    const struct {
        const char *part;
        std::vector<std::string> expected;
    } cases[] = {
        {"target.ex",
         {"new1@target.example", "new0@target.example", "old2@Target.example",
          "old1@Target.example", "old0@Target.example"}},
        {"0@t", {"new0@target.example", "old0@Target.example"}}, // no three letters in a row
    };
    for (const auto &c : cases) {
        // Pages of 2 make the search carry on across pages; pages of 50 take every match at once.
        for (const int page_size : {2, 50}) {
            std::vector<std::string> seen;
            int64_t before = 0;
            bool more = true;
            // Ten pages at most, so a paging loop that never ends fails the test instead of
            // hanging it.
            for (int pages = 0; more && pages < 10; ++pages) {
                std::vector<console_registration> page;
                std::string error;
                ASSERT_TRUE(console_list_registrations(store, filter(c.part), before, page_size,
                                                       &page, &more, &error))
                    << error;
                for (const console_registration &r : page) {
                    seen.push_back(r.email.value_or(""));
                }
                if (!page.empty()) {
                    before = page.back().id;
                }
            }
            EXPECT_EQ(seen, c.expected) << c.part << ", pages of " << page_size;
        }
    }
}

// The trigram table takes new rows in batches (on SQLite): rows stored since its last batch,
// beyond the newest few thousand too, are found as well as the rows it holds, newest first,
// and an erased address is found neither way, before or after its row's batch.
TEST_P(ConsoleStore, AddressSearchFindsRowsOnEitherSideOfTheLastBatchUntilErased) {
    const machine m{digest_of('e')};
    // Inserts n rows straight into the table, not through the writer, so they do not start a batch
    // of the trigram table.
    const auto filler = [&](int n) {
        const std::string columns =
            "INSERT INTO registrations (received_utc, client_address, verdict, email) SELECT"
            " '2026-12-16T09:00:00Z', '192.0.2.1', 1, 'filler' || i || '@other.example' FROM ";
        run(postgres() ? columns + "generate_series(1, " + std::to_string(n) + ") AS i"
                       : "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE"
                         " i < " +
                             std::to_string(n) + ") " + columns + "n");
    };
    for (int i = 0; i < 3; ++i) {
        db->add(m, "old" + std::to_string(i) + "@target.example", day0 + i);
    }
    filler(4500);
    db->add(m, "mid@target.example", day0 + 10); // the writer's batch: the first 4096 rows
    if (!postgres()) {
        // After the writer's add, the trigram table holds rows up to id 4096.
        ASSERT_EQ(value("SELECT through FROM search_state"), "4096");
    }
    // Inserted directly, so this row is not in the trigram table until a later batch takes it.
    run("INSERT INTO registrations (received_utc, client_address, verdict, email) VALUES"
        " ('2026-12-16T09:00:00Z', '192.0.2.1', 1, 'tail@Target.example')");
    filler(4500); // more than the newest rows tested first: "tail" lies between
    // seen is cleared for each page size, so the list returned is the one read in pages of 50.
    const auto found = [&](const std::string &part) {
        std::vector<std::string> seen;
        for (const int page_size : {2, 50}) {
            seen.clear();
            int64_t before = 0;
            bool more = true;
            for (int pages = 0; more && pages < 10; ++pages) {
                std::vector<console_registration> page;
                std::string error;
                EXPECT_TRUE(console_list_registrations(store, filter(part), before, page_size,
                                                       &page, &more, &error))
                    << error;
                for (const console_registration &r : page) {
                    seen.push_back(r.email.value_or(""));
                }
                before = page.empty() ? before : page.back().id;
            }
        }
        return seen;
    };
    const std::vector<std::string> all{"tail@Target.example", "mid@target.example",
                                       "old2@target.example", "old1@target.example",
                                       "old0@target.example"};
    EXPECT_EQ(found("target.ex"), all);
    // Part of the address only "tail" has, matched despite its capital T.
    EXPECT_EQ(found("ail@targ"), std::vector<std::string>{"tail@Target.example"});
    std::vector<std::string> exported;
    std::string error;
    // The export reads in batches of 2, the last argument, and must yield the same rows in the
    // same order as the pages.
    ASSERT_TRUE(console_each_registration(
        store, filter("target.ex"),
        [&](const console_registration &r) {
            exported.push_back(r.email.value_or(""));
            return true;
        },
        &error, 2))
        << error;
    EXPECT_EQ(exported, all) << "the export, in batches, finds the same rows";

    int64_t rows = 0;
    // One erased address is already in the trigram table (old1). The other is not yet (tail). Each
    // is given in another case, and each erases its one row.
    for (const char *address : {"old1@target.example", "TAIL@target.example"}) {
        ASSERT_TRUE(console_erase_email(
            store, address, {"2026-12-16T09:00:00Z", "", "anna", "192.0.2.8", ""}, &rows, &error))
            << error;
        EXPECT_EQ(rows, 1) << address;
    }
    const std::vector<std::string> kept{"mid@target.example", "old2@target.example",
                                        "old0@target.example"};
    EXPECT_EQ(found("target.ex"), kept);
    db->add(m, "last@elsewhere.example", day0 + 20); // the next batch takes the erased tail row
    EXPECT_EQ(found("target.ex"), kept);
    EXPECT_EQ(found("ail@targ"), std::vector<std::string>{});
    if (!postgres()) {
        // A second batch moved the point to 8192, twice 4096. Three entries still match, so the
        // erased tail row was put in without its address and old1 was taken out.
        EXPECT_EQ(value("SELECT through FROM search_state"), "8192");
        EXPECT_EQ(value("SELECT count(*) FROM registration_search WHERE registration_search"
                        " MATCH '\"target.ex\"'"),
                  "3")
            << "old0, old2 and mid: an erased address is taken out, or never put in";
        // The top rows deleted, a new row takes an id at or below the highest indexed.
        run("DELETE FROM registrations WHERE id > 8000;"
            "INSERT INTO registrations (received_utc, client_address, verdict, email) VALUES"
            " ('2026-12-16T09:00:00Z', '192.0.2.1', 1, 'reused@target.example')");
        // After the deletion a new row may take an id the table already passed. The row must still
        // be indexed, once.
        EXPECT_EQ(value("SELECT count(*) FROM registration_search WHERE registration_search"
                        " MATCH '\"reused@\"'"),
                  "1");
    }
}

TEST_P(ConsoleStore, MachineUnderAnotherDigestJoinsOnRealIdentifiersOnly) {
    machine before{digest_of('1')};
    // This UUID is in the placeholder list of the records test, so it joins no machine.
    before.uuid = "03000200-0400-0500-0006-000700080009"; // a placeholder: joins nothing
    machine moved = before;
    moved.digest = digest_of('2');
    // Only the memory differs, which gives a new digest, while the board and firmware identifiers
    // stay the same and join the two.
    moved.memory = "34359738368"; // more memory: a new digest, the same board
    // Everything shared with the first machine is a placeholder (UUID, "Default string", "0") or
    // the processor ID, so nothing joins them.
    machine stranger{digest_of('3')};
    stranger.uuid = before.uuid;
    stranger.board_serial = "Default string";
    stranger.firmware_serial = "0";
    stranger.processor_id = before.processor_id; // the same processor model joins nothing
    db->add(before, "ops@keller-werkzeuge.de", day0);
    db->add(before, "ops@keller-werkzeuge.de", day0 + 60);
    db->add(moved, "ops@keller-werkzeuge.de", day0 + 120);
    db->add(stranger, "info@brandt.example", day0 + 180);

    console_machine m;
    std::string error;
    ASSERT_TRUE(console_read_machine(store, before.digest, 100, &m, &error)) << error;
    // own holds the two rows under the first digest. others holds the machine under the second
    // digest, which is joined by its real identifiers.
    EXPECT_EQ(m.own.size(), 2U);
    ASSERT_EQ(m.others.size(), 1U);
    EXPECT_EQ(m.others[0].hardware_digest, moved.digest);

    ASSERT_TRUE(console_read_machine(store, stranger.digest, 100, &m, &error)) << error;
    EXPECT_EQ(m.own.size(), 1U);
    EXPECT_TRUE(m.others.empty()) << "placeholders and the processor ID never join";
}

TEST_P(ConsoleStore, RowsStreamOneAtATimeAndStopWhenAsked) {
    for (int i = 0; i < 10; ++i) {
        db->add(machine{digest_of('c')}, "u" + std::to_string(i) + "@keller-werkzeuge.de",
                day0 + i);
    }
    int seen = 0;
    std::string error;
    // The handler stops after its third row by returning false. Stopping on request is not an
    // error, so the call still returns true.
    EXPECT_TRUE(console_each_registration(
        store, {},
        [&](const console_registration &) {
            ++seen;
            return seen < 3;
        },
        &error))
        << error;
    EXPECT_EQ(seen, 3);
    // The connection is usable again at once (the rest of the result was discarded).
    std::vector<console_registration> page;
    bool more = false;
    // With no filter and before = 0, one page of 50 takes all ten rows.
    ASSERT_TRUE(console_list_registrations(store, {}, 0, 50, &page, &more, &error)) << error;
    EXPECT_EQ(page.size(), 10U);
}

// The console keeps its statements prepared on each connection: a kept statement holds no read
// transaction once its call has returned (even one stopped after its first row), and a
// connection that the server ended is made again with its statements prepared again.
TEST_P(ConsoleStore, KeptStatementsHoldNothingOpenAndAreMadeAgainOnANewConnection) {
    const time_t when = 1797408000;
    db->add(machine{digest_of('a')}, "a@keller-werkzeuge.de", when);
    std::string error;
    console_registration r;
    bool found = false;
    // The fresh store holds only the row just added, so its id is the lowest.
    const int64_t id = std::stoll(value("SELECT min(id) FROM registrations"));
    const auto read_first = [&] {
        return console_read_registration(store, id, &r, &found, &error) && found;
    };
    ASSERT_TRUE(read_first()) << error;
    // The second read goes through the statement kept from the first.
    ASSERT_TRUE(read_first()) << error;
    db->add(machine{digest_of('b')}, "b@keller-werkzeuge.de", when);
    if (!postgres()) {
        const auto checkpoint =
            sqlite_rows(db->target(), "PRAGMA wal_checkpoint(TRUNCATE)", SQLITE_OPEN_READWRITE);
        ASSERT_FALSE(checkpoint.empty());
        EXPECT_EQ(checkpoint[0][0], "0") << "a console connection still reads an older snapshot";
        return;
    }
    // Ends every backend of this database with the console's application name, waiting up to 5000
    // ms for each. A count of 1 means the console had exactly one connection, and it was ended.
    EXPECT_EQ(value("SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, 5000))"
                    " FROM pg_stat_activity WHERE datname = current_database() AND"
                    " application_name = 'kv-registration-service console'"),
              "1");
    bool again = false;
    // The first call may fail on the ended connection. Up to three tries let the store notice the
    // end and connect again.
    for (int attempt = 0; attempt < 3 && !again; ++attempt) {
        again = read_first(); // a call on the ended connection fails; the next makes it again
    }
    EXPECT_TRUE(again) << error;
    EXPECT_TRUE(read_first()) << error;
    EXPECT_EQ(r.email.value_or(""), "a@keller-werkzeuge.de");
}

TEST_P(ConsoleStore, ErasureBlanksTheAddressAndNamesButKeepsTheRows) {
    const machine a{digest_of('d')};
    // The first row also carries a name in its record. It differs from the second row only in the
    // case of its address.
    db->add(a, "Ops@Keller-Werkzeuge.de", day0, "192.0.2.1", u"Martina Keller");
    db->add(a, "ops@keller-werkzeuge.de", day0 + 5);
    db->add(a, "other@keller-werkzeuge.de", day0 + 9);
    int64_t rows = 0;
    std::string error;
    // The address in yet another case erases both case variants and leaves the third address.
    ASSERT_TRUE(console_erase_email(store, "OPS@keller-werkzeuge.de",
                                    {"2026-12-16T09:00:00Z", "", "anna", "192.0.2.8", ""}, &rows,
                                    &error))
        << error;
    EXPECT_EQ(rows, 2);
    // All three rows stay. The two matching rows lose their address, and their records now begin
    // with two '#' separators, with no name left anywhere.
    EXPECT_EQ(value("SELECT count(*) FROM registrations"), "3");
    EXPECT_EQ(value("SELECT count(*) FROM registrations WHERE email = ''"), "2");
    EXPECT_EQ(value("SELECT count(*) FROM registrations WHERE marketing_record LIKE '##%'"), "2");
    EXPECT_EQ(value("SELECT count(*) FROM registrations WHERE marketing_record LIKE '%Martina%'"),
              "0");
    // The event records the number of rows, not the address.
    EXPECT_EQ(value("SELECT detail FROM console_events WHERE kind = 'erasure'"),
              "erased an address from 2 rows");
    // The search no longer finds it.
    std::vector<console_registration> page;
    bool more = false;
    ASSERT_TRUE(console_list_registrations(store, filter("ops@"), 0, 50, &page, &more, &error));
    EXPECT_TRUE(page.empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, ConsoleStore, ::testing::Values("sqlite", "postgres"));

// Rows 2 to 4 of the version-1 database below: one machine under digests 'a' and 'c', and under
// 'b' a record with the same identifiers that does not split into the layout's fields (a "#"
// in a value), whose fields cannot be told apart.
std::string old_machines_rows() {
    // Narrows each UTF-16 unit to one byte, which keeps the text only while the record is plain
    // ASCII.
    const auto utf8 = [](const machine &m) {
        const std::u16string r = console_fixture::request_of(m);
        return std::string(r.begin(), r.end());
    };
    machine broken{digest_of('b')};
    // A '#' inside a value adds a field separator, so the record no longer splits into the
    // layout's fields.
    broken.product_name = "Virtual#Machine";
    std::string sql;
    for (const machine &m : {machine{digest_of('a')}, broken, machine{digest_of('c')}}) {
        // These rows get ids 2 to 4 in the order a, b, c, after the address-only row with id 1.
        sql += "INSERT INTO registrations (received_utc, client_address, verdict,"
               " hardware_digest, request_record) VALUES ('2025-06-01T00:00:00Z', '192.0.2.1', 1,"
               " '" +
               m.digest + "', '" + utf8(m) + "');";
    }
    return sql;
}

// A database of version 1 (the registrations table alone) takes every step at a start, and a
// second start finds nothing left to do.
class ConsoleSchema : public ::testing::TestWithParam<const char *> {};

TEST_P(ConsoleSchema, VersionOneDatabaseMigratesThroughEveryStep) {
    const bool postgres = std::string(GetParam()) == "postgres";
    // Version 1 holds the registrations table alone: row 1 carries an address but no record, and
    // rows 2 to 4 carry records but no address.
    const std::string version_one =
        first_registrations_table(postgres, 1) +
        "INSERT INTO registrations (received_utc, client_address, verdict,"
        " email) VALUES ('2026-01-01T00:00:00Z', '192.0.2.1', 1,"
        " 'old@keller-werkzeuge.de');" +
        old_machines_rows();
    pg::database database;
    std::filesystem::path dir;
    std::string target;
    std::function<std::string(const std::string &)> value;
    if (postgres) {
        KV_USE_DATABASE(&database);
        ASSERT_EQ(pg::exec(database.uri, version_one), "");
        target = database.uri;
        value = [&](const std::string &sql) { return pg::value(target, sql); };
    } else {
        // The process id keeps parallel runs of the suite from sharing one file.
        dir =
            std::filesystem::temp_directory_path() / ("kv-console-v1-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        target = (dir / "old.sqlite").string();
        sqlite3 *old = nullptr;
        ASSERT_EQ(sqlite3_open(target.c_str(), &old), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(old, version_one.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(old);
        // Indexes the first row without a check, so every query here must return a row.
        value = [&](const std::string &sql) { return sqlite_rows(target, sql)[0][0]; };
    }
    std::string error;
    // The first start takes every step. The second must open the same database again with nothing
    // left to do.
    for (int start = 0; start < 2; ++start) {
        registration_store *s = open_registration_store(target.c_str(), store_for_starting, &error);
        ASSERT_NE(s, nullptr) << "start " << start << ": " << error;
        close_registration_store(s);
    }
    EXPECT_EQ(value("SELECT version FROM schema_version"), std::to_string(store_schema_version));
    EXPECT_EQ(value("SELECT source FROM registrations WHERE id = 1"), "online");
    // Row 4, digest c, gets its identifier columns from its record, which holds the defaults of
    // machine.
    EXPECT_EQ(value("SELECT product_uuid || ' ' || board_serial || ' ' || firmware_serial FROM"
                    " registrations WHERE id = 4"),
              machine{}.uuid + " " + machine{}.board_serial + " " + machine{}.firmware_serial)
        << "the identifier columns are filled for the rows there are";
    // Row 1 has no record, and row 3 has the record that does not split.
    EXPECT_EQ(value("SELECT count(*) FROM registrations WHERE product_uuid IS NULL AND"
                    " board_serial IS NULL AND firmware_serial IS NULL"),
              "2")
        << "a row without records, and one whose record does not split";
    EXPECT_EQ(value("SELECT registrations FROM day_domains WHERE day = '2026-01-01'"), "1")
        << "the rows there are summarized by the step";
    if (!postgres) {
        // On SQLite the trigram table is filled by the step up to the highest id, so no row waits
        // for a later batch.
        EXPECT_EQ(value("SELECT through FROM search_state"),
                  value("SELECT max(id) FROM registrations"))
            << "the rows there are stay in the trigram table";
        EXPECT_EQ(value("SELECT count(*) FROM registration_search WHERE registration_search"
                        " MATCH '\"old@kel\"'"),
                  "1");
    }
    console_store *store = open_console_store(target.c_str(), 1, &error);
    ASSERT_NE(store, nullptr) << error;
    std::vector<console_registration> page;
    bool more = false;
    EXPECT_TRUE(console_list_registrations(store, filter("old@kel"), 0, 50, &page, &more, &error))
        << error;
    EXPECT_EQ(page.size(), 1U) << "rows from before the step are found by part of the address";
    console_overview o;
    // The overview's last day must hold the one accepted row of row 1, with its domain alone in
    // the top list.
    ASSERT_TRUE(console_read_overview(store, 7, 1767225600 + 60, &o, &error)) << error;
    EXPECT_EQ(o.days.back().by_verdict[console_verdict_place(1)], 1);
    const std::vector<std::pair<std::string, int64_t>> domains{{"keller-werkzeuge.de", 1}};
    EXPECT_EQ(o.top_domains, domains);
    console_machine m;
    // Digests a and c join through the identifiers filled by the step. Digest b, whose record does
    // not split, has none to join on.
    ASSERT_TRUE(console_read_machine(store, digest_of('a'), 100, &m, &error)) << error;
    ASSERT_EQ(m.others.size(), 1U);
    EXPECT_EQ(m.others[0].hardware_digest, digest_of('c'));
    close_console_store(store);
    // dir is set only on the SQLite path, so only there is a file left to remove.
    if (!dir.empty()) {
        std::filesystem::remove_all(dir);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, ConsoleSchema, ::testing::Values("sqlite", "postgres"));

TEST(ConsoleThrottle, LockNeedsEnoughFailuresCloseTogetherAndEnds) {
    // The default policy, whose window, lock and delays the cases below show.
    const console_login_policy p;
    struct lock_case {
        const char *why;
        std::vector<time_t> failures;
        time_t now;
        bool locked;
    };
    // The cases show that five failures lock, four do not, and their order does not matter. Five
    // failures spread over 900 s do not lock. A lock lasts until 900 s after the fifth failure:
    // still locked at +899, over at +900. A later burst locks even after an older failure.
    const lock_case cases[] = {
        {"four failures are not enough", {0, 1, 2, 3}, 10, false},
        {"five within the window", {0, 1, 2, 3, 4}, 10, true},
        {"in any order", {4, 0, 3, 1, 2}, 10, true},
        {"five spread wider than the window", {0, 300, 600, 800, 900}, 901, false},
        {"lock ends 15 minutes after the fifth", {0, 1, 2, 3, 4}, 4 + 900, false},
        {"just before it ends", {0, 1, 2, 3, 4}, 4 + 899, true},
        {"an older burst does not hide a new one", {0, 2000, 2001, 2002, 2003, 2004}, 2010, true},
    };
    for (const lock_case &c : cases) {
        EXPECT_EQ(console_login_locked(c.failures, c.now, p), c.locked) << c.why;
    }
    // No delay below five failures. After that, 250 ms doubles with each failure: 500 at six.
    // Doubling would reach 8000 at the tenth failure. The test checks only that a thousand
    // failures stay at 8000 and bring no lock.
    EXPECT_EQ(console_login_delay_ms(4, p), 0);
    EXPECT_EQ(console_login_delay_ms(5, p), 250);
    EXPECT_EQ(console_login_delay_ms(6, p), 500);
    EXPECT_EQ(console_login_delay_ms(1000, p), 8000) << "a cap, never a lock";
    // An IPv4 client is grouped by its /24 network and an IPv6 client by its /64, so all addresses
    // of one network share a throttle.
    EXPECT_EQ(console_client_network("198.51.100.77"), "198.51.100.0/24");
    EXPECT_EQ(console_client_network("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
}

// A SQLite connection keeps its statements prepared between calls: one run again from its
// own row handler gets a statement of its own (the outer one is not reset under it), one
// stopped after its first row holds no lock that keeps another connection from writing, and
// a kept statement takes each call's values, NULL included.
TEST(ConsoleDb, KeptSqliteStatementsNestStopAndRebind) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kv-console-db-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string target = (dir / "kept.sqlite").string();
    // Removes a file left by an earlier run that had the same process id.
    std::filesystem::remove(target);
    sqlite3 *made = nullptr;
    ASSERT_EQ(sqlite3_open(target.c_str(), &made), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(made,
                           "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('1'), ('2'), ('3');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(made);

    std::string error;
    console_db *db = console_db_open(target.c_str(), console_read_write, &error);
    ASSERT_NE(db, nullptr) << error;
    const char *all = "SELECT x FROM t ORDER BY x";
    std::string outer;
    std::string inner;
    // The handler runs the same statement again for each outer row. The inner run yields all three
    // rows each time (nine in total), and the outer run still sees 1, 2, 3, so the nested run did
    // not reset the outer statement.
    ASSERT_TRUE(console_db_run(
        db, all, {},
        [&](const sql_row &row) {
            outer += row.string(0);
            return console_db_run(
                db, all, {},
                [&](const sql_row &nested) {
                    inner += nested.string(0);
                    return true;
                },
                &error);
        },
        &error))
        << error;
    EXPECT_EQ(outer, "123");
    EXPECT_EQ(inner, "123123123");

    std::string first;
    // The handler stops after the first row. A second connection must then be able to write, which
    // shows the stopped statement holds no lock.
    ASSERT_TRUE(console_db_run(
        db, all, {},
        [&](const sql_row &row) {
            first = row.string(0);
            return false;
        },
        &error));
    EXPECT_EQ(first, "1");
    sqlite3 *writer = nullptr;
    ASSERT_EQ(sqlite3_open(target.c_str(), &writer), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(writer, "INSERT INTO t VALUES ('4')", nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(writer);
    sqlite3_close(writer);

    // $1 is used twice. A NULL parameter takes the IS NULL branch and matches no row. The '4'
    // written by the other connection is seen.
    const char *count = "SELECT count(*) FROM t WHERE x = $1 OR ($1 IS NULL AND x IS NULL)";
    const std::vector<std::pair<sql_param, int64_t>> cases = {
        {sql_param("4"), 1}, {sql_param("9"), 0}, {sql_param(), 0}, {sql_param("2"), 1}};
    for (const auto &[param, expected] : cases) {
        int64_t n = -1;
        ASSERT_TRUE(console_db_run(
            db, count, {param},
            [&](const sql_row &row) {
                n = row.integer(0);
                return true;
            },
            &error))
            << error;
        // The same kept statement runs with each call's value, the NULL case included, and no
        // earlier value stays bound.
        EXPECT_EQ(n, expected) << param.value_or("NULL");
    }
    console_db_close(db);
    std::filesystem::remove_all(dir);
}

// A read-only connection of the console's stays read-only whatever "options" its URI carries
// (the URI's own value is kept, with the read-only default added after it).
TEST(ConsoleDb, ReadOnlySessionsStayReadOnlyWithTheUrisOwnOptions) {
    // The PostgreSQL URI comes from the test environment. Without it the test is skipped.
    const char *uri = getenv("KV_TEST_PG_URI");
    if (uri == nullptr) {
        GTEST_SKIP() << "KV_TEST_PG_URI is not set: run the test through ctest";
    }
    // One option unrelated to read-only, and one that tries to turn read-only off. The session
    // must report "on" either way.
    const std::string options[] = {
        "options=-c%20search_path%3Dpublic",
        "options=-c%20default_transaction_read_only%3Doff",
    };
    for (const std::string &o : options) {
        const std::string target = std::string(uri) + "&" + o;
        std::string error;
        console_db *db = console_db_open(target.c_str(), console_read_only, &error);
        ASSERT_NE(db, nullptr) << error;
        std::string shown;
        EXPECT_TRUE(console_db_run(
            db, "SHOW default_transaction_read_only", {},
            [&](const sql_row &row) {
                shown = row.string(0);
                return true;
            },
            &error))
            << error;
        EXPECT_EQ(shown, "on") << o;
        // A write must fail on this connection, whatever its URI carried.
        EXPECT_FALSE(
            console_db_exec(db, "CREATE TABLE console_read_only_probe (x INTEGER)", &error))
            << o;
        console_db_close(db);
    }
}

TEST(ConsoleRecords, PlaceholderIdentifiers) {
    // Matching ignores case and the spaces around a value. Both the empty string and blanks count
    // as placeholders.
    const char *placeholders[] = {
        "",
        "   ",
        "0",
        "00000000-0000-0000-0000-000000000000",
        "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF",
        "ffffffff-ffff-ffff-ffff-ffffffffffff",
        "03000200-0400-0500-0006-000700080009",
        "To be filled by O.E.M.",
        "to be filled by o.e.m.",
        " Default string ",
        "System Serial Number",
        "None",
        "N/A",
        "Not Applicable",
        "000000",
    };
    for (const char *p : placeholders) {
        EXPECT_TRUE(is_placeholder_identifier(p)) << '"' << p << '"';
    }
    // The whole trimmed value must equal a placeholder. A value that contains one ("Nonexistent")
    // or lacks its last dot ("To be filled by O.E.M") is a real identifier.
    const char *real[] = {
        "4C4C4544-0042-3510-8052-B4C04F4A4E31",
        "7R2MLN2",
        "/7R2MLN2/CNWSC0087I00NL/",
        "FFFFFFFF", // not UUID-shaped: a real serial may be all F
        "10",
        "Nonexistent",
        "To be filled by O.E.M",
    };
    for (const char *r : real) {
        EXPECT_FALSE(is_placeholder_identifier(r)) << '"' << r << '"';
    }
    stored_request fields;
    // Fields are separated by '#', and some fields are two values joined by '&'. The board serial
    // is the part after '&' in "B&BS".
    EXPECT_TRUE(split_stored_request("P#D#N#T#S&U#C&I#M#B&BS#F&FS#", &fields));
    EXPECT_EQ(fields[request_field_board_serial], "BS");
    // Rejected for a '#' where the layout needs '&', and for text after the last separator.
    EXPECT_FALSE(split_stored_request("P#D#N#T#S#U#C&I#M#B&BS#F&FS#", &fields))
        << "a separator out of its order";
    EXPECT_FALSE(split_stored_request("P#D#N#T#S&U#C&I#M#B&BS#F&FS#x", &fields));
}

} // namespace
