// The system clock. win32/clock.cpp is a plain translation to the calls named at each
// function, posix/clock.cpp uses the C library. The clock is its own object file so that a
// test can link a scripted clock in its place. Both functions may be called from any thread.
#ifndef KV_PLATFORM_CLOCK_H
#define KV_PLATFORM_CLOCK_H

#include <cstdint>

// The standard time(nullptr): the current time in whole seconds since 1970-01-01 00:00:00 UTC.
int64_t clock_now_seconds();

// The fields of Win32's SYSTEMTIME that we use: a UTC time broken down.
struct clock_utc_time {
    uint16_t year;   // e.g. 2026
    uint16_t month;  // 1 to 12
    uint16_t day;    // 1 to 31
    uint16_t hour;   // 0 to 23
    uint16_t minute; // 0 to 59
    uint16_t second; // 0 to 59 (Windows never reports a leap second)
};

// Win32: GetSystemTime. Stores the current time in UTC, broken down, in *out (not null).
// Cannot fail.
void clock_system_time(clock_utc_time *out);

#endif
