// The service's /metrics on its console listener, over real HTTPS on loopback: after a known
// number of registrations of each verdict and a few refusals the figures say so (and promtool
// accepts them); a client elsewhere (named by a trusted proxy's header) needs the bearer token;
// and a real Prometheus server, started here with a scrape configuration of its own, scrapes
// them and its query API returns the counts, with the README's alert rules (docs/alerts.yml,
// which promtool accepts) loaded and evaluated without error.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "registration_form.h"
#include "sealing_fixture.h"
#include "tool_processes.h"

namespace {

namespace fs = std::filesystem;

const std::string service_binary = KV_SERVICE_BINARY;
const std::string cert_dir = KV_TEST_CERT_DIR;
const std::string ca_file = cert_dir + "/ca.pem";
const std::string token = "scrape-token-0123456789abcdef";

// GET url, trusting the test authority, with the bearer token when there is one.
proc::reply get(const std::string &url, const std::string &bearer = "") {
    std::vector<std::string> fields;
    if (!bearer.empty()) {
        fields.push_back("Authorization: Bearer " + bearer);
    }
    return proc::request(url, ca_file, std::nullopt, fields);
}

// The service with a console listener on a free loopback port.
struct running {
    proc::service service;
    int console_port = 0;
};

// Starts the service with its two listeners on free ports and reads both of its lines
// ("listening on https://127.0.0.1:P/dr.php", "console listening on https://127.0.0.1:Q/"),
// up to 10 s; pid stays -1 when they do not come.
running start(const fs::path &dir, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--port",
                                     "0",
                                     "--cert",
                                     cert_dir + "/server.pem",
                                     "--key",
                                     cert_dir + "/server-key.pem",
                                     "--db",
                                     (dir / "registrations.sqlite").string(),
                                     "--console-listen",
                                     "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    running r;
    int in = -1;
    const pid_t pid =
        proc::spawn(service_binary, args, "", {}, &in, &r.service.out_fd, &r.service.err_fd);
    if (pid < 0) {
        return r;
    }
    close(in);
    std::string lines;
    const std::string first = "listening on https://127.0.0.1:";
    const std::string second = "console listening on https://127.0.0.1:";
    pollfd fd = {r.service.out_fd, POLLIN, 0};
    while (lines.find(second) == std::string::npos && poll(&fd, 1, 10000) > 0) {
        char buffer[256];
        const ssize_t n = read(r.service.out_fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        lines.append(buffer, static_cast<size_t>(n));
    }
    const size_t at = lines.find(second);
    if (lines.rfind(first, 0) != 0 || at == std::string::npos) {
        kill(pid, SIGKILL);
        proc::finish(pid, {});
        return r;
    }
    r.service.pid = pid;
    r.service.port = atoi(lines.c_str() + first.size());
    r.service.url = "https://localhost:" + std::to_string(r.service.port) + "/dr.php";
    r.console_port = atoi(lines.c_str() + at + second.size());
    return r;
}

// Registrations of each verdict, and refusals: what the figures must then show.
struct known_traffic {
    int accepted = 3;
    int free_mail = 2;
    int pending = 1;
    int malformed = 2;
    int too_large = 2;
    // Requests past the store rate, sent last: the service must run with a burst of the
    // stored requests above (and a rate slow enough for none to come back meanwhile).
    int rate_limited = 0;
    int stored() const {
        return accepted + free_mail + pending + malformed;
    }
};

void send_traffic(const std::string &url, const known_traffic &t) {
    const time_t now = time(nullptr);
    const auto values = [&](int i) {
        return fixture::seal(
            fixture::request_record(),
            fixture::marketing_record(now, u"Owner " + fixture::widen(std::to_string(i))), now);
    };
    int n = 0;
    const auto post = [&](const std::string &body, const char *want) {
        const proc::reply r = proc::post(url, ca_file, body);
        EXPECT_EQ(r.status, 200) << r.error;
        EXPECT_EQ(r.body, want);
    };
    for (int i = 0; i < t.accepted; ++i) {
        post(fixture::form_body(values(++n), "ops@keller-werkzeuge.de"), "1");
    }
    for (int i = 0; i < t.free_mail; ++i) {
        post(fixture::form_body(values(++n), "someone@gmail.com"), "-2");
    }
    for (int i = 0; i < t.pending; ++i) {
        post(fixture::form_body(values(++n), "WaitForEmail"), "-3");
    }
    for (int i = 0; i < t.malformed; ++i) {
        post("req=x&email=y&marketing=z&len_request=1&len_marketing=" + std::to_string(i), "-1");
    }
    for (int i = 0; i < t.too_large; ++i) {
        EXPECT_EQ(proc::post(url, ca_file, std::string(5000, 'a')).status, 413);
    }
    for (int i = 0; i < t.rate_limited; ++i) {
        EXPECT_EQ(
            proc::post(url, ca_file, fixture::form_body(values(++n), "ops@keller-werkzeuge.de"))
                .status,
            429);
    }
}

// The sample lines that known traffic must produce.
std::vector<std::string> expected_samples(const known_traffic &t) {
    return {
        "kv_registrations_stored_total{verdict=\"1\",source=\"online\"} " +
            std::to_string(t.accepted) + "\n",
        "kv_registrations_stored_total{verdict=\"-2\",source=\"online\"} " +
            std::to_string(t.free_mail) + "\n",
        "kv_registrations_stored_total{verdict=\"-3\",source=\"online\"} " +
            std::to_string(t.pending) + "\n",
        "kv_registrations_stored_total{verdict=\"-1\",source=\"online\"} " +
            std::to_string(t.malformed) + "\n",
        "kv_registrations_stored_total{verdict=\"1\",source=\"offline\"} 0\n",
        "kv_requests_refused_total{reason=\"too_large\"} " + std::to_string(t.too_large) + "\n",
        "kv_requests_refused_total{reason=\"deadline\"} 0\n",
        "kv_store_failures_total 0\n",
        "kv_requests_rate_limited_total " + std::to_string(t.rate_limited) + "\n",
        "kv_request_duration_seconds_count " + std::to_string(t.stored() + t.rate_limited) + "\n",
        "kv_store_busy_connections 0\n",
        "kv_tls_handshake_failures_total 0\n",
    };
}

class MetricsScrape : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("kv-metrics-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        token_file = (dir / "metrics.token").string();
        std::ofstream(token_file) << token << "\n";
        chmod(token_file.c_str(), 0600);
    }
    void TearDown() override {
        if (service.service.pid > 0) {
            const proc::result end = proc::stop_service(&service.service);
            EXPECT_EQ(end.exit_code, 0) << end.err;
        }
        fs::remove_all(dir);
    }

    fs::path dir;
    std::string token_file;
    running service;
};

TEST_F(MetricsScrape, FiguresOfKnownTrafficFromLoopbackPassPromtool) {
    known_traffic traffic;
    traffic.rate_limited = 2;
    service = start(dir, {"--metrics-token-file", token_file, "--store-rate", "1", "--store-burst",
                          std::to_string(traffic.stored())});
    ASSERT_GT(service.service.pid, 0);
    ASSERT_GT(service.console_port, 0);
    send_traffic(service.service.url, traffic);
    const proc::reply r =
        get("https://localhost:" + std::to_string(service.console_port) + "/metrics");
    ASSERT_EQ(r.status, 200) << r.body;
    for (const std::string &sample : expected_samples(traffic)) {
        EXPECT_NE(r.body.find(sample), std::string::npos) << "wanted: " << sample << r.body;
    }
    EXPECT_NE(r.body.find("\nprocess_resident_memory_bytes "), std::string::npos);
    const size_t open = r.body.find("\nkv_open_connections ");
    ASSERT_NE(open, std::string::npos) << r.body;
    EXPECT_GE(atoi(r.body.c_str() + open + 21), 1) << "the scrape's own connection";
    const proc::result check = proc::run("/usr/bin/promtool", {"check", "metrics"}, r.body);
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    EXPECT_EQ(check.out + check.err, "");
    // The registration listener does not serve the metrics.
    EXPECT_EQ(get("https://localhost:" + std::to_string(service.service.port) + "/metrics").status,
              404);
}

// A GET /metrics from client (a trusted proxy's PROXY header, version 2, names it) over TLS,
// with authorization as its Authorization field (none when empty); the reply's status.
long get_as(int port, const std::string &client, const std::string &authorization) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return 0;
    }
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    header += std::string("\x21\x11\x00\x0c", 4); // PROXY, TCP over IPv4, 12 bytes follow
    uint8_t addresses[12] = {};
    inet_pton(AF_INET, client.c_str(), addresses);
    inet_pton(AF_INET, "127.0.0.1", addresses + 4);
    addresses[8] = 0x9c; // source port 40000
    addresses[9] = 0x40;
    addresses[10] = static_cast<uint8_t>(port >> 8);
    addresses[11] = static_cast<uint8_t>(port);
    header.append(reinterpret_cast<const char *>(addresses), sizeof addresses);
    long status = 0;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL *ssl = SSL_new(ctx);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    SSL_set_fd(ssl, fd);
    std::string request = "GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    if (!authorization.empty()) {
        request += "Authorization: " + authorization + "\r\n";
    }
    request += "\r\n";
    if (send(fd, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size()) &&
        SSL_connect(ssl) == 1 &&
        SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
        std::string response;
        char buffer[4096];
        int n;
        while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
            response.append(buffer, static_cast<size_t>(n));
        }
        if (response.rfind("HTTP/1.1 ", 0) == 0) {
            status = atol(response.c_str() + 9);
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    return status;
}

