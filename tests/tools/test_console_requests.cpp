// The console's request queue and keys over real stores (SQLite and PostgreSQL): which rows
// open a request and which join one, intake by two consoles at once, the states and notes and
// their events, the filters and counts; through the routes, the roles, the CSRF check, notes
// shown as text, and keys: refused to viewers, to staff and to a console without a signing
// key, issued by an issuer, checked by kv_key against the machine, downloaded, and issued
// again for a machine that moved.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "console_fixture.h"
#include "console_pages.h"
#include "console_requests.h"
#include "enrol/registration_verdict.h"
#include "key/kv_key.h"
#include "request_store.h"
#include "schema_steps.h"
#include "tool_processes.h"

namespace {

using console_fixture::digest_of;
using console_fixture::first_registrations_table;
using console_fixture::machine;
using console_fixture::store_under_test;

// A fixed instant in whole seconds, so due times, overdue spans and key last days come out the
// same on every run; the fixture's clock starts one hour after it.
constexpr time_t day0 = 1797408000; // 2026-12-16T08:00:00Z
// Used both as the Host field and inside the one allowed origin, so every POST that send builds
// passes the origin check.
constexpr const char *host = "127.0.0.1:9443";
// All three fixture accounts share this password; log_in sends it form-encoded, with '+' for each
// space.
constexpr const char *password = "correct horse battery";

// Each test gets a fresh store for the backend named by the test parameter, a console app over it
// with a clock the test controls, and three accounts, one per role: viewer, staff and issuer.
class ConsoleRequests : public console_fixture::store_test {
  protected:
    void SetUp() override {
        make_store("console_requests");
        // When make_store could not provide this backend it marks the test skipped, and nothing
        // further is set up.
        if (IsSkipped()) {
            return;
        }
        std::string error;
        // The console store opens the same target the fixture's db writes registration rows into,
        // so the rows a test adds are what intake reads.
        app.store = open_console_store(db->target().c_str(), 2, &error);
        ASSERT_NE(app.store, nullptr) << error;
        // The lambda captures this rather than a copy of clock, so a test that assigns clock later
        // moves the console's "now" as well.
        app.now = [this] { return clock; };
        // Any wait the console asks for returns at once, so the tests never sleep.
        app.wait = [](int) {};
        app.origins = {std::string("https://") + host};
        // Every account gets the same password and creation time, then its role; a failure here
        // stops the test before any route is tried.
        for (const auto &[name, role] :
             {std::pair{"vera", console_role_viewer}, std::pair{"sam", console_role_staff},
              std::pair{"ida", console_role_issuer}}) {
            ASSERT_EQ(console_add_account(app.store, name, password, day0, &error),
                      console_account_done);
            ASSERT_EQ(console_set_role(app.store, name, role, &error), console_account_done);
        }
    }
    void TearDown() override {
        close_console_store(app.store);
    }

    // Takes the rows in as the console does.
    request_intake_counts intake(console_store *store = nullptr) {
        request_intake_counts counts;
        std::string error;
        EXPECT_TRUE(
            take_in_registrations(store != nullptr ? store : app.store, clock, &counts, &error))
            << error;
        return counts;
    }
    // Lists at most 100 requests, passing the fixture clock as "now", so due and overdue figures
    // follow the test's clock.
    std::vector<request_summary> requests(const request_filter &filter = {}) {
        std::vector<request_summary> out;
        std::string error;
        EXPECT_TRUE(list_requests(app.store, filter, clock, 100, &out, &error)) << error;
        return out;
    }
    // Fails the test if the read errs or the id is unknown, so callers can use the returned detail
    // directly.
    request_detail detail(int64_t id) {
        request_detail d;
        bool found = false;
        std::string error;
        EXPECT_TRUE(read_request(app.store, id, &d, &found, &error)) << error;
        EXPECT_TRUE(found);
        return d;
    }

