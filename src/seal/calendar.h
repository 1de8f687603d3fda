// The proleptic Gregorian calendar of the sealing key's dates, for the code that makes the key,
// the build's check of the key format and the vendor's tools that rebuild it.
#ifndef KV_SEAL_CALENDAR_H
#define KV_SEAL_CALENDAR_H

inline constexpr bool is_leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The days of month (1 to 12) of year; 0 for a month out of range.
inline constexpr int days_in_month(int year, int month) {
    constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) {
        return 0;
    }
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

#endif
