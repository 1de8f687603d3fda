// The service's HTTP transport apart from the service: the request checks, client networks,
// the admission table and PROXY headers as tables of cases, and a listener with a route of its own
// on the worker pool, streaming a large body over real TLS on loopback to a slow and then a
// vanishing client, and a listener whose connections are spread over threads of their own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admission_table.h"
#include "client_networks.h"
#include "http_listener.h"
#include "proxy_header.h"
#include "request_checks.h"
#include "store_rate_limit.h"

namespace {

using namespace std::chrono_literals;

// Directory holding the server certificate and key, fixed when the file is built through
// KV_TEST_CERT_DIR; both TLS listeners load server.pem and server-key.pem from it.
const std::string cert_dir = KV_TEST_CERT_DIR;

std::string head_of(const std::string &fields) {
    return "POST /dr.php HTTP/1.1\r\nHost: localhost\r\n" + fields + "\r\n";
}

// Each row pairs a head with the refusal check_request_head must return. A mismatch prints the
// row's reason, followed by the checker's own why when it gives one.
TEST(RequestChecks, EachFaultGetsItsRefusal) {
    struct row {
        std::string head;
        request_refusal refusal;
        const char *why;
    };
    // There are 63 generated fields, and with Host that makes 64, which the default limits accept.
    // The row that adds x-64 has 65 fields and must be refused as too large, so the field cap
    // counts Host.
    const std::string many_fields = [] {
        std::string f;
        for (int i = 0; i < 63; ++i) { // with Host: 64
            f += "x-" + std::to_string(i) + ": 1\r\n";
        }
        return f;
    }();
    const row rows[] = {
        {head_of("Content-Length: 12\r\n"), refusal_none, "a plain length"},
        {head_of(""), refusal_none, "no length: an empty body"},
        {head_of("Content-Length: 0012\r\n"), refusal_none, "leading zeros are still digits"},
        {head_of("Content-Length:\t4 \r\n"), refusal_none, "blanks around the value"},
        {head_of(many_fields), refusal_none, "64 fields"},
        {head_of(many_fields + "x-64: 1\r\n"), refusal_head_too_large, "65 fields"},
        {head_of("Content-Length: 4\r\nContent-Length: 4\r\n"), refusal_malformed,
         "two equal lengths"},
        {head_of("Content-Length: 4\r\ncontent-length: 5\r\n"), refusal_malformed,
         "two lengths, differing"},
        {head_of("Content-Length: 4, 4\r\n"), refusal_malformed, "a list"},
        {head_of("Content-Length: +4\r\n"), refusal_malformed, "a sign"},
        {head_of("Content-Length: 4abc\r\n"), refusal_malformed, "digits and more"},
        {head_of("Content-Length: \r\n"), refusal_malformed, "empty length"},
        {head_of("Content-Length: 4097\r\n"), refusal_body_too_large, "one byte over"},
        {head_of("Content-Length: 4096\r\n"), refusal_none, "at the limit"},
        {head_of("Content-Length: 99999999999999999999999999\r\n"), refusal_body_too_large,
         "a length past 64 bits"},
        {head_of("Transfer-Encoding: chunked\r\n"), refusal_length_required, "chunked"},
        {head_of("Transfer-Encoding: xchunked\r\nContent-Length: 4\r\n"), refusal_length_required,
         "any Transfer-Encoding, whatever the length says"},
        {head_of("Content-Encoding: br\r\nContent-Length: 4\r\n"), refusal_encoded, "br"},
        {head_of("content-encoding: identity\r\n"), refusal_encoded, "even identity"},
        {head_of("X-A: 1\r\n folded\r\n"), refusal_malformed, "a folded line (space)"},
        {head_of("X-A: 1\r\n\tfolded\r\n"), refusal_malformed, "a folded line (tab)"},
        {head_of("no colon here\r\n"), refusal_malformed, "a line without a colon"},
        {head_of("Content-Length : 4\r\n"), refusal_malformed, "a blank before the colon"},
        {head_of(": 4\r\n"), refusal_malformed, "an empty name"},
        {head_of(std::string("X-A: a\0b\r\n", 10)), refusal_malformed, "NUL in a value"},
        {head_of("X-A: a\rb\r\n"), refusal_malformed, "a bare CR"},
        {head_of("X-A: a\nX-B: b\r\n"), refusal_malformed, "a bare LF"},
        {head_of("X-A: a\x01\r\n"), refusal_malformed, "a control character"},
        {"POST /dr.php HTTP/1.1\r\nHost: x\r\n", refusal_malformed, "no blank line at the end"},
        {"GET / HTTP/1.1\r\n\r\n", refusal_malformed, "HTTP/1.1 without a Host"},
        {"GET / HTTP/1.1\r\nX-Host: x\r\n\r\n", refusal_malformed, "X-Host is not a Host"},
        {head_of("host: other\r\n"), refusal_malformed, "two Hosts (HTTP/1.1)"},
        {"GET / HTTP/1.0\r\n\r\n", refusal_none, "HTTP/1.0 without a Host"},
        {"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", refusal_malformed, "two Hosts (HTTP/1.0)"},
    };
    // Default limits, as the rows show: a body of 4096 bytes passes and 4097 fails, 64 fields, and
    // any Transfer-Encoding refused. A length too big for 64 bits is reported as too large, not as
    // malformed.
    const head_limits limits;
    for (const row &r : rows) {
        // got.why may be null, so it is printed only when set.
        const head_check got = check_request_head(r.head, limits);
        EXPECT_EQ(got.refusal, r.refusal) << r.why << (got.why ? std::string(": ") + got.why : "");
    }
    // On success the parsed Content-Length is returned as well, with leading zeros and blanks
    // already dropped by the rows above.
    EXPECT_EQ(check_request_head(head_of("Content-Length: 12\r\n"), limits).content_length, 12u);

    // With allow_transfer_encoding set, chunked framing is reported through .chunked. Even then, a
    // request that also carries Content-Length is refused as malformed.
    head_limits chunked_allowed;
    chunked_allowed.allow_transfer_encoding = true;
    EXPECT_TRUE(
        check_request_head(head_of("Transfer-Encoding: chunked\r\n"), chunked_allowed).chunked);
    EXPECT_EQ(check_request_head(head_of("Transfer-Encoding: chunked\r\nContent-Length: 4\r\n"),
                                 chunked_allowed)
                  .refusal,
              refusal_malformed)
        << "both framings: a request smuggler's favourite";
}

// find_head_end returns the offset just past the blank line, or 0 when no blank line ends within
// the limit. Here "body" is 4 bytes, so the head ends at size − 4. A limit of size − 5 falls one
// byte short of that end, which shows the limit must cover the whole head including its closing
// blank line.
TEST(RequestChecks, HeadIsFoundOnlyWithinItsLimit) {
    const std::string head = head_of("") + "body";
    EXPECT_EQ(find_head_end(head, 8192), head.size() - 4);
    EXPECT_EQ(find_head_end(head, head.size() - 5), 0u) << "the blank line past the limit";
    EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\nHost: x\r\n", 8192), 0u);
    // Counts the bytes of leading CR LF pairs: "\r\n\r\n" gives 4. Bare CRs count as nothing.
    EXPECT_EQ(leading_blank_lines("\r\n\r\nGET"), 4u);
    EXPECT_EQ(leading_blank_lines("\r\rGET"), 0u);
    // A bare LF is seen before the head is whole (it never would be); CR LF split between two
    // reads is not one.
    EXPECT_TRUE(has_bare_lf("GET / HTTP/1.1\nHost: x\n", 8192));
    EXPECT_TRUE(has_bare_lf("\nGET", 8192));
    // A trailing CR may still be followed by LF in the next read, so it is not a bare LF yet.
    EXPECT_FALSE(has_bare_lf("GET / HTTP/1.1\r\nHost: x\r", 8192));
    EXPECT_FALSE(has_bare_lf("GET / HTTP/1.1\r\n", 8192));
    // "GET / HTTP/1.1\r\n" is exactly 16 bytes, so the bare LF sits at offset 16, just outside a
    // limit of 16.
    EXPECT_FALSE(has_bare_lf("GET / HTTP/1.1\r\n\n", 16)) << "past the limit";
    // Pads one field so the head is exactly 8192 bytes. The 5 subtracted is the "X: " prefix plus
    // its CR LF, and the field goes before the final blank line.
    std::string at_limit = head_of("");
    at_limit.insert(at_limit.size() - 2,
                    "X: " + std::string(8192 - at_limit.size() - 5, 'a') + "\r\n");
    ASSERT_EQ(at_limit.size(), 8192u);
    EXPECT_EQ(check_request_head(at_limit, head_limits{}).refusal, refusal_none);
    // One more byte, inserted inside the Host value, makes 8193 bytes. So 8192 is the largest head
    // the defaults take.
    at_limit.insert(30, "a");
    EXPECT_EQ(check_request_head(at_limit, head_limits{}).refusal, refusal_head_too_large);
}

// Origin-form and absolute-form targets both reduce to path and query. The scheme matches in any
// case, a fragment is dropped, and an absolute target with no path becomes "/". A missing
// authority, "*", authority-form, relative and empty targets are refused. Path and query are
// checked only when the split succeeds.
TEST(RequestChecks, TargetsReduceToTheirPath) {
    struct row {
        const char *target;
        bool ok;
        const char *path;
        const char *query;
    };
    const row rows[] = {
        {"/dr.php", true, "/dr.php", ""},
        {"/dr.php?x", true, "/dr.php", "x"},
        {"/dr.php?a=1&b#frag", true, "/dr.php", "a=1&b"},
        {"https://register.example/dr.php?x", true, "/dr.php", "x"},
        {"HTTP://localhost:8443/healthz", true, "/healthz", ""},
        {"https://localhost", true, "/", ""},
        {"https://localhost?q", true, "/", "q"},
        {"https:///dr.php", false, "", ""},
        {"*", false, "", ""},
        {"localhost:443", false, "", ""},
        {"dr.php", false, "", ""},
        {"", false, "", ""},
    };
    for (const row &r : rows) {
        std::string path;
        std::string query;
        EXPECT_EQ(split_request_target(r.target, &path, &query), r.ok) << r.target;
        if (r.ok) {
            EXPECT_EQ(path, r.path) << r.target;
            EXPECT_EQ(query, r.query) << r.target;
        }
    }
}

// A client's network key is its /24 for IPv4 and its /64 for IPv6, and an IPv4-mapped IPv6 address
// is keyed as plain IPv4. So "::1" falls in "::/64".
TEST(ClientNetworks, AddressesCountInTheirNetwork) {
    struct row {
        const char *address;
        const char *key;
    };
    const row rows[] = {
        {"203.0.113.77", "203.0.113.0/24"},
        {"::ffff:203.0.113.77", "203.0.113.0/24"}, // IPv4-mapped: counted as IPv4
        {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"::1", "::/64"},
    };
    for (const row &r : rows) {
        ip_address a;
        ASSERT_TRUE(parse_ip_address(r.address, &a)) << r.address;
        EXPECT_EQ(client_network_key(a), r.key) << r.address;
    }
    ip_address a;
    // A three-part IPv4 address and a bracketed IPv6 address are both rejected.
    EXPECT_FALSE(parse_ip_address("203.0.113", &a));
    EXPECT_FALSE(parse_ip_address("[::1]", &a));
}

TEST(ClientNetworks, NetworksParseAndContain) {
    struct row {
        const char *network;
        const char *address;
        bool contained;
    };
    const row rows[] = {
        {"10.1.0.0/16", "10.1.200.3", true},
        {"10.1.0.0/16", "10.2.0.1", false},
        {"10.1.7.9/16", "10.1.0.1", true}, // bits past the prefix are cleared
        {"10.1.2.3", "10.1.2.3", true},    // a bare address: a network of one
        {"10.1.2.3", "10.1.2.4", false},
        {"0.0.0.0/0", "198.51.100.1", true},
        {"0.0.0.0/0", "2001:db8::1", false}, // families never mix
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "::ffff:10.0.0.1", false},
        {"10.0.0.0/8", "::ffff:10.0.0.1", true}, // mapped addresses are IPv4
        {"10.1.0.0/15", "10.0.255.255", true},   // a prefix inside a byte
        {"10.1.0.0/15", "10.2.0.0", false},
    };
    for (const row &r : rows) {
        ip_network n;
        ip_address a;
        ASSERT_TRUE(parse_ip_network(r.network, &n)) << r.network;
        ASSERT_TRUE(parse_ip_address(r.address, &a)) << r.address;
        EXPECT_EQ(network_contains(n, a), r.contained) << r.network << " " << r.address;
    }
    ip_network n;
    // Rejected: a prefix wider than the family, an empty or non-numeric prefix, a host name, and
    // the empty string.
    for (const char *bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "::/129", "host/8", ""}) {
        EXPECT_FALSE(parse_ip_network(bad, &n)) << bad;
    }
}

