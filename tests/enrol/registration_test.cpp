#include <ctype.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "enrol/registration.h"
#include "enrol/vendor_constants.h"
#include "registration_fixture.h"
#include "registration_peer.h"

namespace {

// Runs first in a fresh process: no reply has been seen yet.
TEST(RegistrationStatus, IsMinusOneBeforeAnyReply) {
    EXPECT_EQ(registration_status, KV_REGISTRATION_STATUS_AT_START);
}

// The values that the service's replies carry and that the driver compares with.
static_assert(KV_REGISTRATION_STATUS_AT_START == -1 && KV_VERDICT_ACCEPTED == 1 &&
              KV_VERDICT_MALFORMED == -1 && KV_VERDICT_FREE_MAIL == -2 &&
              KV_VERDICT_WAIT_FOR_EMAIL == -3 && KV_VERDICT_OTHER_REFUSAL == -4);

// The reply table. "unchanged" rows start from a value no reply can give, so that any write
// shows.
constexpr int32_t untouched = 42;

struct reply_case {
    const char *why;
    std::vector<std::string> pieces; // the body as collect_reply receives it
    int32_t expected;
};

const reply_case reply_cases[] = {
    {"just 1", {"1"}, KV_VERDICT_ACCEPTED},
    {"1 and a line feed", {"1\n"}, KV_VERDICT_ACCEPTED},
    {"1 followed by digits", {"1234"}, KV_VERDICT_ACCEPTED},
    {"1 followed by text", {"1 accepted, thanks"}, KV_VERDICT_ACCEPTED},
    {"-1", {"-1"}, KV_VERDICT_MALFORMED},
    {"-1 followed by more", {"-19"}, KV_VERDICT_MALFORMED},
    {"-2", {"-2\n"}, KV_VERDICT_FREE_MAIL},
    {"-3", {"-3 pending"}, KV_VERDICT_WAIT_FOR_EMAIL},
    {"- and another digit", {"-0"}, KV_VERDICT_OTHER_REFUSAL},
    {"- and a 4", {"-4"}, KV_VERDICT_OTHER_REFUSAL},
    {"- and a letter", {"-x"}, KV_VERDICT_OTHER_REFUSAL},
    {"- and a second -", {"--"}, KV_VERDICT_OTHER_REFUSAL},
    {"only -", {"-"}, KV_VERDICT_OTHER_REFUSAL},
    {"a blank first", {" 1"}, untouched},
    {"+ first", {"+1"}, untouched},
    {"0 first", {"0"}, untouched},
    {"an error page", {"<html>1</html>"}, untouched},
    // The registration service's answer to a network over its store rate (429).
    {"a rate refusal", {KV_RATE_LIMITED_REPLY "60 s\n"}, untouched},
    {"empty piece only", {""}, untouched},
    {"no piece at all", {}, untouched},
    // Only the whole body so far counts, so a later piece corrects an early verdict.
    {"- then 3", {"-", "3"}, KV_VERDICT_WAIT_FOR_EMAIL},
    {"- then 2 then text", {"-", "2", "abc"}, KV_VERDICT_FREE_MAIL},
    {"- then an empty piece", {"-", ""}, KV_VERDICT_OTHER_REFUSAL},
    {"1 then -", {"1", "-2"}, KV_VERDICT_ACCEPTED},
    {"blank then 1", {" ", "1"}, untouched},
};

TEST(CollectReply, SetsStatusByTheFirstBytesOfTheWholeBody) {
    for (const reply_case &c : reply_cases) {
        set_registration_status(untouched);
        reply_buffer_t reply = {nullptr, 0};
        std::string body;
        for (const std::string &piece : c.pieces) {
            std::string copy = piece; // collect_reply takes a char *
            EXPECT_EQ(collect_reply(copy.data(), 1, copy.size(), &reply), piece.size()) << c.why;
            body += piece;
        }
        EXPECT_EQ(registration_status, c.expected) << c.why;
        ASSERT_EQ(reply.length, body.size()) << c.why;
        if (!c.pieces.empty()) {
            ASSERT_NE(reply.text, nullptr) << c.why;
            EXPECT_EQ(std::string(reply.text, reply.length), body) << c.why;
            EXPECT_EQ(reply.text[reply.length], '\0') << c.why;
        }
        free(reply.text);
    }
}

TEST(CollectReply, CountsSizeTimesCountAndKeepsZeroBytes) {
    set_registration_status(untouched);
    reply_buffer_t reply = {nullptr, 0};
    char data[] = {'-', '\0', '3', 'x', 'y', 'z'};
    EXPECT_EQ(collect_reply(data, 3, 2, &reply), 6u);
    ASSERT_EQ(reply.length, 6u);
    EXPECT_EQ(memcmp(reply.text, data, 6), 0);
    EXPECT_EQ(reply.text[6], '\0');
    EXPECT_EQ(registration_status, KV_VERDICT_OTHER_REFUSAL)
        << "a zero second byte is 'any other byte'";
    free(reply.text);
}

void *failing_realloc(void *, size_t) {
    return nullptr;
}

void collect_with_failing_heap() {
    registration_set_reply_realloc(failing_realloc);
    char piece[] = "1";
    reply_buffer_t reply = {nullptr, 0};
    collect_reply(piece, 1, 1, &reply);
    fputs("went on after the failure\n", stderr);
}

void collect_beyond_the_address_space(size_t length_so_far, size_t size, size_t count) {
    char piece[] = "1";
    reply_buffer_t reply = {piece, length_so_far};
    collect_reply(piece, size, count, &reply);
    fputs("went on after the failure\n", stderr);
}

TEST(CollectReplyDeathTest, EndsTheProcessWhenTheReplyCannotBeStored) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(collect_with_failing_heap(), ::testing::ExitedWithCode(1),
                "^realloc\\(\\) failed\n$");
    // Sizes whose sum does not fit in size_t cannot be stored either.
    EXPECT_EXIT(collect_beyond_the_address_space(SIZE_MAX - 1, 1, 1), ::testing::ExitedWithCode(1),
                "^realloc\\(\\) failed\n$");
    EXPECT_EXIT(collect_beyond_the_address_space(0, SIZE_MAX / 2, 3), ::testing::ExitedWithCode(1),
                "^realloc\\(\\) failed\n$");
}

