// write_offline_request_file on its own: the layout of the file, and values shorter than their
// share of it, which are written as far as they go and never read past their end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "enrol/offline_request.h"

namespace {

std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

struct file_case {
    const char *name;
    std::string req, marketing; // as seal_records makes them, or shorter
    const char *len_request, *len_marketing;
    std::string expected;
};

TEST(OfflineRequestFile, WritesTheSharesOfEachValue) {
    const std::string req = std::string(1365, 'R') + "Q==";
    const std::string marketing = std::string(683, 'M') + "=";
    const file_case cases[] = {
        {"full values", req, marketing, "600", "74",
         std::string(1024, 'R') + "\n600\n" + std::string(512, 'M') + "\n74"},
        {"short values", "abc", "", "0", "1234567890", "abc\n0\n\n1234567890"},
    };
    const std::string path = testing::TempDir() + "offline_request_test.txt";
    for (const file_case &c : cases) {
        sealed_form_values values = {};
        std::string req_text = c.req, marketing_text = c.marketing;
        values.req = req_text.data();
        values.marketing = marketing_text.data();
        snprintf(values.len_request, sizeof values.len_request, "%s", c.len_request);
        snprintf(values.len_marketing, sizeof values.len_marketing, "%s", c.len_marketing);
        write_offline_request_file(path.c_str(), &values);
        EXPECT_EQ(read_all(path), c.expected) << c.name;
    }
    unlink(path.c_str());
}

TEST(OfflineRequestFile, ValuesNotMadeGiveNoneOfTheirBytes) {
    const std::string path = testing::TempDir() + "offline_request_test_null.txt";
    sealed_form_values values = {}; // what seal_records leaves when it cannot make them
    write_offline_request_file(path.c_str(), &values);
    EXPECT_EQ(read_all(path), "\n\n\n");
    unlink(path.c_str());
    write_offline_request_file(path.c_str(), nullptr);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "no values, no file";
}

} // namespace