    console_reply send(const std::string &method, const std::string &target,
                       const std::string &body = "", const std::string &cookie = "") {
        http_request r;
        r.method = method;
        // Splits the target at the first '?': "/requests?mine=1" gives path "/requests" and query
        // "mine=1"; without a '?', the query is empty and the whole target is the path.
        const size_t q = target.find('?');
        r.path = target.substr(0, q);
        r.query = q == std::string::npos ? "" : target.substr(q + 1);
        r.fields.emplace_back("host", host);
        if (!cookie.empty()) {
            r.fields.emplace_back("cookie", "kv_session=" + cookie);
        }
        // Only POSTs carry an origin field, matching the one origin allowed in SetUp; GETs go
        // without one.
        if (method == "POST") {
            r.fields.emplace_back("origin", std::string("https://") + host);
        }
        r.body = body;
        r.client_address = "192.0.2.50";
        return console_route(app, r);
    }
    // Logs in through the route and returns the session cookie value: "kv_session=" is 11
    // characters, and the 64 after it are taken as the session. An empty string comes back if no
    // set-cookie field was sent.
    std::string log_in(const std::string &name) {
        const console_reply r =
            send("POST", "/login", "name=" + name + "&password=correct+horse+battery");
        EXPECT_EQ(r.response.status, 303U) << r.response.body;
        for (const auto &[n, v] : r.response.fields) {
            if (n == "set-cookie") {
                return v.substr(11, 64);
            }
        }
        return "";
    }
    // Turns the hex session cookie back into raw bytes, two hex digits per byte ("4a7f" gives
    // 0x4a, 0x7f), then derives the CSRF token the console expects from those bytes. A trailing
    // odd digit is ignored by the i + 1 bound.
    static std::string csrf_of(const std::string &cookie) {
        std::string token;
        for (size_t i = 0; i + 1 < cookie.size(); i += 2) {
            token.push_back(static_cast<char>(std::stoi(cookie.substr(i, 2), nullptr, 16)));
        }
        return console_csrf_token(token);
    }
    // Puts a correct CSRF field ahead of the given fields and sends the session cookie; to test a
    // missing token, send is called directly instead.
    console_reply post(const std::string &cookie, const std::string &path,
                       const std::string &fields) {
        return send("POST", path, "csrf=" + csrf_of(cookie) + "&" + fields, cookie);
    }
    // A desk with a signing key from a fixed seed (the tests' own).
    void give_signing_key() {
        // Replaces any desk the app had, so a test can first run without a signing key and then
        // call this to give one.
        app.requests = std::make_shared<console_request_desk>();
        app.requests->signing = std::make_unique<signing_key>();
        uint8_t seed[32];
        // Seed bytes are 1, 8, 15, ..., 218 (7 * 31 + 1), all within uint8_t, so the key pair is
        // the same on every run.
        for (int i = 0; i < 32; ++i) {
            seed[i] = static_cast<uint8_t>(7 * i + 1);
        }
        ASSERT_TRUE(signing_key_from_seed(seed, app.requests->signing.get()));
    }