// Observes collect_reply's growth through its reallocation seam: how many pieces arrived, the
// status in front of each, and the size of the last block.
struct growth_log {
    std::vector<int32_t> status_before_piece;
    size_t last_size = 0;
};
growth_log growth;

void *logging_realloc(void *block, size_t size) {
    growth.status_before_piece.push_back(registration_status);
    growth.last_size = size;
    return realloc(block, size);
}

// The same, keeping spare room: a block grows by doubling and is handed back as it is while
// it has room (realloc's contract allows both). A 20 MB body arrives in some 1300 pieces, and
// the sanitizer build's realloc copies the whole block for each; this keeps that test quick
// there while the exact growth is what every other test uses.
struct roomy_block {
    void *block = nullptr;
    size_t capacity = 0;
};
roomy_block roomy;

void *roomy_logging_realloc(void *block, size_t size) {
    growth.status_before_piece.push_back(registration_status);
    growth.last_size = size;
    if (block != nullptr && block == roomy.block && size <= roomy.capacity) {
        return block;
    }
    const size_t capacity = block == roomy.block ? std::max(size, 2 * roomy.capacity) : size;
    void *grown = realloc(block, capacity);
    if (grown != nullptr) {
        roomy = {grown, capacity};
    }
    return grown;
}

std::string captured_post(const std::string &req, const char *email, const std::string &marketing,
                          int *result) {
    ::testing::internal::CaptureStderr();
    *result = post_registration_form(req.c_str(), email, marketing.c_str(), "866", "170");
    return ::testing::internal::GetCapturedStderr();
}

struct https_case {
    const char *why;
    peer_reply reply;
    int32_t expected;
};

