// The exchange when the string builder's heap runs dry while the form is built: nothing may be
// sent (neither a form with pieces missing nor no body at all, which libcurl would replace by
// reading standard input), the result is 0 and the status stays.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "enrol/registration.h"
#include "failing_heap.h"
#include "registration_fixture.h"
#include "registration_peer.h"

namespace {

TEST_F(RegistrationTest, NothingIsSentWhenTheFormCannotBeBuilt) {
    // Count the builder's heap requests of one whole exchange first.
    start_peer({body_reply("-2")});
    heap_reset();
    set_registration_status(KV_VERDICT_ACCEPTED);
    EXPECT_EQ(
        post_registration_form(req.c_str(), "a&b@company.example", marketing.c_str(), "866", "170"),
        -2);
    const size_t total = heap.requests;
    ASSERT_GE(total, 3u) << "the record, its block and the copy at least";
    ASSERT_EQ(peer_requests(peer).size(), 1u);

    for (size_t failing = 0; failing < total; failing++) {
        heap_reset();
        heap_fail_from(failing, false);
        set_registration_status(KV_VERDICT_ACCEPTED);
        ::testing::internal::CaptureStderr();
        const int result = post_registration_form(req.c_str(), "a&b@company.example",
                                                  marketing.c_str(), "866", "170");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "request " << failing;
        EXPECT_EQ(result, 0) << "request " << failing;
        EXPECT_EQ(registration_status, KV_VERDICT_ACCEPTED) << "request " << failing;
    }
    heap_reset();
    EXPECT_EQ(peer_connections(peer), 1u) << "a failed build must not reach the service";
}

} // namespace