// The admission table: which connection goes when the service is full. Each row fills a table
// (connections admitted in order, each then put at its stage with its last progress so many
// seconds after the start), then admits one newcomer.
struct held {
    const char *address;
    // Marks a connection as the balancer's own. In the reserve cases, such connections stay as
    // long as they fit within the reserve.
    bool balancer_own;
    connection_stage stage;
    int progress_s; // its last progress, seconds after the start
};
struct newcomer_case {
    const char *why;
    // Cap on all open connections in the table.
    int total;
    // Cap on the connections from any one client network (/24 or /64).
    int per_network;
    // Places kept back from ordinary connections; the balancer's own connections may use them.
    int reserve;
    const char *exempt; // a CIDR or ""
    std::vector<held> table;
    const char *newcomer;
    bool newcomer_balancer_own;
    admission verdict;
    int evicted; // index into table, -1: none
};

// Each case fills a fresh table, admits one newcomer ten seconds after the start, and checks the
// verdict, the evicted id and the open count.
TEST(AdmissionTable, WhichConnectionGivesWayWhenFull) {
    constexpr connection_stage W = stage_waiting;
    constexpr connection_stage B = stage_between;
    constexpr connection_stage X = stage_busy;
    // A worked case: 203.0.113/24 holds three connections and 198.51.100/24 one, so the newcomer
    // from 192.0.2/24 makes the largest network give way. Its waiting connections last progressed
    // at 5 s and 3 s, so index 2 goes, even though index 0, between requests, is older. In "two
    // short", 203.0.113/24 holds 3; with the newcomer 198.51.100/24 would hold 2. It gives up
    // index 0, its oldest waiting connection.
    const newcomer_case cases[] = {
        {"room left: nobody goes",
         4,
         32,
         0,
         "",
         {{"203.0.113.1", false, W, 0}},
         "192.0.2.1",
         false,
         admitted,
         -1},
        {"the largest network gives up its oldest waiting connection, before an older one "
         "between requests",
         4,
         32,
         0,
         "",
         {{"203.0.113.1", false, B, 0},
          {"203.0.113.2", false, W, 5},
          {"203.0.113.3", false, W, 3},
          {"198.51.100.1", false, W, 1}},
         "192.0.2.1",
         false,
         admitted,
         2},
        {"without a waiting one, the one between requests longest without progress",
         4,
         32,
         0,
         "",
         {{"203.0.113.1", false, B, 4},
          {"203.0.113.2", false, B, 2},
          {"203.0.113.3", false, X, 0},
          {"198.51.100.1", false, W, 0}},
         "192.0.2.1",
         false,
         admitted,
         1},
        {"a network whose connections are all busy keeps them: the next largest gives way",
         5,
         32,
         0,
         "",
         {{"203.0.113.1", false, X, 0},
          {"203.0.113.2", false, X, 0},
          {"203.0.113.3", false, X, 0},
          {"198.51.100.1", false, B, 0},
          {"198.51.100.2", false, W, 7}},
         "192.0.2.1",
         false,
         admitted,
         4},
        {"every network holds one: the newcomer is refused",
         3,
         32,
         0,
         "",
         {{"203.0.113.1", false, W, 0}, {"198.51.100.1", false, W, 0}, {"192.0.2.1", false, W, 0}},
         "192.0.3.1",
         false,
         refused_over_total,
         -1},
        {"a network one short of the largest does not trade places with it",
         4,
         32,
         0,
         "",
         {{"203.0.113.1", false, W, 0},
          {"203.0.113.2", false, W, 0},
          {"198.51.100.1", false, W, 0},
          {"198.51.100.2", false, W, 0}},
         "198.51.100.3",
         false,
         refused_over_total,
         -1},
        {"a network two short of the largest takes one of its places",
         4,
         32,
         0,
         "",
         {{"203.0.113.1", false, W, 0},
          {"203.0.113.2", false, W, 0},
          {"203.0.113.3", false, W, 1},
          {"198.51.100.1", false, W, 0}},
         "198.51.100.2",
         false,
         admitted,
         0},
        {"a network at its cap is refused even with room left",
         10,
         2,
         0,
         "",
         {{"203.0.113.1", false, W, 0}, {"203.0.113.2", false, W, 0}},
         "203.0.113.9",
         false,
         refused_over_network,
         -1},
        {"an exempt network holding more than the reserve gives way",
         4,
         2,
         1,
         "203.0.113.0/24",
         {{"203.0.113.1", false, W, 0},
          {"203.0.113.2", false, W, 1},
          {"203.0.113.3", false, W, 2},
          {"203.0.113.4", false, W, 3}},
         "192.0.2.1",
         false,
         admitted,
         0},
        {"ordinary connections leave the reserve free: an ordinary newcomer is refused",
         4,
         32,
         1,
         "",
         {{"203.0.113.1", false, W, 0}, {"198.51.100.1", false, W, 0}, {"192.0.2.1", false, W, 0}},
         "192.0.3.1",
         false,
         refused_over_total,
         -1},
        {"... and a balancer's own connection takes the reserve",
         4,
         32,
         1,
         "",
         {{"203.0.113.1", false, W, 0}, {"198.51.100.1", false, W, 0}, {"192.0.2.1", false, W, 0}},
         "127.0.12.1",
         true,
         admitted,
         -1},
        {"a client named by the balancer, from the balancer's own network: the balancer's own "
         "connections (within the reserve) stay, the largest client network gives way",
         4,
         32,
         2,
         "",
         {{"127.0.12.1", true, W, 0},
          {"127.0.12.2", true, W, 0},
          {"203.0.113.1", false, W, 2},
          {"203.0.113.2", false, W, 1}},
         "127.0.12.9",
         false,
         admitted,
         3},
        {"IPv6: one /64 is one network, and it gives way to another /64",
         3,
         32,
         0,
         "",
         {{"2001:db8:1:2::1", false, W, 0},
          {"2001:db8:1:2:ffff::2", false, W, 1},
          {"2001:db8:1:3::1", false, W, 0}},
         "2001:db8:1:4::1",
         false,
         admitted,
         0},
        {"IPv6: addresses of the newcomer's /64 count as its network",
         3,
         32,
         0,
         "",
         {{"2001:db8:1:2::1", false, W, 0},
          {"2001:db8:1:2::2", false, W, 1},
          {"2001:db8:1:3::1", false, W, 0}},
         "2001:db8:1:3:abcd::1",
         false,
         refused_over_total,
         -1},
        {"an IPv4-mapped address counts as its IPv4 network",
         2,
         2,
         0,
         "",
         {{"::ffff:203.0.113.1", false, W, 0}, {"203.0.113.2", false, W, 0}},
         "203.0.113.3",
         false,
         refused_over_network,
         -1},
    };
    // A fixed time point rather than the clock, so each case's ages are exact. Progress times and
    // the newcomer's arrival are counted in seconds from it.
    const auto start = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    for (const newcomer_case &c : cases) {
        cap_limits limits;
        limits.total = c.total;
        limits.per_network = c.per_network;
        limits.reserve = c.reserve;
        ip_network exempt;
        // An empty exempt string means the case has no exempt network.
        if (*c.exempt != '\0') {
            ASSERT_TRUE(parse_ip_network(c.exempt, &exempt)) << c.why;
            limits.exempt.push_back(exempt);
        }
        admission_table table(limits);
        std::vector<uint64_t> ids;
        for (const held &h : c.table) {
            ip_address a;
            ASSERT_TRUE(parse_ip_address(h.address, &a)) << c.why << ": " << h.address;
            // Every held connection must be admitted before its stage and last progress are set. A
            // failed fill stops the case, because the evicted index would then point at the wrong
            // id.
            const admission_decision d = table.admit(a, h.balancer_own, start);
            ASSERT_EQ(d.verdict, admitted) << c.why << ": filling with " << h.address;
            table.progress(d.id, h.stage, start + std::chrono::seconds(h.progress_s));
            ids.push_back(d.id);
        }
        ip_address a;
        ASSERT_TRUE(parse_ip_address(c.newcomer, &a)) << c.why;
        const admission_decision d =
            table.admit(a, c.newcomer_balancer_own, start + std::chrono::seconds(10));
        EXPECT_EQ(d.verdict, c.verdict) << c.why;
        // An id of 0 means nobody was evicted. Otherwise the case's index is turned into the id
        // that the fill recorded.
        EXPECT_EQ(d.evicted, c.evicted < 0 ? 0 : ids[static_cast<size_t>(c.evicted)]) << c.why;
        EXPECT_EQ(d.id != 0, c.verdict == admitted) << c.why;
        // The open count drops as soon as the table evicts a connection. In the second case that
        // gives 4 held + 1 admitted − 1 evicted = 4.
        const int expected_open = static_cast<int>(c.table.size()) +
                                  (c.verdict == admitted ? 1 : 0) - (c.evicted >= 0 ? 1 : 0);
        EXPECT_EQ(table.open(), expected_open) << c.why;
        // Releasing an id that was already evicted must leave the count alone, so the closing of
        // an evicted connection cannot subtract it twice.
        if (d.evicted != 0) {
            table.release(d.evicted); // the evicted connection's own release, when it closes
            EXPECT_EQ(table.open(), expected_open) << c.why << ": released twice";
        }
    }
}