TEST_F(MetricsScrape, ClientElsewhereNeedsTheBearerToken) {
    service = start(dir, {"--metrics-token-file", token_file, "--trusted-proxy", "127.0.0.0/8"});
    ASSERT_GT(service.console_port, 0);
    struct case_row {
        const char *why;
        std::string client;
        std::string authorization;
        long status;
    };
    const case_row cases[] = {
        {"no token", "192.0.2.10", "", 401},
        {"the token", "192.0.2.10", "Bearer " + token, 200},
        {"a wrong token", "192.0.2.10", "Bearer " + token + "0", 401},
        {"loopback named by the proxy", "127.0.0.1", "", 200},
    };
    for (const case_row &c : cases) {
        EXPECT_EQ(get_as(service.console_port, c.client, c.authorization), c.status) << c.why;
    }
}

TEST_F(MetricsScrape, TokenFileAndConsoleAddressAreCheckedAtStart) {
    chmod(token_file.c_str(), 0644);
    // timeout(1) ends a service that started after all (exit 124).
    const proc::result open_token =
        proc::run("/usr/bin/timeout",
                  {"10", service_binary, "--port", "0", "--cert", cert_dir + "/server.pem", "--key",
                   cert_dir + "/server-key.pem", "--db", (dir / "r.sqlite").string(),
                   "--console-listen", "127.0.0.1:0", "--metrics-token-file", token_file});
    EXPECT_EQ(open_token.exit_code, 2) << open_token.out << open_token.err;
    EXPECT_NE(open_token.err.find("open to group or others"), std::string::npos) << open_token.err;
    const proc::result bad = proc::run(
        service_binary, {"--cert", "c", "--key", "k", "--metrics-token-file", token_file});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("goes with --console-listen"), std::string::npos) << bad.err;
    const proc::result address =
        proc::run(service_binary, {"--cert", "c", "--key", "k", "--console-listen", "127.0.0.1"});
    EXPECT_EQ(address.exit_code, 1);
}

