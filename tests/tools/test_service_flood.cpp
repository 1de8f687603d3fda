// The registration service under a connection flood from 51 /24s (32 connections each,
// reopened as soon as they close) with a total of 512, so that admission is what is tested:
// an honest client from another network is still answered, the service's memory stays
// bounded, and behind haproxy (send-proxy-v2, health checks on /healthz) no instance is
// marked DOWN. Plain TCP connections that send nothing, and TLS ones that trickle a head.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flood_clients.h"
#include "registration_form.h"
#include "service_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int honest_requests = 50;
constexpr int honest_answers_needed = 49;
// Between the honest client's requests: 50 of them take about 10 s of flood.
constexpr auto honest_gap = 200ms;
// The flood takes the service's total before the honest client starts.
constexpr auto flood_build_up = 2s;

std::string form() {
    return fixture::form_body(load::values(), "ops@keller-werkzeuge.de");
}

// Posts the honest client's requests, each on a new connection; how many got their verdict.
int honest_answered(const std::string &url, std::string *failures) {
    const std::string body = form();
    int answered = 0;
    for (int i = 0; i < honest_requests; ++i) {
        const proc::reply r = proc::post(url, load::ca_file, body, 5);
        if (r.status == 200 && r.body == verdict_text(KV_VERDICT_ACCEPTED)) {
            ++answered;
        } else {
            *failures += " [" + std::to_string(r.status) + " " + r.error + "]";
        }
        std::this_thread::sleep_for(honest_gap);
    }
    return answered;
}

std::vector<std::string> flood_args(const std::string &db, std::vector<std::string> more = {},
                                    bool default_total = false) {
    if (!default_total) {
        more.insert(more.begin(), {"--max-connections", "512"});
    }
    return load::serving_args(db, more);
}

struct FloodCase {
    flood::flood_kind kind;
    const char *name;
    bool default_total = false; // the service's own total (8192) instead of 512
    // One network of 600 connections, exempt from the network cap (a slowloris from a
    // customer's network), in place of the 51 ordinary ones.
    bool from_exempt_network = false;
};

// What a held connection may cost the service at most: before its first byte, and an idle
// TLS one (handshake done or between requests).
constexpr long silent_connection_kib = 16;
constexpr long tls_connection_kib = 64;

void PrintTo(const FloodCase &c, std::ostream *out) {
    *out << c.name;
}

class ServiceFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(ServiceFlood, HonestClientIsAnsweredAndMemoryStaysBounded) {
    signal(SIGPIPE, SIG_IGN);
    const fs::path dir = load::test_dir(std::string("kv-flood-") + GetParam().name);
    auto service = load::start(flood_args(
        (dir / "r.sqlite").string(),
        GetParam().from_exempt_network ? std::vector<std::string>{"--cap-exempt", "127.1.0.0/24"}
                                       : std::vector<std::string>{},
        GetParam().default_total));
    ASSERT_GT(service->s.pid, 0);
    std::this_thread::sleep_for(200ms);
    const long at_start = load::status_kib(service->s.pid, "VmRSS");
    flood::flood_settings settings;
    settings.port = service->s.port;
    settings.kind = GetParam().kind;
    if (GetParam().from_exempt_network) {
        settings.networks = 1;
        settings.per_network = 600;
    }
    std::string failures;
    int answered = 0;
    uint64_t connects = 0;
    {
        flood::flood_clients attack(settings);
        std::this_thread::sleep_for(flood_build_up);
        answered = honest_answered(service->s.url, &failures);
        connects = attack.connects();
    }
    if (load::figures_are_judged) {
        EXPECT_GE(answered, honest_answers_needed) << failures;
    }
    EXPECT_GT(connects, static_cast<uint64_t>(settings.networks * settings.per_network))
        << "the flood reopened what was closed";
    const long peak = load::status_kib(service->s.pid, "VmHWM");
    if (GetParam().default_total) {
        // Nothing refused: the flood's 1632 connections are all held at once.
        const long per_connection =
            GetParam().kind == flood::silent_tcp ? silent_connection_kib : tls_connection_kib;
        if (load::memory_is_measured) {
            EXPECT_LE(peak, at_start + settings.networks * settings.per_network * per_connection)
                << "peak KiB";
        }
    } else {
        if (load::memory_is_measured) {
            EXPECT_LE(peak, load::memory_bound_kib) << "peak KiB";
        }
        EXPECT_TRUE(service->log_shows("connections at the total (512): ")) << service->log_now();
    }
    const proc::result stopped = load::stop(service.get());
    EXPECT_EQ(stopped.exit_code, 0);
    if (!GetParam().default_total) {
        EXPECT_EQ(stopped.err.find(" 0 evicted for a newcomer"), std::string::npos) << stopped.err;
    }
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ServiceFlood,
    ::testing::Values(FloodCase{flood::silent_tcp, "SilentTcp"},
                      FloodCase{flood::trickling_tls, "TricklingTls"},
                      FloodCase{flood::trickling_tls, "TricklingTlsAtTheDefaultTotal", true},
                      FloodCase{flood::trickling_tls, "TricklingTlsFromOneExemptNetwork", false,
                                true}),
    [](const ::testing::TestParamInfo<FloodCase> &info) { return std::string(info.param.name); });