// Trace with total 2: two connections from 203.0.113/24 fill the table. b's arrival evicts one of
// them and the first line is returned at once. The refusals at 1 s and 2 s stay silent. At 61 s a
// line reports 3 refusals: those two plus the one that prompts it. The earlier eviction is not
// counted in it.
TEST(AdmissionTable, RefusalsAndEvictionsAreLoggedOnceAMinuteWithCounts) {
    cap_limits limits;
    limits.total = 2;
    limits.per_network = 2;
    admission_table table(limits);
    const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    ip_address a1;
    ip_address a2;
    ip_address b;
    ASSERT_TRUE(parse_ip_address("203.0.113.1", &a1));
    ASSERT_TRUE(parse_ip_address("203.0.113.2", &a2));
    ASSERT_TRUE(parse_ip_address("192.0.2.1", &b));
    EXPECT_TRUE(table.admit(a1, false, t0).log_line.empty());
    EXPECT_TRUE(table.admit(a2, false, t0).log_line.empty());
    const admission_decision first = table.admit(b, false, t0);
    EXPECT_NE(first.evicted, 0u);
    EXPECT_EQ(first.log_line, "connections at the total (2): 0 refused, 1 evicted; most held by "
                              "203.0.113.0/24 (1), 192.0.2.0/24 (1)");
    EXPECT_EQ(table.admit(a1, false, t0 + 1s).verdict, refused_over_total);
    EXPECT_EQ(table.admit(a2, false, t0 + 2s).log_line, "") << "at most once a minute";
    const admission_decision later = table.admit(a1, false, t0 + 61s);
    EXPECT_EQ(later.log_line, "connections at the total (2): 3 refused, 0 evicted in the last "
                              "minute; most held by 203.0.113.0/24 (1), 192.0.2.0/24 (1)");
    // Each network now holds one connection, so nobody gives way and b is refused.
    const admission_decision capped = table.admit(b, false, t0 + 62s);
    EXPECT_EQ(capped.verdict, refused_over_total);
    limits.per_network = 1;
    // With a per-network cap of 1, the second address from the same /24 is refused with a cap
    // line. A repeat within the minute is silent.
    admission_table narrow(limits);
    EXPECT_EQ(narrow.admit(a1, false, t0).verdict, admitted);
    EXPECT_EQ(narrow.admit(a2, false, t0).log_line,
              "network 203.0.113.0/24 reached its connection cap (1)");
    EXPECT_EQ(narrow.admit(a2, false, t0 + 1s).log_line, "");
}

