// A scripted clock for the end-to-end variant of the program, linked in place of the
// platform's clock. KV_E2E_CLOCK holds a time in seconds since 1970 (UTC); the first reading of
// either service gives that time and each further reading one second more, so a test sees
// which reading a value came from. Without KV_E2E_CLOCK the real clock is used.
#include "platform/clock.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

int64_t readings = 0;

int64_t next_reading() {
    const char *base = getenv("KV_E2E_CLOCK");
    if (!base || *base == 0) {
        return static_cast<int64_t>(time(nullptr));
    }
    char *end = nullptr;
    errno = 0;
    long long seconds = strtoll(base, &end, 10);
    if (errno != 0 || *end != 0) {
        return static_cast<int64_t>(time(nullptr));
    }
    return seconds + readings++;
}

} // namespace

int64_t clock_now_seconds() {
    return next_reading();
}

void clock_system_time(clock_utc_time *out) {
    const time_t now = static_cast<time_t>(next_reading());
    tm utc = {};
    gmtime_r(&now, &utc);
    out->year = static_cast<uint16_t>(utc.tm_year + 1900);
    out->month = static_cast<uint16_t>(utc.tm_mon + 1);
    out->day = static_cast<uint16_t>(utc.tm_mday);
    out->hour = static_cast<uint16_t>(utc.tm_hour);
    out->minute = static_cast<uint16_t>(utc.tm_min);
    out->second = static_cast<uint16_t>(utc.tm_sec);
}
