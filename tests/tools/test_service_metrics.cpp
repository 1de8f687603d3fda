// The service's metrics: the exposition text of a known registry byte for byte, the whole of it
// (process figures included) accepted by Prometheus' own checker (promtool), the process
// figures against what the process really holds, and the /metrics route's access rule: loopback
// or the bearer token, and the token file's checks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "metrics.h"
#include "metrics_route.h"
#include "tool_processes.h"

namespace {

namespace fs = std::filesystem;

// Each family appears in the order it was registered, with its series in the order they were first
// used and labels in their declared order. The histogram's buckets are cumulative: 0.01 falls in
// le="0.01" (1); 0.05 and 0.1 raise le="0.1" to 3; le="1" stays 3; 5.0 reaches only +Inf (4). The
// sum is 0.01+0.05+0.1+5.0 = 5.16.
TEST(Metrics, ExpositionOfAKnownRegistry) {
    metrics_registry registry;
    metric_counter *stored =
        registry.add_counter("kv_test_stored_total", "Rows stored.", {"verdict", "source"});
    // touch creates the series without counting, so it is rendered with value 0.
    stored->touch({"-2", "offline"});
    stored->add({"1", "online"}, 3);
    // add without an amount counts one, so this series renders as 3 + 1 = 4.
    stored->add({"1", "online"});
    // A label value with each character that needs escaping.
    metric_counter *odd =
        registry.add_counter("kv_test_odd_total", "Help with \\ and\nlines.", {"reason"});
    // In label values a quote, a backslash and a line feed are escaped. In help text only the
    // backslash and the line feed are, as the expected text shows.
    odd->add({"a\"b\\c\nd"});
    // A gauge's add takes negative steps too: 5 then -2 renders as 3.
    metric_gauge *open = registry.add_gauge("kv_test_open", "Open things.");
    open->add(5);
    open->add(-2);
    registry.add_gauge_function("kv_test_read", "Read when scraped.", [] { return 0.25; });
    uint64_t kept_elsewhere = 41;
    registry.add_counter_function(
        "kv_test_refused_total", "Counted elsewhere.", {"reason"},
        {{{"deadline"}, [&] { return static_cast<double>(kept_elsewhere); }},
         {{"too_large"}, [] { return 0.0; }}});
    // Raised after registration, yet the rendered value is 42: the function runs at render time
    // and reads the variable through its captured reference.
    ++kept_elsewhere;
    metric_histogram *duration =
        registry.add_histogram("kv_test_duration_seconds", "Durations.", {0.01, 0.1, 1});
    // A value on a bound counts in that bucket (upper bounds are inclusive); 5 only in +Inf.
    for (const double seconds : {0.01, 0.05, 0.1, 5.0}) {
        duration->observe(seconds);
    }
    // The comparison is byte for byte. Any change to ordering, escaping or number formatting must
    // update this text.
    EXPECT_EQ(registry.render(), "# HELP kv_test_stored_total Rows stored.\n"
                                 "# TYPE kv_test_stored_total counter\n"
                                 "kv_test_stored_total{verdict=\"-2\",source=\"offline\"} 0\n"
                                 "kv_test_stored_total{verdict=\"1\",source=\"online\"} 4\n"
                                 "# HELP kv_test_odd_total Help with \\\\ and\\nlines.\n"
                                 "# TYPE kv_test_odd_total counter\n"
                                 "kv_test_odd_total{reason=\"a\\\"b\\\\c\\nd\"} 1\n"
                                 "# HELP kv_test_open Open things.\n"
                                 "# TYPE kv_test_open gauge\n"
                                 "kv_test_open 3\n"
                                 "# HELP kv_test_read Read when scraped.\n"
                                 "# TYPE kv_test_read gauge\n"
                                 "kv_test_read 0.25\n"
                                 "# HELP kv_test_refused_total Counted elsewhere.\n"
                                 "# TYPE kv_test_refused_total counter\n"
                                 "kv_test_refused_total{reason=\"deadline\"} 42\n"
                                 "kv_test_refused_total{reason=\"too_large\"} 0\n"
                                 "# HELP kv_test_duration_seconds Durations.\n"
                                 "# TYPE kv_test_duration_seconds histogram\n"
                                 "kv_test_duration_seconds_bucket{le=\"0.01\"} 1\n"
                                 "kv_test_duration_seconds_bucket{le=\"0.1\"} 3\n"
                                 "kv_test_duration_seconds_bucket{le=\"1\"} 3\n"
                                 "kv_test_duration_seconds_bucket{le=\"+Inf\"} 4\n"
                                 "kv_test_duration_seconds_sum 5.16\n"
                                 "kv_test_duration_seconds_count 4\n");
}

// promtool reads the exposition from standard input; it prints each problem it finds (format
// errors and breaches of the naming conventions) and exits 1.
proc::result promtool_check(const std::string &text) {
    // The exposition is fed on standard input. Both output streams come back in the result,
    // together with the exit code.
    return proc::run("/usr/bin/promtool", {"check", "metrics"}, text);
}

TEST(Metrics, PromtoolAcceptsTheWholeExpositionAndCatchesABadOne) {
    // A missing checker fails the test rather than skipping it, so the check cannot silently go
    // away.
    if (access("/usr/bin/promtool", X_OK) != 0) {
        GTEST_FAIL() << "promtool is missing (Debian's prometheus package, scripts/setup.sh)";
    }
    metrics_registry registry;
    registry.add_counter("kv_test_requests_total", "Requests.", {"reason"})->add({"too_large"});
    registry.add_gauge("kv_test_open_connections", "Open connections.")->set(2);
    registry.add_histogram("kv_test_request_duration_seconds", "Durations.", {0.005, 0.5, 5})
        ->observe(0.2);
    // The process figures are included so that the checker also judges their names, types and
    // help.
    registry.add_process_metrics();
    const std::string text = registry.render();
    const proc::result good = promtool_check(text);
    EXPECT_EQ(good.exit_code, 0) << good.out << good.err << text;
    // Empty output is required, not only exit code 0, since any convention breach the checker
    // reports would appear here.
    EXPECT_EQ(good.out + good.err, "") << text;

    // The checker must see a fault of ours: a counter without _total.
    metrics_registry bad;
    // A counter family whose name lacks the _total suffix, with no labels and one count.
    bad.add_counter("kv_test_requests", "Requests.", {})->add({});
    const proc::result refused = promtool_check(bad.render());
    EXPECT_NE(refused.exit_code, 0);
    // The checker's message must name the missing suffix, which shows it refused for that reason
    // and not for some other fault.
    EXPECT_NE((refused.out + refused.err).find("_total"), std::string::npos)
        << refused.out << refused.err;
}

TEST(Metrics, ProcessFiguresAreThisProcesssOwn) {
    process_figures before{};
    // The first reading is taken before the descriptors and memory below exist, so the differences
    // are this test's own.
    ASSERT_TRUE(read_process_figures(&before));
    int fds[4];
    for (int &fd : fds) {
        fd = open("/dev/null", O_RDONLY);
        ASSERT_GE(fd, 0);
    }
    // 64 MiB touched: resident memory must grow by most of it.
    std::vector<char> touched(64 << 20, 1);
    process_figures after{};
    ASSERT_TRUE(read_process_figures(&after));
    for (const int fd : fds) {
        close(fd);
    }
    // The descriptors are closed only after the second reading, so exactly four more must be
    // counted.
    EXPECT_EQ(after.open_fds - before.open_fds, 4);
    EXPECT_GT(after.resident_bytes - before.resident_bytes, 48.0 * (1 << 20));
    EXPECT_GE(after.cpu_seconds, before.cpu_seconds);
    const double now = static_cast<double>(time(nullptr));
    // One second of slack allows for the clock ticking between the reading and time().
    EXPECT_LE(after.start_time_seconds, now + 1);
    EXPECT_GT(after.start_time_seconds, now - 3600) << "the test process started just now";
    EXPECT_GT(after.max_fds, after.open_fds);
    EXPECT_EQ(touched[touched.size() / 2], 1);
}

// An empty authorization adds no header field at all, so the cases without a token send no
// authorization field. The field name is stored in lower case.
http_request metrics_request(const std::string &client, const std::string &authorization,
                             const std::string &method = "GET") {
    http_request r;
    r.method = method;
    r.path = "/metrics";
    r.client_address = client;
    if (!authorization.empty()) {
        r.fields.emplace_back("authorization", authorization);
    }
    return r;
}

TEST(MetricsRoute, LoopbackOrTheBearerTokenAndNothingElse) {
    metrics_registry registry;
    registry.add_gauge("kv_test_open", "Open things.")->set(7);
    const std::string token = "s3cr3t-t0ken-for-the-scraper";
    struct case_row {
        const char *why;
        std::string client;
        std::string authorization;
        std::string configured;
        unsigned status;
    };
    // Loopback is admitted whether or not a token is configured. An empty configured token admits
    // no other host, not even with an empty bearer token. The scheme is matched in any case, the
    // token only whole. An IPv4-mapped IPv6 address counts as loopback only when its IPv4 part is
    // 127.x. A host name is not taken as an address.
    const case_row cases[] = {
        {"IPv4 loopback, no token configured", "127.0.0.1", "", "", 200},
        {"anywhere in 127/8", "127.3.2.1", "", token, 200},
        {"IPv6 loopback", "::1", "", token, 200},
        {"IPv4 loopback mapped into IPv6", "::ffff:127.0.0.1", "", token, 200},
        {"another host with the token", "192.0.2.10", "Bearer " + token, token, 200},
        {"the scheme in any case", "192.0.2.10", "bEaReR " + token, token, 200},
        {"another host without a token", "192.0.2.10", "", token, 401},
        {"a wrong token", "192.0.2.10", "Bearer " + token + "x", token, 401},
        {"a prefix of the token", "192.0.2.10", "Bearer s3cr3t", token, 401},
        {"another scheme", "192.0.2.10", "Basic " + token, token, 401},
        {"any token when none is configured", "192.0.2.10", "Bearer " + token, "", 401},
        {"an empty token when none is configured", "192.0.2.10", "Bearer ", "", 401},
        {"a mapped address of another host", "::ffff:192.0.2.10", "", token, 401},
        {"an address that is not one", "localhost", "", token, 401},
    };
    for (const case_row &c : cases) {
        const http_response r =
            metrics_route(metrics_request(c.client, c.authorization), c.configured, registry);
        EXPECT_EQ(r.status, c.status) << c.why;
        if (c.status == 200) {
            EXPECT_NE(r.body.find("kv_test_open 7\n"), std::string::npos) << c.why;
        } else {
            EXPECT_EQ(r.body.find("kv_test_open"), std::string::npos) << c.why;
            // Each refusal must put the www-authenticate field last among the response fields.
            EXPECT_EQ(r.fields.back().first, "www-authenticate") << c.why;
        }
    }
    // A POST is refused with 405 even from loopback, so admission by address does not bypass the
    // method check.
    const http_response posted =
        metrics_route(metrics_request("127.0.0.1", "", "POST"), token, registry);
    EXPECT_EQ(posted.status, 405u);
}

TEST(MetricsRoute, TokenFileIsCheckedAtStart) {
    // The directory name carries the process id, so parallel runs of this test do not share a
    // token file.
    const fs::path dir = fs::temp_directory_path() / ("kv-token-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // 24 characters, including each punctuation mark the loader is shown to accept; the cases
    // below expect this exact text back.
    const std::string good = "0123456789abcdef-_.~+/==";
    struct case_row {
        const char *why;
        std::string content;
        mode_t mode;
        bool loads;
    };
    // Any group or other permission bit refuses the file, while owner read-only (0400) loads. A
    // single trailing LF or CRLF is stripped. A blank, a second line or a '=' before the end
    // refuses it, and a 15-character token is too short.
    const case_row cases[] = {
        {"one line", good, 0600, true},
        {"with a line feed", good + "\n", 0600, true},
        {"with CR LF", good + "\r\n", 0400, true},
        {"readable by others", good, 0644, false},
        {"readable by the group", good, 0640, false},
        {"too short", "0123456789abcde", 0600, false},
        {"a blank inside", "0123456789 abcdef", 0600, false},
        {"two lines", good + "\nmore", 0600, false},
        {"padding inside", "0123456789=abcdef", 0600, false},
        {"empty", "", 0600, false},
    };
    for (const case_row &c : cases) {
        const fs::path file = dir / "token";
        // Removing first makes the next write create a fresh file, since a file left at 0400 by an
        // earlier case could not be opened for writing.
        fs::remove(file);
        // The temporary stream is flushed and closed at the end of this statement, before chmod
        // sets the exact mode.
        std::ofstream(file, std::ios::binary) << c.content;
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        std::string token;
        std::string error;
        EXPECT_EQ(load_metrics_token(file.c_str(), &token, &error), c.loads) << c.why << error;
        if (c.loads) {
            EXPECT_EQ(token, good) << c.why;
        } else {
            // Every refusal must say why.
            EXPECT_FALSE(error.empty()) << c.why;
        }
    }
    std::string token;
    std::string error;
    // A file that does not exist is refused with a message containing "cannot open".
    EXPECT_FALSE(load_metrics_token((dir / "missing").c_str(), &token, &error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
    fs::remove_all(dir);
}

} // namespace
