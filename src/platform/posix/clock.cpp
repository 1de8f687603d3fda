/*
 * Takes time from the C library's time() and, for the broken-down form, converts it to UTC with
 * gmtime_r.
 */
#include "platform/clock.h"

#include <ctime>

int64_t clock_now_seconds() {
    return static_cast<int64_t>(time(nullptr));
}

void clock_system_time(clock_utc_time *out) {
    time_t now = time(nullptr);
    struct tm utc {};
    // When gmtime_r cannot convert the value, 1970-01-01 00:00:00 is reported instead.
    if (gmtime_r(&now, &utc) == nullptr) {
        *out = clock_utc_time{1970, 1, 1, 0, 0, 0};
        return;
    }
    // tm_sec may be 60 on a leap second; SYSTEMTIME never shows one.
    int second = utc.tm_sec > 59 ? 59 : utc.tm_sec;
    *out = clock_utc_time{
        static_cast<uint16_t>(utc.tm_year + 1900), static_cast<uint16_t>(utc.tm_mon + 1),
        static_cast<uint16_t>(utc.tm_mday),        static_cast<uint16_t>(utc.tm_hour),
        static_cast<uint16_t>(utc.tm_min),         static_cast<uint16_t>(second)};
}