// A free TCP port on 127.0.0.1 (free when asked; haproxy binds it right after).
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

// "show stat" on haproxy's stats socket: the CSV, empty when the socket does not answer.
std::string haproxy_stats(const std::string &socket_path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        const std::string command = "show stat\n";
        if (send(fd, command.data(), command.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(command.size())) {
            char buffer[4096];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0) {
                out.append(buffer, static_cast<size_t>(n));
            }
        }
    }
    close(fd);
    return out;
}

struct server_state {
    std::string status;  // UP, DOWN, ...
    long went_down = -1; // chkdown: UP to DOWN transitions
};

// The rows of the backend's servers in a "show stat" CSV, by server name.
std::vector<std::pair<std::string, server_state>> backend_servers(const std::string &csv) {
    std::vector<std::pair<std::string, server_state>> servers;
    std::istringstream lines(csv);
    std::string line;
    std::vector<std::string> columns;
    auto split = [](const std::string &text) {
        std::vector<std::string> parts;
        std::string part;
        std::istringstream in(text);
        while (std::getline(in, part, ',')) {
            parts.push_back(part);
        }
        return parts;
    };
    while (std::getline(lines, line)) {
        if (line.rfind("# ", 0) == 0) {
            columns = split(line.substr(2));
            continue;
        }
        const std::vector<std::string> values = split(line);
        if (values.size() < 2 || values[0] != "services" || values[1] == "BACKEND") {
            continue;
        }
        server_state state;
        for (size_t i = 0; i < columns.size() && i < values.size(); ++i) {
            if (columns[i] == "status") {
                state.status = values[i];
            } else if (columns[i] == "chkdown") {
                state.went_down = atol(values[i].c_str());
            }
        }
        servers.emplace_back(values[1], state);
    }
    return servers;
}

