// The sealing key of a UTC date made the plain way, as the model for the program's key code:
// the build's key format applied by strftime to the C library's own broken-down time of noon on
// that date (so that the day of the year and of the week are the library's, not the program's).
#ifndef KV_TESTS_SUPPORT_SEALING_KEY_ORACLE_H
#define KV_TESTS_SUPPORT_SEALING_KEY_ORACLE_H

#include <ctime>
#include <string>

#include "sealing_key_format.h"

// The C library's broken-down UTC time of noon on year-month-day (any values timegm carries
// over, such as day 32 of January).
inline struct tm reference_utc_noon(int year, int month, int day) {
    struct tm noon = {};
    noon.tm_year = year - 1900;
    noon.tm_mon = month - 1;
    noon.tm_mday = day;
    noon.tm_hour = 12;
    const time_t t = timegm(&noon);
    struct tm date = {};
    gmtime_r(&t, &date);
    return date;
}

// The key text of year-month-day (as reference_utc_noon takes it); what strftime gives, even
// when that is not 32 characters.
inline std::string reference_sealing_key(int year, int month, int day) {
    const struct tm date = reference_utc_noon(year, month, day);
    char key[64];
    const size_t n = strftime(key, sizeof key, KV_SEALING_KEY_FORMAT, &date);
    return std::string(key, n);
}

#endif
