/*
 * Parses, checks, steps back and prints UTC calendar dates and second-resolution stamps, leaving
 * month lengths and leap years to days_in_month. Parsing reads fixed digit positions with
 * read_decimal_digits, then rejects any year, month or day outside the calendar before it writes
 * the result.
 */
#include "utc_dates.h"

#include <cstdio>

#include "seal/calendar.h"

namespace {

bool valid_date(int year, int month, int day) {
    // The year range keeps every accepted date at four digits, so the fixed-width formats below
    // print it whole. The month is checked before days_in_month is asked about it.
    return year >= 1970 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
           day <= days_in_month(year, month);
}

} // namespace

bool read_decimal_digits(std::string_view text, size_t at, size_t count, int *value) {
    int v = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') {
            return false;
        }
        // Digits accumulate left to right, so "0042" over four places gives 42. Nothing here
        // checks bounds: at + count must already lie inside text.
        v = v * 10 + (c - '0');
    }
    *value = v;
    return true;
}

bool parse_utc_date(std::string_view text, bool dashes, utc_date *out) {
    int year = 0;
    int month = 0;
    int day = 0;
    if (dashes) {
        // The dashes must sit at positions 4 and 7. The three digit runs start at 0, 5 and 8,
        // against 0, 4 and 6 in the undashed form.
        if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
            !read_decimal_digits(text, 0, 4, &year) || !read_decimal_digits(text, 5, 2, &month) ||
            !read_decimal_digits(text, 8, 2, &day)) {
            return false;
        }
    } else if (text.size() != 8 || !read_decimal_digits(text, 0, 4, &year) ||
               !read_decimal_digits(text, 4, 2, &month) || !read_decimal_digits(text, 6, 2, &day)) {
        return false;
    }
    if (!valid_date(year, month, day)) {
        return false;
    }
    *out = {year, month, day};
    return true;
}

utc_date utc_date_of(time_t when) {
    struct tm broken {};
    gmtime_r(&when, &broken);
    // tm_year counts from 1900 and tm_mon from zero, so both are shifted into the 1-based calendar
    // fields.
    return {broken.tm_year + 1900, broken.tm_mon + 1, broken.tm_mday};
}

utc_date previous_utc_date(utc_date date) {
    if (date.day > 1) {
        return {date.year, date.month, date.day - 1};
    }
    if (date.month > 1) {
        // Day 1 of month 3 steps back to the last day of month 2, whose length days_in_month gives
        // for that year, so leap years come out right.
        return {date.year, date.month - 1, days_in_month(date.year, date.month - 1)};
    }
    return {date.year - 1, 12, 31};
}

bool same_utc_date(utc_date a, utc_date b) {
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

void format_utc_date(utc_date date, char out[utc_date_chars + 1]) {
    snprintf(out, 11, "%04d-%02d-%02d", date.year, date.month, date.day);
}

std::string utc_date_text(utc_date date) {
    char text[utc_date_chars + 1];
    format_utc_date(date, text);
    return text;
}

void format_utc_stamp(time_t when, char out[utc_stamp_chars + 1]) {
    struct tm broken {};
    gmtime_r(&when, &broken);
    if (strftime(out, utc_stamp_chars + 1, "%Y-%m-%dT%H:%M:%SZ", &broken) != utc_stamp_chars) {
        // A year beyond four digits: no stamp rather than a cut one.
        out[0] = '\0';
    }
}
