// The console on its own listener of the real service, over real HTTPS on loopback: it serves
// only console paths and the registration endpoint serves none of them, a login over the wire
// gives a session cookie, and an export of rows registered through /dr.php streams whole.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <string>

#include "console_fixture.h"
#include "tool_processes.h"

namespace {

const std::string cert_dir = KV_TEST_CERT_DIR;
const std::string ca_file = cert_dir + "/ca.pem";

struct exchange {
    long status = 0;
    std::string body;
    std::string head;
};

// One request with the cookie engine of handle; origin set for a POST.
exchange fetch(CURL *curl, const std::string &url, const std::string &post_body = "",
               const std::string &origin = "") {
    exchange e;
    // Each option is set again for every request (curl_easy_reset would also drop the cookie
    // engine's list of files without freeing it, in this libcurl).
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, proc::collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &e.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, proc::collect);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &e.head);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_slist *fields = nullptr;
    if (!origin.empty()) {
        fields = curl_slist_append(fields, ("Origin: " + origin).c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, fields);
    if (!post_body.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body.c_str());
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &e.status);
    }
    curl_slist_free_all(fields);
    return e;
}

TEST(ConsoleListener, ServesTheConsoleApartAndStreamsAnExport) {
    console_fixture::store_under_test db(false, "console_listener");
    const std::string password = "a long enough secret";
    ASSERT_EQ(proc::run(KV_SERVICE_BINARY, {"--db", db.target(), "--add-console-account", "anna"},
                        password + "\n")
                  .exit_code,
              0);
    std::string first_line;
    proc::service service = proc::start_service(KV_SERVICE_BINARY,
                                                {"--cert", cert_dir + "/server.pem", "--key",
                                                 cert_dir + "/server-key.pem", "--db", db.target(),
                                                 "--console-listen", "127.0.0.1:0"},
                                                &first_line);
    ASSERT_GT(service.pid, 0) << first_line;
    const int port = console_fixture::console_port(service.out_fd, first_line);
    ASSERT_GT(port, 0);
    const std::string console = "https://localhost:" + std::to_string(port);
    const std::string origin = console;

    const time_t now = time(nullptr);
    constexpr int rows = 30;
    for (int i = 0; i < rows; ++i) {
        console_fixture::machine m{console_fixture::digest_of(i % 2 ? 'a' : 'b')};
        const auto v =
            fixture::seal(console_fixture::request_of(m), fixture::marketing_record(now), now);
        const proc::reply r =
            proc::post(service.url, ca_file,
                       fixture::form_body(v, "u" + std::to_string(i) + "@keller-werkzeuge.de"));
        ASSERT_EQ(r.status, 200) << r.error;
    }

    CURL *curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, ""); // the cookie engine, in memory only
    const exchange login_page = fetch(curl, console + "/login");
    EXPECT_EQ(login_page.status, 200);
    EXPECT_NE(login_page.head.find("content-security-policy: default-src 'self'; "
                                   "frame-ancestors 'none'"),
              std::string::npos)
        << login_page.head;
    EXPECT_EQ(fetch(curl, console + "/dr.php").status, 404) << "the console never takes it";
    EXPECT_EQ(fetch(curl, console + "/dr.php", "req=x", origin).status, 404);
    // Outside its table the console answers itself, with its security headers, and 405 with
    // the methods that the path has (those of /metrics too, which shares the listener).
    const exchange unknown = fetch(curl, console + "/dr.php");
    EXPECT_NE(unknown.head.find("content-security-policy: "), std::string::npos) << unknown.head;
    const exchange wrong_method = fetch(curl, console + "/metrics", "x=1", origin);
    EXPECT_EQ(wrong_method.status, 405);
    EXPECT_NE(wrong_method.head.find("allow: GET\r\n"), std::string::npos) << wrong_method.head;
    const exchange post_to_page = fetch(curl, console + "/", "x=1", origin);
    EXPECT_EQ(post_to_page.status, 405);
    EXPECT_NE(post_to_page.head.find("allow: GET\r\n"), std::string::npos) << post_to_page.head;
    const std::string service_base = service.url.substr(0, service.url.size() - 7);
    EXPECT_EQ(fetch(curl, service_base + "/login").status, 404);
    EXPECT_EQ(fetch(curl, service_base + "/export.csv").status, 404);
    EXPECT_EQ(fetch(curl, console + "/").status, 303);
    // The metrics share the console's listener and need no account; the registration listener
    // serves neither them nor the console.
    const exchange metrics = fetch(curl, console + "/metrics");
    EXPECT_EQ(metrics.status, 200) << metrics.body;
    EXPECT_NE(metrics.body.find("kv_registrations_stored_total"), std::string::npos);
    EXPECT_EQ(fetch(curl, service_base + "/metrics").status, 404);

    const exchange in =
        fetch(curl, console + "/login", "name=anna&password=a+long+enough+secret", origin);
    EXPECT_EQ(in.status, 303) << in.body;
    const exchange csv = fetch(curl, console + "/export.csv?email=keller");
    EXPECT_EQ(csv.status, 200);
    EXPECT_NE(csv.head.find("transfer-encoding: chunked"), std::string::npos) << csv.head;
    size_t lines = 0;
    for (size_t at = csv.body.find("\r\n"); at != std::string::npos;
         at = csv.body.find("\r\n", at + 2)) {
        ++lines;
    }
    EXPECT_EQ(lines, static_cast<size_t>(rows + 1)) << "the header and every row";
    EXPECT_NE(csv.body.find("u29@keller-werkzeuge.de"), std::string::npos);
    curl_easy_cleanup(curl);

    const proc::result stopped = proc::stop_service(&service);
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

} // namespace