// By these rows, pressure stays 0 up to 6 of 8 open, then is 0.5 at 7 and 1.0 at 8.
// shrunk_deadline moves from the full deadline toward the floor: 10000 − 0.5 × (10000 − 3000) =
// 6500 ms.
TEST(AdmissionTable, DeadlinesShrinkTowardTheFirstBytesUnderPressure) {
    cap_limits limits;
    limits.total = 8;
    admission_table table(limits);
    ip_address a;
    ASSERT_TRUE(parse_ip_address("203.0.113.1", &a));
    const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    const struct {
        int open;
        double pressure;
    } rows[] = {{0, 0.0}, {6, 0.0}, {7, 0.5}, {8, 1.0}};
    for (const auto &row : rows) {
        // Fills the table by admitting the same address again and again. This relies on the
        // default per-network cap allowing 8 from one network.
        while (table.open() < row.open) {
            ASSERT_EQ(table.admit(a, false, t0).verdict, admitted);
        }
        EXPECT_DOUBLE_EQ(table.pressure(), row.pressure) << row.open << " open of 8";
    }
    using ms = std::chrono::milliseconds;
    EXPECT_EQ(shrunk_deadline(ms(10000), ms(3000), 0.0), ms(10000));
    EXPECT_EQ(shrunk_deadline(ms(10000), ms(3000), 0.5), ms(6500));
    EXPECT_EQ(shrunk_deadline(ms(10000), ms(3000), 1.0), ms(3000));
    // A deadline already under the floor is returned as it is.
    EXPECT_EQ(shrunk_deadline(ms(2000), ms(3000), 1.0), ms(2000)) << "never lengthened";
}

