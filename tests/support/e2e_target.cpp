// Linked only into the end-to-end variants of the program, of the Linux tests (tests/enrol/e2e)
// and of the Wine tests (tests/windows), as the object library kv_e2e_target: before main runs,
// it points the registration exchange at the test peer named by the environment
// (KV_E2E_ENDPOINT, the URL, and KV_E2E_CA_FILE, the peer's authority). The shipped program has no
// such object and reads no environment.
#include <cstdlib>

#include "enrol/registration.h"

namespace {

bool set_target_from_environment() {
    const char *url = getenv("KV_E2E_ENDPOINT");
    const char *ca_file = getenv("KV_E2E_CA_FILE");
    registration_set_target(url && *url ? url : nullptr, ca_file && *ca_file ? ca_file : nullptr);
    return true;
}

[[maybe_unused]] const bool target_set = set_target_from_environment();

} // namespace