TEST_F(RegistrationTest, VerdictOfRepliesOverHttps) {
    const https_case cases[] = {
        {"1 with a line feed", body_reply("1\n"), KV_VERDICT_ACCEPTED},
        {"-2", body_reply("-2"), KV_VERDICT_FREE_MAIL},
        {"an error page", body_reply("<html>error</html>"), untouched},
        {"HTTP 500 whose body begins with 1", body_reply("1 but failed", 500), KV_VERDICT_ACCEPTED},
        {"HTTP 404 with -1", body_reply("-1", 404), KV_VERDICT_MALFORMED},
        {"empty body", peer_reply{}, untouched},
    };
    for (const https_case &c : cases) {
        start_peer({c.reply});
        set_registration_status(untouched);
        int result = 0;
        EXPECT_EQ(captured_post(req, "WaitForEmail", marketing, &result), "") << c.why;
        EXPECT_EQ(registration_status, c.expected) << c.why;
        EXPECT_EQ(result, c.expected) << c.why;
        EXPECT_EQ(peer_requests(peer).size(), 1u) << c.why;
        peer_stop(peer);
        peer = nullptr;
    }
}

TEST_F(RegistrationTest, BodyInTwoPiecesEndsWithTheVerdictOfBoth) {
    peer_reply reply;
    reply.pieces = {"-", "3"};
    start_peer({reply});
    set_registration_status(untouched);
    growth = {};
    registration_set_reply_realloc(logging_realloc);
    int result = 0;
    EXPECT_EQ(captured_post(req, "WaitForEmail", marketing, &result), "");
    // The pieces really arrived one by one: the first set -4, the second corrected it.
    EXPECT_EQ(growth.status_before_piece, (std::vector<int32_t>{untouched, -4}));
    EXPECT_EQ(registration_status, KV_VERDICT_WAIT_FOR_EMAIL);
    EXPECT_EQ(result, -3);
}

TEST_F(RegistrationTest, TwentyMegabyteBodyIsCollectedWhole) {
    constexpr size_t size = 20u * 1000 * 1000;
    std::string body(size, 'x');
    body.replace(0, 3, "-2\n");
    start_peer({body_reply(body)});
    growth = {};
    roomy = {};
    registration_set_reply_realloc(roomy_logging_realloc);
    int result = 0;
    EXPECT_EQ(captured_post(req, "WaitForEmail", marketing, &result), "");
    EXPECT_EQ(registration_status, KV_VERDICT_FREE_MAIL);
    EXPECT_EQ(growth.last_size, size + 1) << "the last block holds the whole body and its NUL";
}

// Requests in a row keep the verdict of the earlier one unless a later reply brings its own.
TEST_F(RegistrationTest, VerdictStandsUntilALaterReplyReplacesIt) {
    struct sequence {
        const char *why;
        peer_reply second;
        int32_t expected;
        bool fails;
    };
    peer_reply closed;
    closed.close_without_answer = true;
    const sequence cases[] = {
        {"final request fails in transport", closed, 1, true},
        {"final reply -2", body_reply("-2"), KV_VERDICT_FREE_MAIL, false},
        {"final reply empty", peer_reply{}, 1, false},
        {"final reply with another first byte", body_reply("OK"), KV_VERDICT_ACCEPTED, false},
    };
    for (const sequence &c : cases) {
        start_peer({body_reply("1"), c.second});
        set_registration_status(KV_REGISTRATION_STATUS_AT_START);
        int result = 0;
        EXPECT_EQ(captured_post(req, "WaitForEmail", marketing, &result), "") << c.why;
        EXPECT_EQ(registration_status, KV_VERDICT_ACCEPTED) << c.why;
        const std::string errors =
            captured_post(req, "someone@company.example", marketing, &result);
        EXPECT_EQ(errors.empty(), !c.fails) << c.why << ": " << errors;
        EXPECT_EQ(registration_status, c.expected) << c.why;
        EXPECT_EQ(peer_requests(peer).size(), 2u) << c.why;
        peer_stop(peer);
        peer = nullptr;
    }
}