// A parse failure is recorded as a test failure, but the address is returned anyway, so the caller
// keeps running.
ip_address address_of(const char *text) {
    ip_address a;
    EXPECT_TRUE(parse_ip_address(text, &a)) << text;
    return a;
}

// Trace: the burst of 3 is shared by any two addresses in 203.0.113/24, so a fourth request at t0
// is refused. The retry then says 10 s, and at t0 + 4 s it says 6 s. At t0 + 10 s one token has
// returned and is spent, leaving the bucket empty again.
TEST(StoreRate, EachNetworkHasItsBucketAndExemptNetworksNone) {
    using clock_type = store_rate_limit::clock_type;
    store_rate_settings settings;
    settings.per_minute = 6; // one token each 10 s
    settings.burst = 3;
    ip_network exempt;
    ASSERT_TRUE(parse_ip_network("198.51.100.0/24", &exempt));
    settings.exempt.push_back(exempt);
    store_rate_limit rate(settings);
    const clock_type::time_point t0{std::chrono::hours(1)};
    int retry = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(rate.take(address_of(i % 2 ? "203.0.113.1" : "203.0.113.200"), t0, &retry))
            << "the burst, from any address of the network: " << i;
    }
    EXPECT_FALSE(rate.take(address_of("203.0.113.9"), t0, &retry));
    EXPECT_EQ(retry, 10) << "the next token comes in 10 s";
    EXPECT_FALSE(rate.take(address_of("203.0.113.9"), t0 + std::chrono::seconds(4), &retry));
    EXPECT_EQ(retry, 6);
    EXPECT_TRUE(rate.take(address_of("203.0.113.9"), t0 + std::chrono::seconds(10), &retry))
        << "refilled";
    EXPECT_FALSE(rate.take(address_of("203.0.113.9"), t0 + std::chrono::seconds(10), &retry));
    EXPECT_TRUE(rate.take(address_of("203.0.114.1"), t0, &retry)) << "the next /24";
    EXPECT_TRUE(rate.take(address_of("::ffff:203.0.114.1"), t0, &retry)) << "mapped: IPv4";
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(rate.take(address_of("198.51.100.7"), t0, &retry)) << "exempt";
    }
    // IPv6: one bucket a /64.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(
            rate.take(address_of(i % 2 ? "2001:db8:1:2::1" : "2001:db8:1:2:ffff::9"), t0, &retry));
    }
    EXPECT_FALSE(rate.take(address_of("2001:db8:1:2::5"), t0, &retry));
    EXPECT_TRUE(rate.take(address_of("2001:db8:1:3::1"), t0, &retry)) << "the next /64";
    // A long idle network starts full again, never above its burst.
    const auto later = t0 + std::chrono::hours(2);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(rate.take(address_of("203.0.113.9"), later, &retry));
    }
    EXPECT_FALSE(rate.take(address_of("203.0.113.9"), later, &retry));
}

TEST(StoreRate, TableStaysBoundedAndKeepsTheNetworksBeingLimited) {
    using clock_type = store_rate_limit::clock_type;
    store_rate_settings settings;
    settings.per_minute = 1;
    settings.burst = 2;
    const size_t bound = 64;
    store_rate_limit rate(settings, bound);
    const clock_type::time_point t0{std::chrono::hours(1)};
    int retry = 0;
    // The attacking network spends its bucket and keeps asking.
    const ip_address attacker = address_of("192.0.2.1");
    EXPECT_TRUE(rate.take(attacker, t0, &retry));
    EXPECT_TRUE(rate.take(attacker, t0, &retry));
    // 5,000 other networks, each spending a token, a millisecond apart; the attacker asks
    // between them and stays refused, although the table is swept many times.
    for (int i = 0; i < 5000; ++i) {
        // Time moves 1 ms per network, 5 s in all, far short of the 60 s one token takes to
        // return.
        const auto now = t0 + std::chrono::milliseconds(i);
        const std::string other =
            "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1";
        EXPECT_TRUE(rate.take(address_of(other.c_str()), now, &retry)) << other;
        ASSERT_LE(rate.networks(), bound);
        if (i % 8 == 0) {
            EXPECT_FALSE(rate.take(attacker, now, &retry)) << "after " << i << " networks";
        }
    }
}