// A free TCP port on loopback for the Prometheus server (bound and released).
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t n = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// The first value in a query API answer ("value":[time,"N"]), or "" for an empty result.
std::string query_value(const std::string &answer) {
    const size_t at = answer.find("\"value\":[");
    if (at == std::string::npos) {
        return "";
    }
    const size_t quote = answer.find('"', answer.find(',', at) + 1);
    return answer.substr(quote + 1, answer.find('"', quote + 1) - quote - 1);
}

// The body of Prometheus's answer to a GET of path (empty when none came within 5 s); curl is
// a fresh handle, which this cleans up.
std::string prometheus_get(CURL *curl, int port, const std::string &path) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, proc::collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return body;
}

std::string prometheus_query(int port, const std::string &query) {
    CURL *curl = curl_easy_init();
    char *escaped = curl_easy_escape(curl, query.c_str(), static_cast<int>(query.size()));
    const std::string path = std::string("/api/v1/query?query=") + escaped;
    curl_free(escaped);
    return prometheus_get(curl, port, path);
}

// The rules of docs/alerts.yml.
constexpr int alert_rules = 5;

// The alert rules that README shows, as their file: promtool accepts them, and README shows the
// file as it is.
TEST(AlertRules, TheReadmesRuleFilePassesPromtool) {
    const proc::result check = proc::run("/usr/bin/promtool", {"check", "rules", KV_ALERT_RULES});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("SUCCESS: " + std::to_string(alert_rules) + " rules found"),
              std::string::npos)
        << check.out;
    std::ifstream rules_file(KV_ALERT_RULES);
    std::ifstream readme_file(KV_README);
    const std::string rules((std::istreambuf_iterator<char>(rules_file)), {});
    const std::string readme((std::istreambuf_iterator<char>(readme_file)), {});
    std::string shown; // the file as an indented block of README
    for (size_t at = 0; at < rules.size();) {
        const size_t end = rules.find('\n', at) + 1;
        shown += "    " + rules.substr(at, end - at);
        at = end;
    }
    EXPECT_NE(readme.find("\n\n" + shown + "\n"), std::string::npos)
        << "README shows docs/alerts.yml indented by four spaces:\n"
        << shown;
}