    console_app app;
    // One hour after day0: a request opened at day0 has 47 hours left of its 48.
    time_t clock = day0 + 3600;
};

// Another machine: its own digest and identifiers.
machine other_machine() {
    machine m;
    m.digest = digest_of('b');
    m.uuid = "9A1F7C3E-5B2D-4E8A-A6C1-0D3F5E7B9C21";
    m.board_serial = "/CN1374052K00LP/";
    m.firmware_serial = "5CG7301QZX";
    return m;
}

TEST_P(ConsoleRequests, AcceptedRowsOpenRequestsAndTheSameMachineJoinsItsOpenOne) {
    machine a;
    a.digest = digest_of('a');
    // add returns the verdict the row was stored with; these tests expect 1 for rows meant to
    // reach the queue, and KV_VERDICT_ codes below for rows that are not.
    ASSERT_EQ(db->add(a, "kim@works.example", day0), 1);
    // The first row of a machine opens a request.
    EXPECT_EQ(intake().opened, 1);
    // The same machine again, and after a memory upgrade (another digest, the identifiers
    // agree): both join; the other machine from the same domain opens its own, not a first.
    ASSERT_EQ(db->add(a, "kim@works.example", day0 + 60), 1);
    // Same identifiers, new digest and memory size: the test expects this row to join the request
    // opened above rather than open another.
    machine upgraded = a;
    upgraded.digest = digest_of('c');
    upgraded.memory = "34359738368";
    ASSERT_EQ(db->add(upgraded, "kim@works.example", day0 + 120), 1);
    ASSERT_EQ(db->add(other_machine(), "lee@works.example", day0 + 180), 1);
    // Rows that open nothing: malformed, free mail, the placeholder address, a replay.
    db->add_malformed(day0 + 200);
    // Fresh identifiers and digest, so that only its address or its placeholder address can decide
    // whether it opens anything.
    machine free_mail = other_machine();
    free_mail.digest = digest_of('d');
    free_mail.uuid = "11111111-2222-3333-4444-555555555555";
    free_mail.board_serial = "BOARD-D";
    free_mail.firmware_serial = "FW-D";
    EXPECT_EQ(db->add(free_mail, "someone@gmail.com", day0 + 210), KV_VERDICT_FREE_MAIL);
    EXPECT_EQ(db->add(free_mail, KV_PENDING_EMAIL, day0 + 220), KV_VERDICT_WAIT_FOR_EMAIL);
    {
        // Built and stored directly, bypassing db->add, so the same sealed registration can be
        // committed twice; both commits succeed, and intake must open only one request for the
        // pair.
        const auto v = fixture::seal(console_fixture::request_of(free_mail),
                                     fixture::marketing_record(day0), day0);
        registration_judgement j{};
        ASSERT_TRUE(judge_registration(fixture::form_body(v, "ann@third.example"), day0, &j));
        for (int i = 0; i < 2; ++i) { // the second is a replay of the first
            const store_result r =
                store_registration(db->writer(), j, day0 + 230, "192.0.2.10",
                                   store_clock::now() + std::chrono::seconds(10));
            ASSERT_EQ(r.outcome, store_committed) << r.error;
        }
    }
    // Of the six rows added since the first intake, two open requests (the other machine, the
    // first of the pair) and two join the one already open (the repeat and the upgraded digest);
    // the malformed, free-mail, placeholder and replayed rows do neither.
    const request_intake_counts counts = intake();
    EXPECT_EQ(counts.opened, 2) << "the other machine and the first of the replayed pair";
    EXPECT_EQ(counts.joined, 2);
    // Two more intakes at the same clock both find nothing new, so every row is taken in at most
    // once.
    EXPECT_EQ(intake().opened + intake().joined, 0) << "a row is taken in once";

    // Listed in the order they were opened; the first keeps its earliest registration time as its
    // opening time even though its digest comes from the newest row.
    const std::vector<request_summary> open = requests();
    ASSERT_EQ(open.size(), 3U);
    EXPECT_EQ(open[0].email, "kim@works.example");
    EXPECT_EQ(open[0].registrations, 3);
    EXPECT_EQ(open[0].digest, digest_of('c')) << "the newest registration's machine";
    EXPECT_EQ(open[0].opened, day0) << "opened when the first registration arrived";
    // Due is 48 hours after opening: day0 + 172800.
    EXPECT_EQ(open[0].due, day0 + 48 * 3600);
    EXPECT_TRUE(open[0].first);
    EXPECT_EQ(open[1].email, "lee@works.example");
    EXPECT_FALSE(open[1].first) << "works.example asked before";
    EXPECT_EQ(open[2].email, "ann@third.example");
    EXPECT_TRUE(open[2].first);

    // Closed, the machine's request takes no more: a new registration opens a new request,
    // which is not a first one.
    std::string error;
    // An actor with a time text, an account name, account id 0 and a client address; later tests
    // pass a real account id where the check needs it.
    const request_actor who{"2026-12-16T09:00:00Z", "sam", 0, "192.0.2.50"};
    // "closed" is accepted here with the reason "duplicate"; the state test shows the same state
    // refused with no reason or with "lost interest".
    ASSERT_EQ(set_request_state(app.store, open[0].id, "closed", "duplicate", who, &error),
              request_change_done);
    ASSERT_EQ(db->add(upgraded, "kim@works.example", day0 + 400), 1);
    EXPECT_EQ(intake().opened, 1);
    // Still three listed: the closed request drops out of the default list and the new one appears
    // last.
    const std::vector<request_summary> after = requests();
    ASSERT_EQ(after.size(), 3U);
    EXPECT_EQ(after[2].email, "kim@works.example");
    EXPECT_FALSE(after[2].first) << "this machine asked before";
    EXPECT_EQ(detail(open[0].id).history.front().kind, "request opened");

    // Erasing the address blanks it in its requests too.
    int64_t erased = 0;
    // Matching ignores case, as the upper-case local part still finds the rows; 4 equals the rows
    // stored with this address (at day0, +60, +120 and +400).
    ASSERT_TRUE(console_erase_email(app.store, "KIM@works.example",
                                    {"2026-12-16T09:05:00Z", "", "sam", "192.0.2.50", ""}, &erased,
                                    &error))
        << error;
    EXPECT_EQ(erased, 4);
    // Both of that address's requests, the closed one and the new one, lose it; the other domain's
    // request keeps its address.
    EXPECT_EQ(detail(open[0].id).summary.email, "");
    EXPECT_EQ(detail(after[2].id).summary.email, "");
    EXPECT_EQ(detail(open[1].id).summary.email, "lee@works.example");
}

TEST_P(ConsoleRequests, TwoConsolesTakingInAtOnceOpenEachRequestOnce) {
    // Each machine registers twice, 100 seconds apart, so a correct intake opens 24 requests and
    // joins 24 rows.
    constexpr int machines = 24;
    for (int i = 0; i < machines; ++i) {
        machine m;
        char digit[3];
        // Three bytes hold two digits and the terminator, enough for i below 100; the digest is 62
        // 'e' plus two digits, 64 characters.
        snprintf(digit, sizeof digit, "%02d", i);
        m.digest = std::string(62, 'e') + digit;
        m.uuid = "4C4C4544-0042-3510-8052-0000000000" + std::string(digit);
        m.board_serial = std::string("BOARD-") + digit;
        m.firmware_serial = std::string("FW-") + digit;
        ASSERT_EQ(db->add(m, "buyer" + std::to_string(i) + "@shop.example", day0 + i), 1);
        ASSERT_EQ(db->add(m, "buyer" + std::to_string(i) + "@shop.example", day0 + i + 100), 1);
    }
    std::string error;
    // A second console store over the same target, so the two intakes race through separate
    // connections rather than one.
    console_store *second = open_console_store(db->target().c_str(), 1, &error);
    ASSERT_NE(second, nullptr) << error;
    request_intake_counts one;
    request_intake_counts two;
    // Both intakes run at once; the sums below, with two registrations per request, show that no
    // request was opened twice and no row was taken in twice, whichever console won each row.
    std::thread other([&] { one = intake(second); });
    two = intake();
    other.join();
    close_console_store(second);
    EXPECT_EQ(one.opened + two.opened, machines);
    EXPECT_EQ(one.joined + two.joined, machines);
    const std::vector<request_summary> open = requests();
    ASSERT_EQ(open.size(), static_cast<size_t>(machines));
    for (const request_summary &r : open) {
        EXPECT_EQ(r.registrations, 2) << r.email;
    }
}

TEST_P(ConsoleRequests, StatesNotesAndFiltersAreCheckedAndRecorded) {
    machine a;
    a.digest = digest_of('a');
    ASSERT_EQ(db->add(a, "kim@works.example", day0), 1);
    // Registered 50 hours after the first; with the clock a minute later, the first request is 50
    // hours old and past its 48, while the second is one minute old.
    ASSERT_EQ(db->add(other_machine(), "lee@other.example", day0 + 50 * 3600), 1);
    clock = day0 + 50 * 3600 + 60;
    intake();
    const std::vector<request_summary> open = requests();
    ASSERT_EQ(open.size(), 2U);
    // The oldest, and so the overdue one.
    const int64_t id = open[0].id;
    std::string error;
    const request_actor sam{"2026-12-18T10:01:00Z", "sam", 0, "192.0.2.50"};
    // Run in order against one request, so the accepted steps chain: new to contacted, then to
    // awaiting payment. The refused cases are a reason given where none belongs, "closed" with no
    // reason or with an unlisted one, and a state name that does not exist.
    struct state_case {
        const char *state;
        const char *reason;
        request_change_result result;
    } cases[] = {
        {"contacted", "", request_change_done},
        {"contacted", "declined", request_change_bad_input},
        {"closed", "", request_change_bad_input},
        {"closed", "lost interest", request_change_bad_input},
        {"shipped", "", request_change_bad_input},
        {"awaiting payment", "", request_change_done},
    };
    for (const state_case &c : cases) {
        EXPECT_EQ(set_request_state(app.store, id, c.state, c.reason, sam, &error), c.result)
            << c.state << " / " << c.reason;
    }
    // An id with no request gives not_found rather than bad_input.
    EXPECT_EQ(set_request_state(app.store, 999999, "contacted", "", sam, &error),
              request_change_not_found);
    // An empty note and one a byte over request_note_max_bytes are both refused; a note at exactly
    // the limit is not tried here.
    EXPECT_EQ(add_request_note(app.store, id, "", sam, &error), request_change_bad_input);
    EXPECT_EQ(
        add_request_note(app.store, id, std::string(request_note_max_bytes + 1, 'x'), sam, &error),
        request_change_bad_input);
    EXPECT_EQ(add_request_note(app.store, id, "called, wants two seats", sam, &error),
              request_change_done);
    const request_detail d = detail(id);
    EXPECT_EQ(d.summary.state, "awaiting payment");
    ASSERT_EQ(d.notes.size(), 1U);
    EXPECT_EQ(d.notes[0].account, "sam");
    std::vector<std::string> kinds;
    for (const console_event &e : d.history) {
        kinds.push_back(e.kind + ":" + e.detail);
    }
    // Refused changes leave no event. The opening event names its registration id and that it was
    // a first request, and the note event's detail is empty, so the note text is kept out of the
    // history.
    EXPECT_EQ(kinds,
              (std::vector<std::string>{
                  "request opened:registration " + std::to_string(d.registration_ids[0]) +
                      ", first request",
                  "request state:contacted", "request state:awaiting payment", "request note:"}));

    // The first request is overdue (opened 50 h ago), the second not.
    int64_t n_open = 0;
    int64_t n_overdue = 0;
    ASSERT_TRUE(count_requests(app.store, clock, &n_open, &n_overdue, &error)) << error;
    EXPECT_EQ(n_open, 2);
    EXPECT_EQ(n_overdue, 1);
    request_filter overdue;
    overdue.overdue = true;
    ASSERT_EQ(requests(overdue).size(), 1U);
    EXPECT_EQ(requests(overdue)[0].id, id);
    request_filter by_state;
    // Only the second request is still "new"; the first moved to awaiting payment.
    by_state.state = "new";
    ASSERT_EQ(requests(by_state).size(), 1U);
    EXPECT_NE(requests(by_state)[0].id, id);
    // Logs in only to learn the staff account's id, which claiming and the owner filter need.
    const console_login login =
        console_check_login(app.store, "sam", password, "192.0.2.1", clock, {}, &error);
    ASSERT_EQ(login.outcome, console_login_accepted);
    const int64_t sam_id = login.account_id;
    ASSERT_EQ(claim_request(app.store, id, true, {"t", "sam", sam_id, ""}, &error),
              request_change_done);
    // The owner filter matches by account id, and the summary reports the owner by name.
    request_filter mine;
    mine.owner_id = sam_id;
    ASSERT_EQ(requests(mine).size(), 1U);
    EXPECT_EQ(requests(mine)[0].owner, "sam");
}

TEST_P(ConsoleRequests, MetricsReadTheCountsFromTheStoreAtMostEvery30Seconds) {
    // The desk holds the last counts read from the store; the metrics registered here and
    // request_counts both read through it.
    console_request_desk desk;
    metrics_registry registry;
    add_request_metrics(&registry, &desk, app.store);
    // Set to -1, so a call that wrote nothing would not pass as zero.
    int64_t open = -1;
    int64_t overdue = -1;
    // The first call reads the store (nothing is open yet) and holds that figure.
    ASSERT_TRUE(request_counts(&desk, app.store, clock, &open, &overdue));
    EXPECT_EQ(open, 0);
    machine a;
    a.digest = digest_of('a');
    // Registered 49 hours before the clock, so its request is already past due when taken in.
    ASSERT_EQ(db->add(a, "kim@works.example", clock - 49 * 3600), 1);
    intake();
    // At 29 s the held figure is returned without a read; at 30 s the store is read again. So the
    // counts refresh once 30 seconds have passed, not sooner.
    ASSERT_TRUE(request_counts(&desk, app.store, clock + 29, &open, &overdue));
    EXPECT_EQ(open, 0) << "still the figure of 29 s ago";
    ASSERT_TRUE(request_counts(&desk, app.store, clock + 30, &open, &overdue));
    EXPECT_EQ(open, 1);
    EXPECT_EQ(overdue, 1);
    // The rendered text has one line per gauge, each with the value the last read found.
    const std::string text = registry.render();
    EXPECT_NE(text.find("\nkv_requests_open 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nkv_requests_overdue 1\n"), std::string::npos) << text;
}

TEST_P(ConsoleRequests, PagesWorkRequestsByRoleAndShowNotesAsText) {
    machine a;
    a.digest = digest_of('a');
    ASSERT_EQ(db->add(a, "kim@works.example", day0), 1);
    const std::string vera = log_in("vera");
    const std::string sam = log_in("sam");
    // The Requests page takes the new registration in.
    console_reply list = send("GET", "/requests", "", vera);
    ASSERT_EQ(list.response.status, 200U);
    std::smatch m;
    // Takes the request id from the first detail link on the list page.
    ASSERT_TRUE(std::regex_search(list.response.body, m, std::regex("/request\\?id=(\\d+)")));
    const std::string id = m[1].str();
    // Opened at day0, due 48 hours later, viewed at day0 + 1 h: 47 h 0 min left.
    EXPECT_NE(list.response.body.find("47 h 0 min left"), std::string::npos);

    // Each refusal is tried with a valid CSRF token, so the 403 comes from the viewer role, not
    // the token.
    EXPECT_EQ(post(vera, "/request/claim", "id=" + id).response.status, 403U) << "a viewer";
    EXPECT_EQ(post(vera, "/erase", "email=kim%40works.example").response.status, 403U);
    // A staff session with no csrf field is refused too.
    EXPECT_EQ(send("POST", "/request/claim", "id=" + id, sam).response.status, 403U)
        << "no CSRF token";
    EXPECT_EQ(post(sam, "/request/claim", "id=" + id).response.status, 303U);
    // The note is the URL-encoded text of a script element; the detail page must show it escaped.
    EXPECT_EQ(post(sam, "/request/note", "id=" + id + "&note=%3Cscript%3Ealert(1)%3C%2Fscript%3E")
                  .response.status,
              303U);
    EXPECT_EQ(post(sam, "/request/state", "id=" + id + "&state=contacted").response.status, 303U);
    // "closed" with no reason is refused at the route as well, with 400.
    EXPECT_EQ(post(sam, "/request/state", "id=" + id + "&state=closed").response.status, 400U);

    const std::string page = send("GET", "/request?id=" + id, "", vera).response.body;
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    // The request now shows the state and owner set above, and its page lists claim, note and
    // state events.
    EXPECT_NE(page.find("<span id=\"state\">contacted</span>"), std::string::npos);
    EXPECT_NE(page.find("<span id=\"owner\">sam</span>"), std::string::npos);
    for (const char *event : {"request claimed", "request note", "request state"}) {
        EXPECT_NE(page.find(event), std::string::npos) << event;
    }
    // Filters are kept in the URL: mine for sam shows it, for vera nothing; overdue after 48 h.
    EXPECT_NE(send("GET", "/requests?mine=1", "", sam).response.body.find("/request?id=" + id),
              std::string::npos);
    EXPECT_EQ(send("GET", "/requests?mine=1", "", vera).response.body.find("/request?id=" + id),
              std::string::npos);
    // Due at day0 + 48 h, viewed at 49 h: overdue by 1 h 0 min. A fresh login is made at the new
    // clock.
    clock = day0 + 49 * 3600;
    const std::string late =
        send("GET", "/requests?overdue=1", "", log_in("vera")).response.body; // a new session
    EXPECT_NE(late.find("class=\"overdue\""), std::string::npos);
    EXPECT_NE(late.find("overdue by 1 h 0 min"), std::string::npos);
}

TEST_P(ConsoleRequests, KeysAreIssuedOnlyByAnIssuerWithTheSigningKeyAndCheckOnTheMachine) {
    machine a;
    a.digest = digest_of('a');
    ASSERT_EQ(db->add(a, "kim@works.example", day0), 1);
    std::string error;
    // Adding the same feature twice gives exists, and a name with a space gives bad_input; only
    // "reports" is offered to the key order.
    ASSERT_EQ(add_key_feature(app.store, "reports", day0, &error), console_account_done);
    ASSERT_EQ(add_key_feature(app.store, "reports", day0, &error), console_account_exists);
    EXPECT_EQ(add_key_feature(app.store, "bad name", day0, &error), console_account_bad_input);
    intake();
    const int64_t id = requests()[0].id;
    const std::string rid = "id=" + std::to_string(id);
    const std::string sam = log_in("sam");
    const std::string ida = log_in("ida");
    const std::string order = rid + "&kind=evaluation&feature=reports";

    // Without a signing key nobody issues, and the page says why.
    EXPECT_EQ(post(ida, "/request/key", order).response.status, 403U);
    EXPECT_NE(send("GET", "/request?" + rid, "", ida).response.body.find("no-signing-key"),
              std::string::npos);
    give_signing_key();
    // With the signing key in place, refusals come from the role and the form: staff get 403, and
    // an unknown feature or a product key with a last_day field gets 400.
    EXPECT_EQ(post(sam, "/request/key", order).response.status, 403U) << "staff do not issue";
    EXPECT_EQ(post(ida, "/request/key", rid + "&kind=evaluation&feature=nosuch").response.status,
              400U);
    EXPECT_EQ(post(ida, "/request/key", rid + "&kind=product&last_day=2027-01-01").response.status,
              400U);
    // The machine has its identifiers, so the issue page lacks the digest-only marker.
    const console_reply issued = post(ida, "/request/key", order);
    ASSERT_EQ(issued.response.status, 200U) << issued.response.body;
    EXPECT_EQ(issued.response.body.find("digest-only"), std::string::npos);

    const request_detail d = detail(id);
    // Issuing moves the request to "keyed" and records one key with its kind, last day and
    // features.
    EXPECT_EQ(d.summary.state, "keyed");
    ASSERT_EQ(d.keys.size(), 1U);
    const stored_key &key = d.keys[0];
    EXPECT_EQ(key.kind, "evaluation");
    // Issued on 2026-12-16, counted as day 1: sixteen December days and fourteen in January make
    // thirty, so the key's last day is 2027-01-14.
    EXPECT_EQ(key.last_day, "2027-01-14") << "30 days counting the issue day";
    EXPECT_EQ(key.features, std::vector<std::string>{"reports"});

    // The key is good on the machine, by kv_key with the desk's verifying key.
    const std::u16string record = console_fixture::request_of(a);
    kv_key_result result{};
    EXPECT_EQ(kv_key_check(key.text.data(), key.text.size(),
                           reinterpret_cast<const uint16_t *>(record.data()), record.size(),
                           app.requests->signing->public_key().data(), {2026, 12, 20}, &result),
              KV_KEY_VALID);
    EXPECT_EQ(std::string(result.address), "kim@works.example");

    // Downloaded as a file; events name the key's id, never its text.
    const console_reply file = send("GET", "/key?id=" + key.key_id, "", sam);
    ASSERT_EQ(file.response.status, 200U);
    EXPECT_EQ(file.response.body, key.text);
    const std::string page = send("GET", "/request?" + rid, "", sam).response.body;
    EXPECT_NE(page.find("href=\"mailto:kim@works.example?subject="), std::string::npos);
    std::vector<console_event> events;
    ASSERT_TRUE(console_list_events(app.store, 100, &events, &error));
    int key_events = 0;
    // Forty characters from just after the key's first line stand for its body; no event detail
    // may contain them. If the text had no newline, find's npos + 1 wraps to 0 and the start of
    // the text is used instead.
    const std::string body_line = key.text.substr(key.text.find('\n') + 1, 40);
    for (const console_event &e : events) {
        EXPECT_EQ(e.detail.find(body_line), std::string::npos) << e.kind;
        // Counts issue and download events that name the key's id; one of each is expected.
        key_events += (e.kind == "key issued" || e.kind == "key download") &&
                      e.detail.find(key.key_id) != std::string::npos;
    }
    EXPECT_EQ(key_events, 2);

    // The machine moves (new board and firmware: only the UUID agrees): its machine page offers
    // to issue again, which binds the new digest.
    machine moved = a;
    moved.digest = digest_of('f');
    moved.board_serial = "/NEWBOARD/";
    moved.firmware_serial = "NEWFW";
    ASSERT_EQ(db->add(moved, "kim@works.example", day0 + 7200), 1);
    const std::string machine_page =
        send("GET", "/machine?digest=" + digest_of('f'), "", ida).response.body;
    // The new digest's machine page offers a reissue and names the earlier key's id.
    EXPECT_NE(machine_page.find("/machine/reissue"), std::string::npos);
    EXPECT_NE(machine_page.find(key.key_id), std::string::npos);
    // Reissue follows the same roles as issuing: staff get 403, the issuer gets 200.
    EXPECT_EQ(post(sam, "/machine/reissue", "digest=" + digest_of('f')).response.status, 403U);
    ASSERT_EQ(post(ida, "/machine/reissue", "digest=" + digest_of('f')).response.status, 200U);
    const request_detail again = detail(id);
    // Two keys now, the newest first; the new key binds the new digest and keeps the first key's
    // last day rather than starting a new term.
    ASSERT_EQ(again.keys.size(), 2U) << "the moved machine joined its request";
    EXPECT_EQ(again.keys[0].digest, digest_of('f'));
    EXPECT_EQ(again.keys[0].last_day, key.last_day);
    const std::u16string moved_record = console_fixture::request_of(moved);
    EXPECT_EQ(kv_key_check(again.keys[0].text.data(), again.keys[0].text.size(),
                           reinterpret_cast<const uint16_t *>(moved_record.data()),
                           moved_record.size(), app.requests->signing->public_key().data(),
                           {2026, 12, 20}, &result),
              KV_KEY_VALID);
    // The first key against the moved machine's record fails as another machine, not as an invalid
    // key.
    EXPECT_EQ(kv_key_check(key.text.data(), key.text.size(),
                           reinterpret_cast<const uint16_t *>(moved_record.data()),
                           moved_record.size(), app.requests->signing->public_key().data(),
                           {2026, 12, 20}, &result),
              KV_KEY_OTHER_MACHINE)
        << "the old key: another digest, one identifier agrees";
}

TEST_P(ConsoleRequests, AKeyOfAMachineWithoutTwoIdentifiersSaysItBindsByTheDigestAlone) {
    machine bare;
    bare.digest = digest_of('9');
    // A UUID, a board serial holding common placeholder text and no firmware serial; the test
    // expects such a machine to count as lacking two identifiers.
    bare.uuid = "03000200-0400-0500-0006-000700080009";
    bare.board_serial = "To be filled by O.E.M.";
    ASSERT_EQ(db->add(bare, "kim@works.example", day0), 1);
    give_signing_key();
    const std::string ida = log_in("ida");
    // Only visiting the list page takes the registration in before the request is looked up.
    send("GET", "/requests", "", ida);
    const int64_t id = requests()[0].id;
    EXPECT_NE(send("GET", "/request?id=" + std::to_string(id), "", ida)
                  .response.body.find("id=\"digest-only\""),
              std::string::npos);
    // A product key is issued with no feature and no last day.
    const console_reply issued =
        post(ida, "/request/key", "id=" + std::to_string(id) + "&kind=product");
    ASSERT_EQ(issued.response.status, 200U);
    EXPECT_NE(issued.response.body.find("binds by the hardware digest alone"), std::string::npos);
    EXPECT_TRUE(detail(id).keys[0].digest_only);
}

TEST_P(ConsoleRequests, CommandsSetRolesAndKeepTheKeyFeatures) {
    // Each run puts --db first and feeds the given input on stdin; every step passes the same
    // line, which the account commands take as the password.
    auto run = [&](std::vector<std::string> args, const std::string &input = "") {
        args.insert(args.begin(), {"--db", db->target()});
        return proc::run(KV_SERVICE_BINARY, args, input);
    };
    const struct {
        std::vector<std::string> args;
        int exit_code;
        const char *out;
    } steps[] = {
        {{"--add-console-account", "olga", "--role", "viewer"}, 0, ""},
        {{"--add-console-account", "otto", "--role", "owner"}, 1, ""},
        {{"--add-console-account", "paul"}, 0, ""},
        {{"--set-console-role", "paul", "issuer"}, 0, ""},
        {{"--set-console-role", "nobody", "staff"}, 1, ""},
        {{"--set-console-role", "paul"}, 1, ""},
        {{"--list-console-accounts", "--role", "staff"}, 1, ""},
        {{"--add-key-feature", "reports"}, 0, ""},
        {{"--add-key-feature", "export.pdf"}, 0, ""},
        {{"--add-key-feature", "reports"}, 1, ""},
        {{"--add-key-feature", "two words"}, 1, ""},
        {{"--list-key-features"}, 0, "export.pdf\nreports\n"},
    };
    for (const auto &step : steps) {
        const proc::result r = run(step.args, "a long enough secret\n");
        EXPECT_EQ(r.exit_code, step.exit_code)
            << step.args[0] << " " << step.args[1] << ": " << r.err;
        // An empty expected output means output is not checked for that step.
        if (*step.out != 0) {
            EXPECT_EQ(r.out, step.out);
        }
    }
    // Confirms through the console store that the commands left each account with the role asked
    // for and the password read from stdin.
    std::string error;
    const struct {
        const char *name;
        console_role role;
    } expected[] = {{"olga", console_role_viewer}, {"paul", console_role_issuer}};
    for (const auto &e : expected) {
        const console_login login = console_check_login(app.store, e.name, "a long enough secret",
                                                        "192.0.2.1", clock, {}, &error);
        ASSERT_EQ(login.outcome, console_login_accepted) << e.name;
        console_role role = console_role_staff;
        ASSERT_TRUE(console_account_role(app.store, login.account_id, &role, &error)) << error;
        EXPECT_EQ(role, e.role) << e.name;
    }
    // The account given the unknown role "owner" was not created, so its login is refused.
    EXPECT_EQ(console_check_login(app.store, "otto", "a long enough secret", "192.0.2.1", clock, {},
                                  &error)
                  .outcome,
              console_login_refused)
        << "a bad role adds no account";
}

TEST(ConsoleSigningKey, AServiceRefusesAKeyFileOthersMayReadAndNeverShowsIt) {
    // The key file is made beside the store's target so it lives in the test's own directory.
    store_under_test db(false, "console_signing_key");
    const std::filesystem::path dir = std::filesystem::path(db.target()).parent_path();
    const std::string key_file = (dir / "signing.key").string();
    std::string public_hex;
    std::string error;
    ASSERT_TRUE(new_signing_key_file(key_file, &public_hex, &error)) << error;
    // Adding group read leaves the key file readable by more than its owner; the service must then
    // exit 2 and name --signing-key in its error.
    std::filesystem::permissions(key_file, std::filesystem::perms::group_read,
                                 std::filesystem::perm_options::add);
    const std::string cert_dir = KV_TEST_CERT_DIR;
    const proc::result r = proc::run(
        KV_SERVICE_BINARY,
        {"--port", "0", "--cert", cert_dir + "/server.pem", "--key", cert_dir + "/server-key.pem",
         "--db", db.target(), "--console-listen", "127.0.0.1:0", "--signing-key", key_file});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("--signing-key"), std::string::npos) << r.err;
    std::ifstream in(key_file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The 64 characters after the file's first space are taken as the seed, and that text must
    // appear in neither output stream of the refused run.
    const std::string seed = text.substr(text.find(' ') + 1, 64);
    ASSERT_EQ(seed.size(), 64U);
    EXPECT_EQ((r.out + r.err).find(seed), std::string::npos);
    // Without --console-listen, --signing-key is refused with exit 1 instead.
    EXPECT_EQ(
        proc::run(KV_SERVICE_BINARY, {"--db", db.target(), "--signing-key", key_file}).exit_code, 1)
        << "--signing-key goes with --console-listen";
}

// A store of version 4 with an account and a registration takes the requests step: the account
// becomes an issuer, and the row from before opens no request (a new one does).
TEST_P(ConsoleRequests, TheStepMakesAccountsIssuersAndLeavesEarlierRowsOutOfTheQueue) {
    const bool postgres = std::string(GetParam()) == "postgres";
    // Builds a version-4 store as SQL text: the first registrations table, then every schema step
    // up to version 4, each followed by ';'.
    std::string version_four = first_registrations_table(postgres, 4);
    for (const schema_step &step : schema_steps) {
        if (step.version <= 4) {
            version_four += step.sql(postgres) + ";";
        }
    }
    // One account with a placeholder password hash and one registration row, both from before the
    // requests step.
    version_four += "INSERT INTO console_accounts (name, password_hash, created_utc) VALUES"
                    " ('old', 'x', '2026-01-01T00:00:00Z');"
                    "INSERT INTO registrations (received_utc, client_address, verdict, email,"
                    " hardware_digest) VALUES ('2026-01-01T00:00:00Z', '192.0.2.1', 1,"
                    " 'old@keller-werkzeuge.de', '" +
                    digest_of('0') + "');";
    pg::database database;
    std::string target;
    // Made only for its path; the SQLite version-4 file is written next to it.
    const store_under_test scratch(false, "console_requests_step");
    if (postgres) {
        // When no PostgreSQL database is available this skips the test.
        KV_USE_DATABASE(&database);
        ASSERT_EQ(pg::exec(database.uri, version_four), "");
        target = database.uri;
    } else {
        target = scratch.target() + ".v4";
        sqlite3 *old = nullptr;
        ASSERT_EQ(sqlite3_open(target.c_str(), &old), SQLITE_OK);
        char *message = nullptr;
        ASSERT_EQ(sqlite3_exec(old, version_four.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << message;
        sqlite3_close(old);
    }
    std::string error;
    // Opening the stores over the version-4 target is what the test relies on to apply the later
    // steps: afterwards the old account is an issuer.
    registration_store *writer =
        open_registration_store(target.c_str(), store_for_starting, &error);
    ASSERT_NE(writer, nullptr) << error;
    console_store *store = open_console_store(target.c_str(), 1, &error);
    ASSERT_NE(store, nullptr) << error;
    // The stored hash 'x' matches no password, so a real one is set before logging in.
    EXPECT_EQ(console_set_password(store, "old", password, &error), console_account_done);
    const console_login login =
        console_check_login(store, "old", password, "192.0.2.1", clock, {}, &error);
    // Starts at viewer so the read must change it to pass.
    console_role role = console_role_viewer;
    ASSERT_TRUE(console_account_role(store, login.account_id, &role, &error)) << error;
    EXPECT_EQ(role, console_role_issuer);
    request_intake_counts counts;
    ASSERT_TRUE(take_in_registrations(store, clock, &counts, &error)) << error;
    // The row stored before the step opens no request.
    EXPECT_EQ(counts.opened, 0) << "a row from before the step";
    machine a;
    a.digest = digest_of('a');
    const auto v =
        fixture::seal(console_fixture::request_of(a), fixture::marketing_record(day0), day0);
    registration_judgement j{};
    ASSERT_TRUE(judge_registration(fixture::form_body(v, "kim@works.example"), day0, &j));
    // A row committed after the step is taken in and opens one request.
    ASSERT_EQ(store_registration(writer, j, day0, "192.0.2.10",
                                 store_clock::now() + std::chrono::seconds(10))
                  .outcome,
              store_committed);
    ASSERT_TRUE(take_in_registrations(store, clock, &counts, &error)) << error;
    EXPECT_EQ(counts.opened, 1);
    close_console_store(store);
    close_registration_store(writer);
    // Only the SQLite file is removed here.
    if (!postgres) {
        std::filesystem::remove(target);
    }
}

// Each TEST_P above runs once per backend; GetParam returns the name, which the step test compares
// to "postgres".
INSTANTIATE_TEST_SUITE_P(Backends, ConsoleRequests, ::testing::Values("sqlite", "postgres"));

} // namespace