// Trace with room for two networks. "a" is written, then counted twice. "b" is written once. "c"
// finds the table full, so each of its lines is written and none is counted. When the minute ends,
// take_counts returns a:2, and b, which had nothing counted, is dropped. Passing true returns the
// counts at once, without waiting for the minute.
TEST(CoalescedLog, OneFullLineAMinuteForEachNetworkThenItsCount) {
    using clock_type = coalesced_log::clock_type;
    coalesced_log lines(2);
    const clock_type::time_point t0{std::chrono::hours(1)};
    EXPECT_TRUE(lines.note("a", t0)) << "the first line of a network is written";
    EXPECT_FALSE(lines.note("a", t0 + std::chrono::seconds(1)));
    EXPECT_FALSE(lines.note("a", t0 + std::chrono::seconds(59)));
    EXPECT_TRUE(lines.note("b", t0)) << "another network";
    EXPECT_TRUE(lines.take_counts(t0 + std::chrono::seconds(30), false).empty())
        << "no minute has ended";
    EXPECT_TRUE(lines.note("c", t0)) << "the table is full: written, not counted";
    EXPECT_TRUE(lines.note("c", t0)) << "and never counted";
    using counts = std::vector<std::pair<std::string, uint64_t>>;
    EXPECT_EQ(lines.take_counts(t0 + std::chrono::minutes(1), false), (counts{{"a", 2}}))
        << "b had no more lines; it is forgotten";
    EXPECT_FALSE(lines.note("a", t0 + std::chrono::seconds(61))) << "a's flood goes on: counted";
    EXPECT_TRUE(lines.note("b", t0 + std::chrono::seconds(61))) << "b starts again";
    EXPECT_EQ(lines.take_counts(t0 + std::chrono::seconds(62), true), (counts{{"a", 1}}))
        << "at the stop, every count";
    EXPECT_TRUE(lines.take_counts(t0 + std::chrono::seconds(63), true).empty());
    // A quiet minute that nobody took: the next line is written in full.
    EXPECT_TRUE(lines.note("d", t0 + std::chrono::minutes(5)));
    // Two minutes on, d's earlier minute is over, so this line is again written in full even
    // though no count was taken.
    EXPECT_TRUE(lines.note("d", t0 + std::chrono::minutes(7)));
}

// Builds a binary PROXY header: the 12-byte signature, a byte with version 2 in the high nibble
// and the command in the low one, the family byte, and a two-byte big-endian length. The length is
// 12 address and port bytes plus extra, followed by the addresses and the extra zero bytes.
std::string proxy_v4(uint8_t command, uint8_t family, const uint8_t source[4], size_t extra = 0) {
    std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
    h += static_cast<char>(0x20 | command);
    h += static_cast<char>(family);
    const size_t rest = 12 + extra;
    // High byte first: with extra 2000 the length is 2012, written as 0x07 then 0xDC.
    h += static_cast<char>(rest >> 8);
    h += static_cast<char>(rest & 0xFF);
    h.append(reinterpret_cast<const char *>(source), 4);
    h.append("\x7f\x00\x00\x01\x01\xbb\x20\xfb", 8); // destination and ports
    h.append(extra, '\0');
    return h;
}

TEST(ProxyHeader, ClientAddressOnlyFromAWellFormedHeader) {
    const uint8_t source[4] = {203, 0, 113, 7};
    struct row {
        std::string data;
        proxy_parse parse;
        const char *why;
    };
    // The IPv6 header's length field is 36: the 16 source bytes appended here plus the 20 zero
    // bytes that follow.
    std::string v6("\r\n\r\n\0\r\nQUIT\n\x21\x21\x00\x24", 16);
    const uint8_t six[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    v6.append(reinterpret_cast<const char *>(six), 16);
    v6.append(20, '\0');
    const std::string good = proxy_v4(1, 0x11, source);
    std::string bad_version = good;
    // Byte 12 is the version and command byte; 0x11 puts version 1 where proxy_v4 puts 2.
    bad_version[12] = 0x11;
    const row rows[] = {
        {good, proxy_client, "TCP over IPv4"},
        {proxy_v4(1, 0x11, source, 40), proxy_client, "with TLVs after the addresses"},
        {v6, proxy_client, "TCP over IPv6"},
        {proxy_v4(0, 0x00, source), proxy_local, "LOCAL: the balancer's own check"},
        {proxy_v4(1, 0x00, source), proxy_local, "AF_UNSPEC"},
        {good.substr(0, 5), proxy_need_more, "part of the signature"},
        {good.substr(0, 20), proxy_need_more, "the fixed part, not the addresses"},
        {bad_version, proxy_invalid, "version 1 in a version 2 header"},
        {proxy_v4(2, 0x11, source), proxy_invalid, "an unknown command"},
        {proxy_v4(1, 0x11, source, 2000), proxy_invalid, "longer than we take"},
        {"\x16\x03\x01\x02\x00", proxy_invalid, "a TLS handshake instead"},
        {"PROXY TCP4 203.0.113.7 127.0.0.1 1 2\r\n", proxy_invalid, "the text form"},
    };
    for (const row &r : rows) {
        size_t whole = 0;
        ip_address from;
        // For a client header, whole must cover every byte including the TLVs, so the caller can
        // skip exactly that much before TLS starts.
        EXPECT_EQ(parse_proxy_header(r.data, &whole, &from), r.parse) << r.why;
        if (r.parse == proxy_client) {
            EXPECT_EQ(whole, r.data.size()) << r.why;
        }
    }
    size_t whole = 0;
    ip_address from;
    ASSERT_EQ(parse_proxy_header(good, &whole, &from), proxy_client);
    EXPECT_EQ(ip_address_text(from), "203.0.113.7");
    ASSERT_EQ(parse_proxy_header(v6, &whole, &from), proxy_client);
    EXPECT_EQ(ip_address_text(from), "2001:db8::9");
}

// Reads VmRSS from /proc/self/status in kB; atol skips the blanks and stops at the " kB" suffix.
// It returns −1 if the line is absent.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return atol(line.c_str() + 6);
        }
    }
    return -1;
}

