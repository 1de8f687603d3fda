// The tools against the program's own sealing (kv_seal): the vendor side must open whatever the
// program seals, with a key rebuilt from the date alone. Differential: the program's cipher on
// one side, OpenSSL on the other; the key code, which both sides share, against the key made
// the plain way.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "offline_request_file.h"
#include "seal/base64.h"
#include "seal/sealing.h"
#include "sealed_area.h"
#include "sealing_key_oracle.h"

namespace {

// The key of a date as the tools rebuild it is the key of the C library's own calendar, every
// day from 1970 to 2199 (the program works out the day of the year itself).
TEST(ProgramSealing, SameKeyForEveryDayOf1970To2199) {
    for (time_t t = 0; t < 7263216000; t += 86400) { // up to 2200-01-01
        const utc_date date = utc_date_of(t);
        char tools_key[KV_SEALING_KEY_CHARS + 1];
        ASSERT_TRUE(make_sealing_key_for(date, tools_key));
        ASSERT_EQ(tools_key, reference_sealing_key(date.year, date.month, date.day))
            << "day " << t / 86400;
    }
}

// Random records of every length class, sealed by seal_records, come back unit for unit, whole
// when they fit and with the right count of missing units when they do not.
TEST(ProgramSealing, ToolsOpenWhatTheProgramSeals) {
    std::mt19937 random(20261216);
    for (int round = 0; round < 300; ++round) {
        const size_t request_units = random() % 560;
        const size_t marketing_units = random() % 300;
        std::vector<uint16_t> request(KV_REQUEST_AREA_BYTES, 0);
        std::vector<uint16_t> marketing(KV_MARKETING_AREA_BYTES, 0);
        // Random units behind the record prefix, which tells the right key from a wrong one.
        constexpr char16_t prefix[] = u"KESTRAVONIX/C#";
        for (size_t i = 0; i < request_units; ++i) {
            request[i] = i < 14 ? prefix[i] : static_cast<uint16_t>(1 + random() % 0xFFFF);
        }
        for (size_t i = 0; i < marketing_units; ++i) {
            marketing[i] = static_cast<uint16_t>(1 + random() % 0xFFFF);
        }
        const time_t when = 1700000000 + static_cast<time_t>(random() % 400000000);
        struct tm utc {};
        gmtime_r(&when, &utc);
        sealed_form_values values{};
        ASSERT_TRUE(seal_records(request.data(), marketing.data(), &utc, &values));

        char key[33];
        ASSERT_TRUE(make_sealing_key_for(utc_date_of(when), key));
        uint64_t n = 0;
        unsigned char *area = base64_decode(values.req, strlen(values.req), &n);
        ASSERT_EQ(n, KV_REQUEST_AREA_BYTES);
        uint32_t claimed = 0;
        ASSERT_TRUE(parse_length_value(values.len_request, &claimed));
        opened_record out{};
        ASSERT_TRUE(open_sealed_record(area, n, n, claimed, key, &out));
        free(area);
        const size_t present = std::min<size_t>(request_units, 512);
        EXPECT_EQ(
            static_cast<int>(out.state),
            static_cast<int>(request_units > 512 ? record_state::incomplete : record_state::whole))
            << request_units << " units";
        EXPECT_EQ(out.units, std::u16string(request.begin(), request.begin() + present));
        EXPECT_EQ(out.missing_units, request_units - present);

        // The offline file of the same values carries 384 and 192 units of the two records.
        const std::string file =
            std::string(values.req, KV_REQUEST_FILE_CHARS) + "\n" + values.len_request + "\n" +
            std::string(values.marketing, KV_MARKETING_FILE_CHARS) + "\n" + values.len_marketing;
        offline_request opened{};
        offline_status status{};
        const char *reason = nullptr;
        ASSERT_TRUE(open_offline_request(file, utc_date_of(when), &opened, &status, &reason));
        release_sealed_form_values(&values);
        // Random units are no record's fields: the service's checks may fail, but the records
        // are opened all the same.
        ASSERT_TRUE(status == offline_status::opened ||
                    (status == offline_status::damaged &&
                     (opened.request_damage != nullptr || opened.marketing_damage != nullptr)))
            << reason;
        EXPECT_EQ(opened.request.units,
                  std::u16string(request.begin(),
                                 request.begin() + std::min<size_t>(request_units, 384)));
        EXPECT_EQ(opened.request.missing_units,
                  request_units - std::min<size_t>(request_units, 384));
        EXPECT_EQ(opened.marketing.units,
                  std::u16string(marketing.begin(),
                                 marketing.begin() + std::min<size_t>(marketing_units, 192)));
    }
}

} // namespace
