// Feeds hostile files to the offline request file reader. The first byte picks how the rest is
// used: as the whole file, or as changes (position, byte) to a valid file, so that the fuzzer
// reaches the record checks behind the key. No crash, no memory fault, a reason for every file
// it refuses, never more units than the file carries, and nothing opened that the registration
// service's checks refuse.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "offline_request_file.h"
#include "sealing_fixture.h"

namespace {

constexpr time_t sealed_at = 1797408000; // 2026-12-16T08:00:00Z

const std::string &valid_file() {
    static const std::string file = fixture::offline_file(
        fixture::seal(fixture::request_record(), fixture::marketing_record(sealed_at), sealed_at));
    return file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string content;
    if (data[0] % 2 == 0) {
        content = rest;
    } else {
        content = valid_file();
        for (size_t i = 0; i + 2 < rest.size(); i += 3) {
            const size_t at =
                (static_cast<uint8_t>(rest[i]) << 8 | static_cast<uint8_t>(rest[i + 1]));
            content[at % content.size()] = rest[i + 2];
        }
    }
    offline_request out{};
    offline_status status{};
    const char *reason = nullptr;
    if (!open_offline_request(content, utc_date{2026, 12, 16}, &out, &status, &reason)) {
        return 0;
    }
    const bool refused = status == offline_status::malformed ||
                         status == offline_status::wrong_length ||
                         status == offline_status::damaged;
    if (reason == nullptr || (refused && reason[0] == '\0')) {
        abort();
    }
    if (status == offline_status::opened &&
        (out.request.units.size() > out.request_carried / 2 ||
         out.marketing.units.size() > out.marketing_carried / 2 ||
         check_request_record(out.request) != nullptr ||
         check_marketing_record(out.marketing, out.date) != nullptr)) {
        abort();
    }
    return 0;
}
