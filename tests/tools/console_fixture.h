// A store for the console's tests, SQLite or PostgreSQL (a fresh database in the cluster of
// KV_TEST_PG_URI), filled through the service's own path: records sealed as the program seals
// them, judged and stored as the service does, at chosen receiving times.
#ifndef KV_TESTS_TOOLS_CONSOLE_FIXTURE_H
#define KV_TESTS_TOOLS_CONSOLE_FIXTURE_H

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "console_store.h"
#include "postgres_fixture.h"
#include "registration_store.h"
#include "sealing_fixture.h"

namespace console_fixture {

// One machine as its request record describes it.
struct machine {
    std::string digest; // 64 lower-case hex digits
    std::string uuid = "4C4C4544-0042-3510-8052-B4C04F4A4E31";
    std::string board_serial = "/7R2MLN2/CNWSC0087I00NL/";
    std::string firmware_serial = "7R2MLN2";
    std::string memory = "17045651456";
    std::string processor_id = "BFEBFBFF000806EA";
    std::string product_name = "Virtual Machine";
};

inline std::string digest_of(char c) {
    return std::string(64, c);
}

inline std::u16string request_of(const machine &m) {
    const std::string r =
        "KESTRAVONIX/C#" + m.digest + "#KESTRA/VONIX#x64-based PC#" + m.product_name + "&" +
        m.uuid + "#Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz&" + m.processor_id + "#" + m.memory +
        "#Board Works Ltd.&" + m.board_serial + "#Dell Inc.&" + m.firmware_serial + "#";
    return fixture::widen(r);
}

// The store of one test; is_postgres picks the kind.
class store_under_test {
  public:
    // Skips the test (GTEST_SKIP by the caller) when target() is empty.
    explicit store_under_test(bool postgres, const std::string &tag) {
        if (postgres) {
            if (pg::server_uri().empty()) {
                return;
            }
            std::string error;
            pg::create_database(tag, &database_, &error);
            EXPECT_TRUE(error.empty()) << error;
            target_ = database_.uri;
        } else {
            dir_ = std::filesystem::temp_directory_path() /
                   ("kv-" + tag + "-" + std::to_string(getpid()));
            std::filesystem::remove_all(dir_);
            std::filesystem::create_directories(dir_);
            target_ = (dir_ / "registrations.sqlite").string();
        }
        if (!target_.empty()) {
            std::string error;
            writer_ = open_registration_store(target_.c_str(), store_for_starting, &error);
            EXPECT_NE(writer_, nullptr) << error;
        }
    }
    store_under_test(const store_under_test &) = delete;
    store_under_test &operator=(const store_under_test &) = delete;
    ~store_under_test() {
        close_registration_store(writer_);
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }
    const std::string &target() const {
        return target_;
    }
    registration_store *writer() const {
        return writer_;
    }

    // Stores one registration of m received at when; its verdict.
    int add(const machine &m, const std::string &email, time_t when,
            const std::string &client = "192.0.2.10", std::u16string owner = u"M. Keller") const {
        const auto v = fixture::seal(request_of(m), fixture::marketing_record(when, owner), when);
        registration_judgement j{};
        EXPECT_TRUE(judge_registration(fixture::form_body(v, email), when, &j));
        const store_result r = store_registration(writer_, j, when, client.c_str(), deadline());
        EXPECT_EQ(r.outcome, store_committed) << r.error;
        return r.verdict;
    }
    // Stores m's registration as an imported offline file does (no client address),
    // missing_units units short (-1: whole); its row's id.
    long long add_offline(const machine &m, const std::string &email, time_t when,
                          long missing_units) const {
        const auto v = fixture::seal(request_of(m), fixture::marketing_record(when), when);
        registration_judgement j{};
        EXPECT_TRUE(judge_registration(fixture::form_body(v, email), when, &j));
        stored_row row;
        const store_result r =
            store_offline_registration(writer_, j, missing_units, when, deadline(), &row);
        EXPECT_EQ(r.outcome, store_committed) << r.error;
        return row.id;
    }
    // Stores a malformed request (no content kept).
    void add_malformed(time_t when) const {
        registration_judgement j{};
        EXPECT_TRUE(judge_registration("req=x", when, &j));
        const store_result r = store_registration(writer_, j, when, "192.0.2.99", deadline());
        EXPECT_EQ(r.outcome, store_committed) << r.error;
    }

  private:
    static store_deadline deadline() {
        return store_clock::now() + std::chrono::seconds(10);
    }
    std::filesystem::path dir_;
    pg::database database_;
    std::string target_;
    registration_store *writer_ = nullptr;
};

// The console's port from the service's second line, "console listening on
// https://ADDRESS:PORT/", read from out_fd (the service's standard output); text is what was
// read of it already. 0 when the line does not come within 10 s.
inline int console_port(int out_fd, std::string text) {
    pollfd fd = {out_fd, POLLIN, 0};
    while (text.find("/\n", text.find("console listening")) == std::string::npos &&
           poll(&fd, 1, 10000) > 0) {
        char buffer[256];
        const ssize_t n = read(out_fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    const std::string_view head = "console listening on https://127.0.0.1:";
    const size_t at = text.find(head);
    return at == std::string::npos ? 0 : atoi(text.c_str() + at + head.size());
}

} // namespace console_fixture

#endif
