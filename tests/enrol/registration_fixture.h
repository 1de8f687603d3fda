// Shared ground of the registration tests: one test authority for the whole run, written to a
// CA file in a private temporary directory, a helper that starts a registration peer and
// points the exchange at it, and the one way the tests touch the registration status.
#ifndef KV_TESTS_REGISTRATION_FIXTURE_H
#define KV_TESTS_REGISTRATION_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "enrol/registration.h"
#include "registration_peer.h"

// The registration status is the exchange's, process-wide, and only replies change it. A test
// sets the value it starts from here; after every test the listener below puts the start value
// back, so that no test sees what an earlier one left, also when an assertion ended it early.
inline void set_registration_status(int32_t status) {
    registration_status = status;
}

struct registration_status_reset : ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &) override {
        set_registration_status(KV_REGISTRATION_STATUS_AT_START);
    }
};

inline const bool registration_status_reset_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new registration_status_reset);
    return true;
}();

// Form values of the shape the sealing step gives: 1368 and 684 URL-safe Base64 characters.
inline std::string sample_base64(size_t length, size_t padding) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    for (size_t i = 0; i + padding < length; i++) {
        text += alphabet[(i * 7) % 64];
    }
    return text + std::string(padding, '=');
}

class RegistrationTest : public ::testing::Test {
  protected:
    static inline peer_authority *authority = nullptr;
    static inline std::string directory;
    static inline std::string ca_file;

    static void SetUpTestSuite() {
        // The exchange keeps libcurl's proxy handling; loopback must never go through a proxy.
        setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        setenv("no_proxy", "127.0.0.1,localhost", 1);
        char name[] = "/tmp/kv-registration-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        directory = name;
        ca_file = directory + "/trusted-ca.pem";
        authority = peer_authority_new("registration test authority");
        ASSERT_NE(authority, nullptr);
        ASSERT_TRUE(peer_authority_write_pem(authority, ca_file.c_str()));
    }

    static void TearDownTestSuite() {
        peer_authority_free(authority);
        std::filesystem::remove_all(directory);
    }

    void TearDown() override {
        peer_stop(peer);
        registration_set_target(nullptr, nullptr);
        registration_set_reply_realloc(nullptr);
    }

    // Starts a peer that answers with replies (signed by signer, default the trusted
    // authority) and aims the exchange at it, trusting the test authority.
    void start_peer(std::vector<peer_reply> replies, const peer_authority *signer = nullptr,
                    std::vector<std::string> host_names = {"localhost", "127.0.0.1"}) {
        peer_config config;
        config.signer = signer != nullptr ? signer : authority;
        config.replies = std::move(replies);
        config.host_names = std::move(host_names);
        peer = peer_start(config);
        ASSERT_NE(peer, nullptr);
        url = peer_url(peer);
        registration_set_target(url.c_str(), ca_file.c_str());
    }

    registration_peer *peer = nullptr;
    std::string url;
    const std::string req = sample_base64(1368, 2);
    const std::string marketing = sample_base64(684, 1);
};

inline peer_reply body_reply(std::string body, int status = 200) {
    peer_reply reply;
    reply.status = status;
    reply.pieces = {std::move(body)};
    return reply;
}

#endif