// Debian's haproxy in the foreground over config, ended with the test.
struct balancer {
    pid_t pid = -1;
    explicit balancer(const std::string &config) {
        pid = fork();
        if (pid == 0) {
            execl("/usr/sbin/haproxy", "haproxy", "-db", "-q", "-f", config.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~balancer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    balancer(const balancer &) = delete;
    balancer &operator=(const balancer &) = delete;
};

struct BalancedFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(BalancedFlood, NoInstanceIsMarkedDownAndTheHonestClientIsAnswered) {
    signal(SIGPIPE, SIG_IGN);
    const fs::path dir = load::test_dir(std::string("kv-flood-ha-") + GetParam().name);
    const std::vector<std::string> behind = {"--trusted-proxy", "127.0.0.1/32"};
    auto a = load::start(flood_args((dir / "a.sqlite").string(), behind));
    auto b = load::start(flood_args((dir / "b.sqlite").string(), behind));
    ASSERT_GT(a->s.pid, 0);
    ASSERT_GT(b->s.pid, 0);
    const int front = free_port();
    // A socket's path is at most 107 bytes: under /tmp, not in the test's folder.
    const std::string stats = "/tmp/kv-ha-" + std::to_string(getpid()) + "-" + GetParam().name;
    {
        std::ofstream config(dir / "haproxy.cfg");
        config << "global\n"
                  "    maxconn 8000\n"
                  "    stats socket "
               << stats
               << " mode 600 level admin\n"
                  "defaults\n"
                  "    mode tcp\n"
                  "    timeout connect 2s\n"
                  "    timeout client 30s\n"
                  "    timeout server 30s\n"
                  "frontend registrations\n"
                  "    bind 127.0.0.1:"
               << front
               << "\n"
                  "    default_backend services\n"
                  "backend services\n"
                  "    option httpchk GET /healthz\n"
                  "    default-server send-proxy-v2 check check-ssl verify none inter 500ms "
                  "fall 3 rise 2\n"
                  "    server a 127.0.0.1:"
               << a->s.port << "\n    server b 127.0.0.1:" << b->s.port << "\n";
    }
    flood::raise_descriptor_limit(); // haproxy inherits it
    const std::string cfg = (dir / "haproxy.cfg").string();
    const balancer haproxy(cfg);
    ASSERT_GT(haproxy.pid, 0);
    // Both instances checked UP before the flood starts.
    bool both_up = false;
    for (int i = 0; i < 100 && !both_up; ++i) {
        std::this_thread::sleep_for(100ms);
        const auto servers = backend_servers(haproxy_stats(stats));
        both_up = servers.size() == 2 &&
                  std::all_of(servers.begin(), servers.end(),
                              [](const auto &s) { return s.second.status == "UP"; });
    }
    ASSERT_TRUE(both_up) << haproxy_stats(stats);

    flood::flood_settings settings;
    settings.port = front;
    settings.kind = GetParam().kind;
    std::string failures;
    int answered = 0;
    {
        flood::flood_clients attack(settings);
        std::this_thread::sleep_for(flood_build_up);
        answered =
            honest_answered("https://localhost:" + std::to_string(front) + "/dr.php", &failures);
    }
    const std::string csv = haproxy_stats(stats);
    const auto servers = backend_servers(csv);
    ASSERT_EQ(servers.size(), 2u) << csv;
    if (load::figures_are_judged) {
        for (const auto &[name, state] : servers) {
            EXPECT_EQ(state.went_down, 0) << "server " << name << " was marked DOWN";
            EXPECT_EQ(state.status, "UP") << "server " << name;
        }
        EXPECT_GE(answered, honest_answers_needed) << failures;
    }
    EXPECT_EQ(load::stop(a.get()).exit_code, 0);
    EXPECT_EQ(load::stop(b.get()).exit_code, 0);
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BalancedFlood,
                         ::testing::Values(FloodCase{flood::silent_tcp, "SilentTcp"},
                                           FloodCase{flood::trickling_tls, "TricklingTls"}),
                         [](const ::testing::TestParamInfo<FloodCase> &info) {
                             return std::string(info.param.name);
                         });

// Each connection is a descriptor: a total the descriptor limit cannot hold is refused at
// start with what to raise, and not found out by the first flood.
TEST(ServiceStart, DescriptorLimitBelowTheTotalIsRefusedSayingWhatToRaise) {
    const fs::path dir = load::test_dir("kv-flood");
    const proc::result low =
        proc::run("/usr/bin/prlimit",
                  {"--nofile=300:300", load::service_binary, "--port", "0", "--cert",
                   load::cert_dir + "/server.pem", "--key", load::cert_dir + "/server-key.pem",
                   "--db", (dir / "r.sqlite").string(), "--max-connections", "1000"});
    EXPECT_EQ(low.exit_code, 2);
    EXPECT_NE(low.err.find("--max-connections 1000 needs"), std::string::npos) << low.err;
    EXPECT_NE(low.err.find("the limit is 300: raise it (LimitNOFILE="), std::string::npos)
        << low.err;
    EXPECT_EQ(low.out.find("listening"), std::string::npos);
    fs::remove_all(dir);
}

} // namespace
