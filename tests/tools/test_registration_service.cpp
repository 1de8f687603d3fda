// The registration service as a program: real HTTPS on loopback with a test authority, real
// SQLite, bodies posted with libcurl. Malformed, truncated, oversized and replayed bodies must
// not crash it, must get the right verdict, and must leave nothing in the database that should
// not be there.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "registration_form.h"
#include "service_database.h"
#include "service_fixture.h"

namespace {

using load::ca_file;
using load::cert_dir;
using load::service_binary;

struct stored_row {
    int verdict;
    bool has_content; // email, digest or a record stored
    bool replay;
    std::string reason;
    std::string email;
};

std::vector<stored_row> rows_of(const std::string &db_path) {
    std::vector<stored_row> rows;
    for (const auto &r :
         sqlite_rows(db_path, "SELECT verdict, email IS NOT NULL OR hardware_digest IS NOT NULL OR"
                              " request_record IS NOT NULL OR marketing_record IS NOT NULL OR"
                              " content_digest IS NOT NULL, replay_of IS NOT NULL, reason, email"
                              " FROM registrations ORDER BY id")) {
        rows.push_back({std::atoi(r[0].c_str()), r[1] == "1", r[2] == "1", r[3], r[4]});
    }
    return rows;
}

using RegistrationService = load::service_test;

fixture::sealed_values values_now() {
    const time_t now = time(nullptr);
    return fixture::seal(fixture::request_record(), fixture::marketing_record(now), now);
}

TEST_F(RegistrationService, PendingThenAcceptedBothStoredAndListed) {
    const auto v = values_now();
    const proc::reply first = post(fixture::form_body(v, "WaitForEmail"));
    ASSERT_EQ(first.status, 200) << first.error;
    EXPECT_EQ(first.body, verdict_text(KV_VERDICT_WAIT_FOR_EMAIL));
    const proc::reply final_reply = post(fixture::form_body(v, "ops&co@keller-werkzeuge.de"));
    EXPECT_EQ(final_reply.body, verdict_text(KV_VERDICT_ACCEPTED));

    const auto rows = rows_of(db);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].verdict, KV_VERDICT_WAIT_FOR_EMAIL);
    EXPECT_EQ(rows[1].verdict, KV_VERDICT_ACCEPTED);
    EXPECT_TRUE(rows[0].has_content && rows[1].has_content);
    EXPECT_EQ(rows[1].email, "ops&co@keller-werkzeuge.de") << "the address, decoded once";

    const proc::result listed = proc::run(service_binary, {"--list", "--json", "--db", db});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 2);
    EXPECT_NE(listed.out.find("\"verdict\":-3"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("\"email\":\"ops&co@keller-werkzeuge.de\""), std::string::npos);
    EXPECT_NE(listed.out.find("\"hardware_digest\":\"0123456789abcdef"), std::string::npos);
    const proc::result plain = proc::run(service_binary, {"--list", "--db", db});
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 2) << plain.out;
    // The newest row of its own day, and none from the day after (its date from the listing).
    const size_t stamp = listed.out.rfind("\"received_utc\":\"");
    ASSERT_NE(stamp, std::string::npos) << listed.out;
    const std::string today = listed.out.substr(stamp + 16, 10);
    tm day{};
    ASSERT_NE(strptime(today.c_str(), "%Y-%m-%d", &day), nullptr) << today;
    const time_t next = timegm(&day) + 86400;
    char tomorrow[11];
    strftime(tomorrow, sizeof tomorrow, "%Y-%m-%d", gmtime(&next));
    const proc::result newest = proc::run(
        service_binary, {"--list", "--json", "--since", today, "--limit", "1", "--db", db});
    ASSERT_EQ(newest.exit_code, 0) << newest.err;
    EXPECT_EQ(std::count(newest.out.begin(), newest.out.end(), '\n'), 1) << newest.out;
    EXPECT_NE(newest.out.find("\"verdict\":1"), std::string::npos) << newest.out;
    const proc::result none =
        proc::run(service_binary, {"--list", "--since", tomorrow, "--db", db});
    EXPECT_EQ(none.exit_code, 0) << none.err;
    EXPECT_EQ(none.out, "");
}

TEST_F(RegistrationService, FreeMailIsRefusedEvenInCapitals) {
    const auto v = values_now();
    EXPECT_EQ(post(fixture::form_body(v, "someone@gmail.com")).body,
              verdict_text(KV_VERDICT_FREE_MAIL));
    EXPECT_EQ(post(fixture::form_body(v, "someone@GMAIL.COM")).body,
              verdict_text(KV_VERDICT_FREE_MAIL));
    const auto rows = rows_of(db);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].verdict, KV_VERDICT_FREE_MAIL);
}

TEST_F(RegistrationService, MalformedAndTruncatedBodiesKeepNothingButTheirReason) {
    const auto v = values_now();
    const std::string good = fixture::form_body(v, "ops@example.com");
    auto wrong_length = v;
    wrong_length.len_request = "12";
    const std::vector<std::string> bodies = {
        "",
        "req=&email=&marketing=&len_request=&len_marketing=",
        good.substr(0, 700),
        good.substr(0, good.size() - 3),
        good + "&extra=1",
        fixture::form_body(wrong_length, "ops@example.com"),
        fixture::form_body(v, "ops@example.com\x1b[2J"),
        std::string(4000, '%'),
        std::string("req=") + std::string(1, '\0') + "&email=x",
    };
    for (const std::string &body : bodies) {
        const proc::reply r = post(body);
        EXPECT_EQ(r.status, 200) << r.error;
        EXPECT_EQ(r.body, verdict_text(KV_VERDICT_MALFORMED))
            << "body of " << body.size() << " bytes";
    }
    const auto rows = rows_of(db);
    ASSERT_EQ(rows.size(), bodies.size()) << "every request is recorded";
    for (const stored_row &row : rows) {
        EXPECT_EQ(row.verdict, KV_VERDICT_MALFORMED);
        EXPECT_FALSE(row.has_content) << "a malformed request keeps only its reason";
        EXPECT_FALSE(row.reason.empty());
    }
    // Still serving after all of it.
    EXPECT_EQ(post(good).body, verdict_text(KV_VERDICT_ACCEPTED));
}

