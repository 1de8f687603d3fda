// The registration peer is the independent side of the registration tests: its form decoder is
// their oracle and its program is what whole-program tests start. A fault here would hide
// faults there, so it is checked on its own, with libcurl as the client.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "registration_peer.h"

namespace {

struct decode_case {
    const char *body;
    bool ok;
    std::vector<std::pair<std::string, std::string>> fields;
};

TEST(PeerDecodeForm, DecodesStrictlyByTheFormRules) {
    const decode_case cases[] = {
        {"", true, {}},
        {"a=1", true, {{"a", "1"}}},
        {"a=&b=2", true, {{"a", ""}, {"b", "2"}}},
        {"e=a%26b%3Dc%2Bd%25e", true, {{"e", "a&b=c+d%e"}}},
        {"e=x+y", true, {{"e", "x y"}}},                       // "+" is a blank
        {"e=%e9%C9%80%ff", true, {{"e", "\xE9\xC9\x80\xFF"}}}, // hex of either case
        {"n%61me=v", true, {{"name", "v"}}},                   // names are decoded too
        {"a=1=2", true, {{"a", "1=2"}}},                       // only the first "=" splits
        {"a=1&", false, {}},                                   // an empty piece
        {"a=1&&b=2", false, {}},
        {"a", false, {}},    // no "="
        {"a=%4", false, {}}, // a cut escape
        {"a=%zz", false, {}},
        {"a=%", false, {}},
    };
    for (const decode_case &c : cases) {
        std::vector<form_field> fields;
        EXPECT_EQ(peer_decode_form(c.body, &fields), c.ok) << c.body;
        if (!c.ok) {
            continue;
        }
        ASSERT_EQ(fields.size(), c.fields.size()) << c.body;
        for (size_t i = 0; i < fields.size(); i++) {
            EXPECT_EQ(fields[i].name, c.fields[i].first) << c.body;
            EXPECT_EQ(fields[i].value, c.fields[i].second) << c.body;
        }
    }
}

TEST(PeerParseReply, ReadsTheCommandLineForm) {
    peer_reply reply;
    ASSERT_TRUE(peer_parse_reply("close", &reply));
    EXPECT_TRUE(reply.close_without_answer);
    ASSERT_TRUE(peer_parse_reply("500", &reply));
    EXPECT_EQ(reply.status, 500);
    EXPECT_TRUE(reply.pieces.empty());
    ASSERT_TRUE(peer_parse_reply("200:-|3", &reply));
    EXPECT_EQ(reply.pieces, (std::vector<std::string>{"-", "3"}));
    ASSERT_TRUE(peer_parse_reply("404:1%7C2%253", &reply));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.pieces, (std::vector<std::string>{"1|2%3"}));
    ASSERT_TRUE(peer_parse_reply("200:", &reply));
    EXPECT_EQ(reply.pieces, (std::vector<std::string>{""}));
    for (const char *bad : {"", "20", "2000", "099:1", "600:1", "abc", "200:%2", "closed"}) {
        EXPECT_FALSE(peer_parse_reply(bad, &reply)) << bad;
    }
}

size_t append_to_string(char *data, size_t size, size_t count, void *user) {
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program as a whole-program test uses it: replies from the command line, the CA file and
// the records where it was told, its port as the only line on standard output, exit code 0 on
// SIGTERM.
TEST(RegistrationPeerProgram, ServesRecordsAndStops) {
    char name[] = "/tmp/kv-peer-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string dir = name;
    const std::string ca = dir + "/ca.pem";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(KV_PEER_PROGRAM, KV_PEER_PROGRAM, "--ca-file", ca.c_str(), "--record", dir.c_str(),
              "--reply", "500:1%7Cx", "--reply", "200:-|2", "--default-reply", "200:-3",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string port_line;
    char ch;
    while (read(out[0], &ch, 1) == 1 && ch != '\n') {
        port_line += ch;
    }
    ASSERT_FALSE(port_line.empty());
    ASSERT_EQ(port_line.find_first_not_of("0123456789"), std::string::npos) << port_line;
    const std::string url = "https://localhost:" + port_line + "/dr.php";

    std::vector<std::string> bodies;
    std::vector<long> codes;
    for (const char *form : {"a=1", "b=2", "c=3"}) {
        CURL *curl = curl_easy_init();
        ASSERT_NE(curl, nullptr);
        std::string body;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_string);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form);
        EXPECT_EQ(curl_easy_perform(curl), CURLE_OK) << form;
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        curl_easy_cleanup(curl);
        bodies.push_back(body);
        codes.push_back(code);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"1|x", "-2", "-3"}));
    EXPECT_EQ(codes, (std::vector<long>{500, 200, 200}));
    EXPECT_EQ(read_file(dir + "/request-2.body"), "b=2");
    EXPECT_EQ(read_file(dir + "/request-1.head").rfind("POST /dr.php HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(read_file(dir + "/log"), "connection 1\nrequest 1 POST /dr.php\n"
                                       "connection 2\nrequest 2 POST /dr.php\n"
                                       "connection 3\nrequest 3 POST /dr.php\n");

    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read(out[0], &ch, 1), 0) << "nothing but the port on standard output";
    close(out[0]);
    std::filesystem::remove_all(dir);
}

} // namespace