// A local port that refuses connections: bound, never listening, and held until the test
// ends so that nothing else can take it.
int refusing_socket(uint16_t *port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

struct failure_case {
    const char *why;
    CURLcode code; // the transfer's result, whose text must appear
};

TEST_F(RegistrationTest, TransportFailureGivesOneLineAndLeavesTheStatus) {
    peer_authority *stranger = peer_authority_new("an authority nobody trusts");
    ASSERT_NE(stranger, nullptr);
    peer_reply closed;
    closed.close_without_answer = true;
    // Every peer here would answer "-1" if the exchange got a reply through.
    const failure_case cases[] = {
        {"connection closed without an answer", CURLE_GOT_NOTHING},
        {"certificate signed by an untrusted authority", CURLE_PEER_FAILED_VERIFICATION},
        {"certificate for another host name", CURLE_PEER_FAILED_VERIFICATION},
        {"nothing listens on the port", CURLE_COULDNT_CONNECT},
        // With the build's own trust (an empty bundle: libcurl's store) verification is on
        // too; a vendor bundle would not know the test authority either.
        {"the built-in trust does not know the test authority", CURLE_PEER_FAILED_VERIFICATION},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const failure_case &c = cases[i];
        int held = -1;
        std::string refused_url;
        switch (i) {
        case 0:
            start_peer({closed});
            break;
        case 1:
            start_peer({body_reply("-1")}, stranger);
            break;
        case 2:
            start_peer({body_reply("-1")}, nullptr, {"registration.other.example"});
            break;
        case 3: {
            uint16_t port = 0;
            held = refusing_socket(&port);
            ASSERT_GE(held, 0);
            refused_url = "https://127.0.0.1:" + std::to_string(port) + "/dr.php";
            registration_set_target(refused_url.c_str(), ca_file.c_str());
            break;
        }
        default:
            if (kv_ca_bundle[0] != '\0') {
                continue; // a vendor bundle that is missing gives another code
            }
            start_peer({body_reply("-1")});
            registration_set_target(url.c_str(), nullptr);
            break;
        }
        set_registration_status(KV_VERDICT_ACCEPTED);
        int result = 0;
        const std::string errors = captured_post(req, "WaitForEmail", marketing, &result);
        EXPECT_EQ(errors, std::string("XX Failed: ") + curl_easy_strerror(c.code) + "\n") << c.why;
        EXPECT_EQ(registration_status, KV_VERDICT_ACCEPTED) << c.why;
        EXPECT_EQ(result, 1) << c.why;
        if (peer != nullptr) {
            EXPECT_EQ(peer_connections(peer), 1u) << c.why << ": sent once, no retry";
            EXPECT_EQ(peer_requests(peer).size(), i == 0 ? 1u : 0u) << c.why;
            peer_stop(peer);
            peer = nullptr;
        }
        if (held >= 0) {
            close(held);
        }
    }
    peer_authority_free(stranger);
}

// The form as the service sees it, decoded by the peer's own parser.
std::vector<form_field> decoded_form(const peer_request &request) {
    std::vector<form_field> fields;
    EXPECT_TRUE(peer_decode_form(request.body, &fields)) << request.body;
    return fields;
}

TEST_F(RegistrationTest, FirstRequestIsThePlainFiveFieldForm) {
    start_peer({body_reply("-3")});
    int result = 0;
    EXPECT_EQ(captured_post(req, "WaitForEmail", marketing, &result), "");
    const std::vector<peer_request> requests = peer_requests(peer);
    ASSERT_EQ(requests.size(), 1u);
    const peer_request &r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/dr.php");
    EXPECT_EQ(r.body, "req=" + req + "&email=WaitForEmail&marketing=" + marketing +
                          "&len_request=866&len_marketing=170");
    EXPECT_EQ(r.body.size(), 2114u + 3 + 3);
    const std::string *type = peer_header(r, "Content-Type");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(*type, "application/x-www-form-urlencoded");
    const std::string *length = peer_header(r, "Content-Length");
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(*length, std::to_string(r.body.size()));
    for (const char *absent : {"User-Agent", "Cookie", "Authorization", "Expect"}) {
        EXPECT_EQ(peer_header(r, absent), nullptr) << absent << " was sent";
    }
    const std::vector<form_field> fields = decoded_form(r);
    ASSERT_EQ(fields.size(), 5u);
    const char *names[] = {"req", "email", "marketing", "len_request", "len_marketing"};
    const std::string values[] = {req, "WaitForEmail", marketing, "866", "170"};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(fields[i].name, names[i]);
        EXPECT_EQ(fields[i].value, values[i]) << names[i];
    }
    EXPECT_EQ(registration_status, KV_VERDICT_WAIT_FOR_EMAIL);
}

