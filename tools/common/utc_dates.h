// UTC calendar dates and time stamps of the vendor-side tools: the date whose sealing key opens
// a request, the date in an offline request file's name, and the stamp of the service's log
// lines and rows. The calendar itself (leap years, month lengths) is the program's,
// seal/calendar.h.
#ifndef KV_TOOLS_UTC_DATES_H
#define KV_TOOLS_UTC_DATES_H

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

// A calendar date (proleptic Gregorian, UTC).
struct utc_date {
    int year;  // 1970..9999
    int month; // 1..12
    int day;   // 1..days of the month
};

// Parses "YYYY-MM-DD" (dashes == true) or "YYYYMMDD" (dashes == false): exactly these digits,
// a real calendar date, year 1970..9999. False, *out untouched, for anything else.
bool parse_utc_date(std::string_view text, bool dashes, utc_date *out);
// The UTC date of a clock reading.
utc_date utc_date_of(time_t when);
// The day before (across month and year ends, leap years included).
utc_date previous_utc_date(utc_date date);
bool same_utc_date(utc_date a, utc_date b);
// "YYYY-MM-DD" into out[utc_date_chars + 1].
constexpr size_t utc_date_chars = 10;
void format_utc_date(utc_date date, char out[utc_date_chars + 1]);
std::string utc_date_text(utc_date date); // the same, as a string

// The tools' time stamp, "YYYY-MM-DDThh:mm:ssZ" (ISO 8601, UTC), of a clock reading, into
// out[utc_stamp_chars + 1].
constexpr size_t utc_stamp_chars = 20;
void format_utc_stamp(time_t when, char out[utc_stamp_chars + 1]);

// Whether text[at] to text[at + count - 1] are decimal digits (the caller makes sure that they
// are inside text); *value receives their number. False, *value untouched, otherwise.
bool read_decimal_digits(std::string_view text, size_t at, size_t count, int *value);

#endif