// A listener in this process with one worker-pool route that streams total bytes in pieces.
struct streaming_listener {
    boost::asio::io_context io;
    std::unique_ptr<http_listener> listener;
    std::vector<std::thread> threads;
    std::atomic<size_t> written{0};   // bytes the socket took
    std::atomic<int> write_failed{0}; // writes that returned false
    std::atomic<bool> handler_done{false};

    // The route writes pieces until written reaches total. A write that returns false is counted
    // and ends the loop. finish is called only when everything was written, so a client that left
    // never gets a final chunk. handler_done is set on every path, including a failed begin.
    explicit streaming_listener(size_t total, size_t piece) {
        listener_config config;
        config.certificates = {{cert_dir + "/server.pem", cert_dir + "/server-key.pem"}};
        http_route route;
        route.method = "GET";
        route.path = "/export";
        // The closure keeps this; the destructor stops the listener and joins the threads before
        // any member goes away. io is declared first, so it is destroyed last.
        route.answer_on_pool = [this, total, piece](const http_request &, response_stream &reply) {
            if (reply.begin(200, {{"content-type", "text/csv"}})) {
                const std::string chunk(piece, 'x');
                while (written < total) {
                    if (!reply.write(chunk)) {
                        ++write_failed;
                        break;
                    }
                    written += piece;
                }
                if (written >= total) {
                    reply.finish();
                }
            }
            handler_done = true;
        };
        config.routes.push_back(route);
        std::string error;
        // If open fails, listener stays null and no thread is started, so the tests assert on
        // listener first.
        listener = http_listener::open(io, config, &error);
        if (listener) {
            listener->start();
            for (int i = 0; i < 2; ++i) {
                threads.emplace_back([this] { io.run(); });
            }
        }
    }
    // stop comes before the joins, so the two run calls can return. Joining first would wait
    // forever.
    ~streaming_listener() {
        if (listener) {
            listener->stop();
        }
        for (std::thread &t : threads) {
            t.join();
        }
    }
};

// A TLS client with a small receive buffer, so that the service's writes meet backpressure.
struct slow_client {
    // The context is made with the client object. ssl stays null until connect_to gets that far,
    // and SSL_free accepts null.
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = nullptr;
    int fd = -1;

    // With a receive deadline, a server that never answers fails the caller instead of
    // hanging it (the handshake included).
    bool connect_to(uint16_t port, std::chrono::seconds receive_deadline = 0s) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        // A 64 KiB receive buffer limits what the kernel holds for the reader, so a slow reader
        // soon stalls the server's writes.
        const int small = 64 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        if (receive_deadline > 0s) {
            const timeval deadline{static_cast<time_t>(receive_deadline.count()), 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        // On failure the descriptor is still kept, so the destructor closes it.
        if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            return false;
        }
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        return SSL_connect(ssl) == 1;
    }
    ~slow_client() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        if (fd >= 0) {
            close(fd);
        }
    }
};

