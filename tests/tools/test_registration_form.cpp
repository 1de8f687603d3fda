// The registration service's judgement of a POST body: the form, the records under the key of
// the request's date or the day before, the address, and the verdict of the reply table.
#include <gtest/gtest.h>

#include <cstring>

#include "form_decoding.h"
#include "registration_form.h"
#include "sealing_fixture.h"

namespace {

constexpr time_t sealed_at = 1797408000;   // 2026-12-16T08:00:00Z
constexpr time_t received = sealed_at + 5; // the first request follows the sealing at once

std::string body_of(std::string_view email, time_t when = sealed_at) {
    const auto values =
        fixture::seal(fixture::request_record(), fixture::marketing_record(when - 2), when);
    return fixture::form_body(values, email);
}

registration_judgement judge(const std::string &body, time_t now = received) {
    registration_judgement j{};
    EXPECT_TRUE(judge_registration(body, now, &j));
    return j;
}

TEST(PercentDecode, RunsEscapesAndBlanks) {
    struct decoding {
        const char *text;
        bool plus_is_blank;
        bool ok;
        const char *out;
    };
    const decoding cases[] = {
        {"", true, true, ""},
        {"abc-_XYZ09", true, true, "abc-_XYZ09"},
        {"a+b", true, true, "a b"},
        {"a+b", false, true, "a+b"},
        {"%41%62c", true, true, "Abc"},
        {"x%2By+%2b", true, true, "x+y +"},
        {"run%20one%0Aand%25two", true, true, "run one\nand%two"},
        {"%", true, false, ""},
        {"ab%4", true, false, ""},
        {"%4g", true, false, ""},
        {"%zz", true, false, ""},
        {"end%", true, false, ""},
    };
    for (const decoding &c : cases) {
        std::string out = "left over";
        EXPECT_EQ(percent_decode(c.text, c.plus_is_blank, &out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.text;
        }
    }
}

TEST(RegistrationVerdict, ByTheReplyTable) {
    struct row {
        std::string email;
        int verdict;
        const char *why;
    };
    const row rows[] = {
        {"WaitForEmail", KV_VERDICT_WAIT_FOR_EMAIL, "the first request of a run"},
        {"m.keller@keller-werkzeuge.de", KV_VERDICT_ACCEPTED, "business address"},
        {"ops+reg@sub.example.co.uk", KV_VERDICT_ACCEPTED, "'+' and subdomains"},
        {"someone@gmail.com", KV_VERDICT_FREE_MAIL, "listed domain"},
        {"someone@GMAIL.com", KV_VERDICT_FREE_MAIL,
         "listed domain in capitals (passes the program)"},
        {"someone@mail.gmail.com", KV_VERDICT_ACCEPTED, "a subdomain is another domain"},
        {"someone@notgmail.com", KV_VERDICT_ACCEPTED, "longer domain with the same letters"},
        {"", KV_VERDICT_MALFORMED, "empty address (passes the program's screening)"},
        {"no-at-sign.example.com", KV_VERDICT_MALFORMED, "no @"},
        {"a@b@example.com", KV_VERDICT_MALFORMED, "two @"},
        {"someone@gmail.com ", KV_VERDICT_MALFORMED, "trailing blank"},
        {"x@localhost", KV_VERDICT_MALFORMED, "one-label domain"},
        {".x@example.com", KV_VERDICT_MALFORMED, "leading dot"},
        {"x@exa_mple.com", KV_VERDICT_MALFORMED, "underscore in the domain"},
        {"m\xfcller@example.de", KV_VERDICT_MALFORMED, "byte above 0x7F"},
        {"waitforemail", KV_VERDICT_MALFORMED, "placeholder in other case is no placeholder"},
    };
    for (const row &r : rows) {
        const registration_judgement j = judge(body_of(r.email));
        EXPECT_EQ(j.verdict, r.verdict) << r.why << " (" << (j.reason ? j.reason : "") << ")";
        EXPECT_STREQ(verdict_text(r.verdict), std::to_string(r.verdict).c_str());
        if (r.verdict != KV_VERDICT_MALFORMED) {
            EXPECT_TRUE(j.records_valid) << r.why;
            EXPECT_EQ(j.email, r.email) << "the address arrives unchanged after decoding";
            EXPECT_EQ(j.hardware_digest.size(), 64u);
        } else {
            EXPECT_FALSE(j.records_valid) << r.why;
            EXPECT_TRUE(j.email.empty() && j.request_utf8.empty()) << "nothing kept: " << r.why;
        }
    }
}

TEST(RegistrationVerdict, KeyOfTheRequestDateOrTheDayBefore) {
    const time_t before_midnight = 1797465599 - 24 * 3600; // 2026-12-15T23:59:59Z
    const std::string body = body_of("ops@keller-werkzeuge.de", before_midnight);
    // Sealed just before midnight, arriving just after it: the previous date's key.
    registration_judgement j = judge(body, before_midnight + 2);
    EXPECT_EQ(j.verdict, KV_VERDICT_ACCEPTED) << (j.reason ? j.reason : "");
    EXPECT_EQ(j.sealing_date.day, 15);
    // The same request two days later opens under neither key.
    j = judge(body, before_midnight + 2 * 24 * 3600);
    EXPECT_EQ(j.verdict, KV_VERDICT_MALFORMED);
    // A request sealed under tomorrow's key (a client clock ahead) does not open today.
    j = judge(body_of("ops@keller-werkzeuge.de", received + 24 * 3600), received);
    EXPECT_EQ(j.verdict, KV_VERDICT_MALFORMED);
}

TEST(RegistrationVerdict, MalformedForms) {
    const auto v =
        fixture::seal(fixture::request_record(), fixture::marketing_record(sealed_at), sealed_at);
    const std::string good = fixture::form_body(v, "ops@example.com");
    ASSERT_EQ(judge(good).verdict, KV_VERDICT_ACCEPTED);
    const std::string tail = "&len_request=" + v.len_request + "&len_marketing=" + v.len_marketing;
    std::string flipped = good;
    flipped[4 + 200] = flipped[4 + 200] == 'A' ? 'B' : 'A'; // the block of the digest's end
    auto long_v = v;
    long_v.len_request = std::to_string(std::stoi(v.len_request) + 2);
    auto odd_v = v;
    odd_v.len_marketing = std::to_string(std::stoi(v.len_marketing) - 1);
    auto swapped = v;
    std::swap(swapped.req, swapped.marketing);
    const auto foreign_prefix =
        fixture::seal(u"KESTRAVONIX/X#" + fixture::request_record().substr(14),
                      fixture::marketing_record(sealed_at), sealed_at);
    const auto separators = fixture::seal(fixture::request_record(u"AT&T"),
                                          fixture::marketing_record(sealed_at), sealed_at);
    const auto stale_marketing = fixture::seal(
        fixture::request_record(), fixture::marketing_record(sealed_at - 3 * 86400), sealed_at);
    struct row {
        std::string body;
        const char *why;
    };
    const row rows[] = {
        {"", "empty body"},
        {"hello", "no form"},
        {good.substr(0, good.size() / 2), "truncated inside req"},
        {good.substr(0, good.rfind('&')), "truncated: len_marketing missing"},
        {good.substr(0, good.size() - 1), "truncated inside the last length"},
        {good + "&x=1", "a sixth field"},
        {good + "&email=a@b.cd", "email twice"},
        {"req=" + v.req + "&email=%4&marketing=" + v.marketing + tail, "bad percent-encoding"},
        {"req=" + v.req.substr(4) + "&email=a%40b.de&marketing=" + v.marketing + tail,
         "req too short"},
        {flipped, "a sealed block of the digest altered"},
        {fixture::form_body(long_v, "ops@example.com"), "request length too long"},
        {fixture::form_body(odd_v, "ops@example.com"), "odd marketing length"},
        {fixture::form_body(swapped, "ops@example.com"), "areas swapped"},
        {fixture::form_body(foreign_prefix, "ops@example.com"), "another prefix"},
        {fixture::form_body(separators, "ops@example.com"), "a value with a separator"},
        {fixture::form_body(stale_marketing, "ops@example.com"), "marketing time days before"},
        {std::string(3000, '&'), "only separators"},
        {good + std::string(1, '\0'), "a NUL behind the body"},
    };
    for (const row &r : rows) {
        const registration_judgement j = judge(r.body);
        EXPECT_EQ(j.verdict, KV_VERDICT_MALFORMED) << r.why;
        EXPECT_NE(j.reason, nullptr) << r.why;
        EXPECT_FALSE(j.records_valid) << r.why;
    }
}

TEST(RegistrationVerdict, ContentDigestSpotsTheSameRequestAgain) {
    const std::string first = body_of("WaitForEmail");
    const std::string final_request = body_of("ops@example.com");
    const registration_judgement a = judge(first);
    const registration_judgement b = judge(first);
    const registration_judgement c = judge(final_request);
    EXPECT_EQ(memcmp(a.content_digest, b.content_digest, 32), 0);
    EXPECT_NE(memcmp(a.content_digest, c.content_digest, 32), 0);
    // The same values written with other (equivalent) escapes are the same request.
    std::string escaped = final_request;
    escaped.replace(escaped.find("ops%40"), 6, "o%70s%40");
    const registration_judgement d = judge(escaped);
    ASSERT_EQ(d.verdict, KV_VERDICT_ACCEPTED);
    EXPECT_EQ(memcmp(c.content_digest, d.content_digest, 32), 0);
}

} // namespace