TEST_F(RegistrationService, OversizedBodyIsRefusedUnreadAndUnstored) {
    const auto v = values_now();
    const std::string body =
        fixture::form_body(v, "ops@example.com") + "&pad=" + std::string(5000, 'A');
    const proc::reply r = post(body);
    EXPECT_EQ(r.status, 413) << r.error;
    EXPECT_TRUE(rows_of(db).empty());
}

// A body that stops before its Content-Length: the client gives up half-way.
size_t read_half(char *buffer, size_t size, size_t count, void *user) {
    auto *rest = static_cast<std::string *>(user);
    if (rest->empty()) {
        return CURL_READFUNC_ABORT;
    }
    const size_t n = std::min(rest->size(), size * count);
    memcpy(buffer, rest->data(), n);
    rest->erase(0, n);
    return n;
}

TEST_F(RegistrationService, BodyCutOffMidTransferIsNotStored) {
    const auto v = values_now();
    const std::string body = fixture::form_body(v, "ops@example.com");
    std::string half = body.substr(0, body.size() / 2);
    CURL *curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    std::string reply_body;
    curl_easy_setopt(curl, CURLOPT_URL, service->s.url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_half);
    curl_easy_setopt(curl, CURLOPT_READDATA, &half);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, proc::collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply_body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    EXPECT_NE(curl_easy_perform(curl), CURLE_OK);
    curl_easy_cleanup(curl);
    EXPECT_TRUE(rows_of(db).empty());
    EXPECT_EQ(post(body).body, verdict_text(KV_VERDICT_ACCEPTED)) << "still serving";
}

TEST_F(RegistrationService, ReplayGetsTheFirstVerdictAndNoSecondCopy) {
    const auto v = values_now();
    const std::string body = fixture::form_body(v, "ops@example.com");
    EXPECT_EQ(post(body).body, verdict_text(KV_VERDICT_ACCEPTED));
    EXPECT_EQ(post(body).body, verdict_text(KV_VERDICT_ACCEPTED));
    EXPECT_EQ(post(fixture::form_body(v, "WaitForEmail")).body,
              verdict_text(KV_VERDICT_WAIT_FOR_EMAIL))
        << "another request";
    const auto rows = rows_of(db);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_FALSE(rows[0].replay);
    EXPECT_TRUE(rows[1].replay);
    EXPECT_FALSE(rows[1].has_content) << "a replay refers to the first row";
    EXPECT_EQ(rows[1].verdict, KV_VERDICT_ACCEPTED);
    EXPECT_FALSE(rows[2].replay);
}

TEST(RegistrationServiceSetup, LoopbackByDefaultAndClearFailures) {
    const std::string db =
        (std::filesystem::temp_directory_path() / ("kv-setup-" + std::to_string(getpid())))
            .string();
    std::string line;
    proc::service s = proc::start_service(
        service_binary,
        {"--cert", cert_dir + "/server.pem", "--key", cert_dir + "/server-key.pem", "--db", db},
        &line);
    ASSERT_GT(s.pid, 0);
    EXPECT_EQ(line.rfind("listening on https://127.0.0.1:", 0), 0u) << line;
    EXPECT_EQ(proc::stop_service(&s).exit_code, 0);
    std::filesystem::remove(db);

    struct row {
        std::vector<std::string> args;
        int exit_code;
        const char *why;
    };
    const row rows[] = {
        {{"--cert", cert_dir + "/ca.pem", "--key", cert_dir + "/server-key.pem", "--db", db},
         2,
         "certificate that does not belong to the key"},
        {{"--cert", cert_dir + "/missing.pem", "--key", cert_dir + "/server-key.pem"},
         2,
         "no certificate file"},
        {{"--cert", cert_dir + "/server.pem", "--key", cert_dir + "/server-key.pem", "--db",
          "/nonexistent-dir/x.sqlite"},
         2,
         "database in a missing folder"},
        {{"--key", cert_dir + "/server-key.pem"}, 1, "no certificate given"},
        {{"--port", "70000"}, 1, "port out of range"},
        {{"--list", "--db", "/nonexistent-dir/x.sqlite"}, 2, "listing a missing database"},
        {{"--list", "--since", "2026-13-01", "--db", db}, 1, "a month that is not there"},
        {{"--list", "--until", "17.12.2026", "--db", db}, 1, "a date not YYYY-MM-DD"},
        {{"--list", "--limit", "0", "--db", db}, 1, "a limit of nothing"},
        {{"--since", "2026-12-01", "--db", db}, 1, "a range without --list"},
    };
    for (const row &r : rows) {
        const proc::result got = proc::run(service_binary, r.args);
        EXPECT_EQ(got.exit_code, r.exit_code) << r.why << "\n" << got.err;
        EXPECT_FALSE(got.err.empty()) << r.why;
    }
    std::filesystem::remove(db);
}

} // namespace
