/*
 * Reads the current time as epoch seconds from the C library and as UTC calendar fields.
 */
#include "platform/clock.h"

#include <windows.h>

#include <ctime>

int64_t clock_now_seconds() {
    return static_cast<int64_t>(time(nullptr));
}

void clock_system_time(clock_utc_time *out) {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    *out = clock_utc_time{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}