TEST(WorkerPoolRoute, StreamedBodyFollowsASlowReaderAndStopsWhenItLeaves) {
    // 48 MiB in 64 KiB pieces. The reply is chunked, so the final chunk "0\r\n\r\n" marks the end,
    // and the last 64 bytes are kept to spot it.
    constexpr size_t total = 48 << 20;
    constexpr size_t piece = 64 << 10;
    streaming_listener server(total, piece);
    ASSERT_TRUE(server.listener);
    slow_client client;
    ASSERT_TRUE(client.connect_to(server.listener->port()));
    const std::string request = "GET /export HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(SSL_write(client.ssl, request.data(), static_cast<int>(request.size())),
              static_cast<int>(request.size()));

    const long before = resident_kib();
    long most = before;
    size_t received = 0;
    size_t most_ahead = 0;
    std::string tail;
    char buffer[16384];
    while (true) {
        const int n = SSL_read(client.ssl, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        received += static_cast<size_t>(n);
        tail.append(buffer, static_cast<size_t>(n));
        if (tail.size() > 64) {
            tail.erase(0, tail.size() - 64);
        }
        if (tail.size() >= 5 && tail.compare(tail.size() - 5, 5, "0\r\n\r\n") == 0) {
            break;
        }
        // Each read is at most 16384 bytes, the size of this window, so at least one read ends in
        // the first 16 KiB past every MiB. At those points memory and the handler's lead are
        // sampled, and the reader sleeps 2 ms.
        if (received % (1 << 20) < sizeof buffer) {
            most = std::max(most, resident_kib());
            const size_t w = server.written;
            most_ahead = std::max(most_ahead, w > received ? w - received : 0);
            std::this_thread::sleep_for(2ms); // the slow reader
        }
    }
    // The status line, fields and chunk sizes make the bytes received exceed the body.
    EXPECT_GT(received, total) << "the whole body and its framing";
    EXPECT_EQ(tail.substr(tail.size() - 5), "0\r\n\r\n") << "ended by the last chunk";
#if !defined(__SANITIZE_ADDRESS__) // the sanitizer holds freed memory back, by design
    EXPECT_LT(most - before, 16 * 1024) << "resident memory grew by " << (most - before)
                                        << " KiB while streaming " << (total >> 20) << " MiB";
#endif
    // The handler's lead over the reader must stay under 16 MiB, so the socket's backpressure must
    // reach the pool thread.
    EXPECT_LT(most_ahead, size_t{16} << 20)
        << "the handler ran ahead of the reader by " << most_ahead << " bytes";
    // Waits up to a second (100 × 10 ms) for the handler to return after its finish.
    for (int i = 0; i < 100 && !server.handler_done; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(server.handler_done);
    EXPECT_EQ(server.write_failed, 0);
}

TEST(WorkerPoolRoute, WritesFailOnceTheClientIsGone) {
    // 2^40 bytes cannot be read in the test, so the handler can end only through a failed write.
    streaming_listener server(size_t{1} << 40, 64 << 10); // more than anyone reads
    ASSERT_TRUE(server.listener);
    {
        slow_client client;
        ASSERT_TRUE(client.connect_to(server.listener->port()));
        const std::string request = "GET /export HTTP/1.1\r\nHost: localhost\r\n\r\n";
        ASSERT_GT(SSL_write(client.ssl, request.data(), static_cast<int>(request.size())), 0);
        char buffer[16384];
        // Twenty reads prove the body is flowing; then the client's destructor closes the
        // connection at the end of the block.
        for (int i = 0; i < 20; ++i) {
            ASSERT_GT(SSL_read(client.ssl, buffer, sizeof buffer), 0);
        }
    } // the client leaves mid-body
    // Waits up to 5 s; the handler must see exactly one failed write and then return.
    for (int i = 0; i < 500 && !server.handler_done; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(server.handler_done) << "the handler is still writing to a client that left";
    EXPECT_EQ(server.write_failed, 1);
}

// A listener whose connections run on two io_contexts, one thread each, as the service runs
// them. GET /hold keeps its thread busy until released (a route must not block; here it stands
// for a thread deep in a handshake's signature); GET /quick answers at once.
struct two_thread_listener {
    // Each context is made with a concurrency hint of 1 and run by one thread. The first also
    // hosts the listener itself, since open is given it.
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    std::unique_ptr<http_listener> listener;
    std::vector<std::thread> threads;
    std::promise<void> holding;
    std::promise<void> release;
    // release is declared before released, so its future can be taken here. let_go sets it only
    // once, through released_once, because a second set_value would throw.
    std::shared_future<void> released = release.get_future().share();
    std::once_flag released_once;

    two_thread_listener() {
        listener_config config;
        config.certificates = {{cert_dir + "/server.pem", cert_dir + "/server-key.pem"}};
        for (int i = 0; i < 2; ++i) {
            contexts.push_back(std::make_unique<boost::asio::io_context>(1));
            config.connection_contexts.push_back(contexts.back().get());
        }
        http_route hold;
        hold.method = "GET";
        hold.path = "/hold";
        // Signals holding, then blocks its connection's thread for up to 30 s until let_go. This
        // stands for a thread stuck in work of its own.
        hold.answer_async = [this](const http_request &, const reply_callback &reply) {
            holding.set_value();
            released.wait_for(30s);
            reply(text_reply("held"));
        };
        http_route quick;
        quick.method = "GET";
        quick.path = "/quick";
        quick.answer_async = [](const http_request &, const reply_callback &reply) {
            reply(text_reply("quick"));
        };
        config.routes = {hold, quick};
        std::string error;
        listener = http_listener::open(*contexts.front(), config, &error);
        if (listener) {
            listener->start();
            for (const auto &context : contexts) {
                threads.emplace_back([context = context.get()] { context->run(); });
            }
        }
    }
    void let_go() {
        std::call_once(released_once, [this] { release.set_value(); });
    }
    // Releases the held route first, so its thread can finish the reply and the join cannot wait
    // out the 30 s.
    ~two_thread_listener() {
        let_go();
        if (listener) {
            listener->stop();
        }
        for (std::thread &t : threads) {
            t.join();
        }
    }
    static http_response text_reply(const std::string &body) {
        http_response response;
        response.fields.emplace_back("content-type", "text/plain");
        response.body = body;
        return response;
    }
};

// Sends GET path on client's connection; what came back until body appeared in it or the
// connection ended (or its receive deadline ran out).
std::string get_reply(slow_client *client, const std::string &path, const std::string &body) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (!path.empty() &&
        SSL_write(client->ssl, request.data(), static_cast<int>(request.size())) <= 0) {
        return "";
    }
    std::string reply;
    char buffer[4096];
    while (reply.find(body) == std::string::npos) {
        const int n = SSL_read(client->ssl, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        reply.append(buffer, static_cast<size_t>(n));
    }
    return reply;
}

TEST(ConnectionThreads, AThreadBusyWithOneConnectionTakesNoneOfTheNext) {
    two_thread_listener server;
    ASSERT_TRUE(server.listener);
    slow_client held;
    // The 10 s receive deadline also bounds the handshake, so a connection given to the busy
    // thread fails instead of hanging.
    ASSERT_TRUE(held.connect_to(server.listener->port(), 10s));
    const std::string request = "GET /hold HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_GT(SSL_write(held.ssl, request.data(), static_cast<int>(request.size())), 0);
    // Only after holding is set is one thread known to be blocked inside /hold.
    ASSERT_EQ(server.holding.get_future().wait_for(10s), std::future_status::ready);

    // One thread is busy: every new connection must be taken by the other one. Handed out in
    // turn, every second one would wait behind the busy thread until its receive deadline.
    for (int i = 0; i < 6; ++i) {
        // Each client closes at the end of its iteration, so six separate connections are handed
        // out in turn.
        slow_client next;
        ASSERT_TRUE(next.connect_to(server.listener->port(), 10s)) << "connection " << i;
        const std::string reply = get_reply(&next, "/quick", "quick");
        // rfind at position 0 checks that the reply begins with the status line.
        EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0U) << "connection " << i << ": " << reply;
        EXPECT_NE(reply.find("quick"), std::string::npos) << "connection " << i;
    }
    // Once released, the blocked thread sends "held" on the first connection, which was still
    // open.
    server.let_go();
    EXPECT_NE(get_reply(&held, "", "held").find("held"), std::string::npos)
        << "the held request is answered at last";
}

} // namespace
