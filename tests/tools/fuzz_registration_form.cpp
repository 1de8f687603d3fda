// Feeds hostile bodies to the registration service's judgement. The first byte picks how the
// rest is used: as the whole body; as changes (position, byte) to a valid body, so that the
// fuzzer reaches the record checks behind the key; or as the e-mail value of a valid form.
// Besides crashes and memory faults it checks what the service relies on: a verdict from the
// reply table, content only for opened records, and a reason for every refusal.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "registration_form.h"
#include "sealing_fixture.h"

namespace {

constexpr time_t received = 1797408000; // 2026-12-16T08:00:00Z

const fixture::sealed_values &valid_values() {
    static const fixture::sealed_values values = fixture::seal(
        fixture::request_record(), fixture::marketing_record(received - 3), received - 3);
    return values;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string body;
    switch (data[0] % 3) {
    case 0:
        body = rest;
        break;
    case 1:
        body = fixture::form_body(valid_values(), "ops@example.com");
        for (size_t i = 0; i + 2 < rest.size(); i += 3) {
            const size_t at =
                (static_cast<uint8_t>(rest[i]) << 8 | static_cast<uint8_t>(rest[i + 1]));
            body[at % body.size()] = rest[i + 2];
        }
        break;
    default:
        body = fixture::form_body(valid_values(), rest);
        break;
    }
    registration_judgement j{};
    if (!judge_registration(body, received, &j)) {
        return 0;
    }
    const bool known = j.verdict == KV_VERDICT_ACCEPTED || j.verdict == KV_VERDICT_MALFORMED ||
                       j.verdict == KV_VERDICT_FREE_MAIL || j.verdict == KV_VERDICT_WAIT_FOR_EMAIL;
    if (!known ||
        (j.verdict == KV_VERDICT_MALFORMED &&
         (j.records_valid || j.reason == nullptr || !j.request_utf8.empty())) ||
        (j.verdict != KV_VERDICT_MALFORMED && !j.records_valid)) {
        abort();
    }
    return 0;
}