// What lies between "&email=" and "&marketing=" in the raw body.
std::string raw_email_field(const std::string &body) {
    const size_t start = body.find("&email=");
    const size_t end = body.find("&marketing=");
    EXPECT_NE(start, std::string::npos);
    EXPECT_NE(end, std::string::npos);
    return body.substr(start + 7, end - start - 7);
}

std::string all_nonzero_bytes() {
    std::string bytes;
    for (int b = 1; b < 256; b++) {
        bytes += static_cast<char>(b);
    }
    return bytes;
}

TEST_F(RegistrationTest, AddressArrivesUnchangedAfterDecoding) {
    const std::string addresses[] = {
        "someone@company.example",
        "a&b=c@company.example",             // would split the form unescaped
        "first+last@company.example",        // "+" would decode to a blank
        "100%sure@company.example",          // "%" would start an escape
        "two words@company.example",         // the blank
        "Zo\xEB.M\xFCller@soci\xE9t\xE9.fr", // Windows-1252 letters above 0x7F
        "\x80\xFF@x.example",                // the euro sign and the highest byte
        "&email=WaitForEmail&len_request=1", // a form inside the address
        "",                                  // an empty address passes screening
        all_nonzero_bytes(),
    };
    std::vector<peer_reply> replies(std::size(addresses), body_reply("1"));
    start_peer(replies);
    const std::regex encoded("([A-Za-z0-9._~-]|%[0-9A-F]{2})*");
    for (const std::string &address : addresses) {
        int result = 0;
        EXPECT_EQ(captured_post(req, address.c_str(), marketing, &result), "") << address;
    }
    const std::vector<peer_request> requests = peer_requests(peer);
    ASSERT_EQ(requests.size(), std::size(addresses));
    for (size_t i = 0; i < requests.size(); i++) {
        const std::string &address = addresses[i];
        const std::string raw = raw_email_field(requests[i].body);
        EXPECT_TRUE(std::regex_match(raw, encoded)) << raw;
        // Escapes stand only for bytes that need them, so the raw field is exactly
        // unreserved characters as they are and three bytes for each other byte.
        size_t expected_size = 0;
        for (const char ch : address) {
            const bool plain = (isalnum(static_cast<unsigned char>(ch)) && ch > 0) ||
                               strchr("-._~", ch) != nullptr;
            expected_size += plain ? 1 : 3;
        }
        EXPECT_EQ(raw.size(), expected_size) << raw;
        EXPECT_EQ(requests[i].body.size(), 2102u + raw.size() + 3 + 3);
        const std::vector<form_field> fields = decoded_form(requests[i]);
        ASSERT_EQ(fields.size(), 5u) << raw;
        EXPECT_EQ(fields[0].value, req);
        EXPECT_EQ(fields[1].name, "email");
        EXPECT_EQ(fields[1].value, address);
        EXPECT_EQ(fields[2].value, marketing);
        EXPECT_EQ(fields[3].name, "len_request");
        EXPECT_EQ(fields[4].name, "len_marketing");
        // The builder on its own (which the load generator uses) gives the body that was sent.
        size_t length = 0;
        char *built = registration_form_body(req.c_str(), address.c_str(), marketing.c_str(), "866",
                                             "170", &length);
        ASSERT_NE(built, nullptr);
        EXPECT_EQ(std::string(built, length), requests[i].body);
        EXPECT_EQ(strlen(built), length);
        free(built);
    }
    char *empty = registration_form_body(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "req=&email=&marketing=&len_request=&len_marketing=");
    free(empty);
}

} // namespace