// The rules of the rule file, from Prometheus's API: their number, and how many were evaluated
// without error ("health":"ok") since Prometheus started.
struct rule_health {
    int rules = 0;
    int ok = 0;
};

rule_health prometheus_rules(int port) {
    const std::string body = prometheus_get(curl_easy_init(), port, "/api/v1/rules");
    rule_health h;
    for (size_t at = body.find("\"type\":\"alerting\""); at != std::string::npos;
         at = body.find("\"type\":\"alerting\"", at + 1)) {
        ++h.rules;
    }
    for (size_t at = body.find("\"health\":\"ok\""); at != std::string::npos;
         at = body.find("\"health\":\"ok\"", at + 1)) {
        ++h.ok;
    }
    return h;
}

TEST_F(MetricsScrape, RealPrometheusScrapesTheCounts) {
    if (access("/usr/bin/prometheus", X_OK) != 0) {
        GTEST_FAIL() << "prometheus is missing (Debian's prometheus package, scripts/setup.sh)";
    }
    service = start(dir, {"--metrics-token-file", token_file});
    ASSERT_GT(service.console_port, 0);
    const known_traffic traffic;
    send_traffic(service.service.url, traffic);

    const int port = free_port();
    const fs::path config = dir / "prometheus.yml";
    std::ofstream(config) << "global:\n"
                             "  scrape_interval: 1s\n"
                             "  scrape_timeout: 1s\n"
                             "  evaluation_interval: 1s\n"
                             "rule_files: ['"
                          << KV_ALERT_RULES
                          << "']\n"
                             "scrape_configs:\n"
                             "  - job_name: kv\n"
                             "    scheme: https\n"
                             "    tls_config:\n"
                             "      ca_file: "
                          << ca_file
                          << "\n"
                             "      server_name: localhost\n"
                             "    authorization:\n"
                             "      type: Bearer\n"
                             "      credentials_file: "
                          << token_file
                          << "\n"
                             "    static_configs:\n"
                             "      - targets: ['127.0.0.1:"
                          << service.console_port << "']\n";
    int in = -1;
    int out = -1;
    int err = -1;
    const pid_t prometheus = proc::spawn("/usr/bin/prometheus",
                                         {"--config.file=" + config.string(),
                                          "--storage.tsdb.path=" + (dir / "data").string(),
                                          "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                                         dir.string(), {}, &in, &out, &err);
    ASSERT_GT(prometheus, 0);
    close(in);
    // Prometheus logs on standard error; read it on the side so that its pipe never fills.
    std::string log;
    std::thread reader([&] {
        proc::drain(err, &log);
        proc::drain(out, &log);
    });
    const struct {
        std::string query;
        int value;
    } wanted[] = {
        {"kv_registrations_stored_total{verdict=\"1\",source=\"online\"}", traffic.accepted},
        {"kv_registrations_stored_total{verdict=\"-2\",source=\"online\"}", traffic.free_mail},
        {"kv_registrations_stored_total{verdict=\"-3\",source=\"online\"}", traffic.pending},
        {"kv_registrations_stored_total{verdict=\"-1\",source=\"online\"}", traffic.malformed},
        {"kv_requests_refused_total{reason=\"too_large\"}", traffic.too_large},
        {"kv_store_failures_total", 0},
        {"up{job=\"kv\"}", 1},
    };
    // Scrapes come every second; the first ones may land before Prometheus is ready.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool all = false;
    while (!all && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        all = true;
        for (const auto &w : wanted) {
            all = all && query_value(prometheus_query(port, w.query)) == std::to_string(w.value);
        }
        const rule_health rules = prometheus_rules(port);
        all = all && rules.rules == alert_rules && rules.ok == alert_rules;
    }
    const rule_health rules = prometheus_rules(port);
    EXPECT_EQ(rules.rules, alert_rules) << "the alert rules of docs/alerts.yml loaded";
    EXPECT_EQ(rules.ok, alert_rules) << "each evaluated without error";
    for (const auto &w : wanted) {
        const std::string answer = prometheus_query(port, w.query);
        EXPECT_EQ(query_value(answer), std::to_string(w.value)) << w.query << "\n" << answer;
    }
    kill(prometheus, SIGTERM);
    reader.join();
    close(out);
    close(err);
    proc::finish(prometheus, {});
    EXPECT_TRUE(all) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}

} // namespace
