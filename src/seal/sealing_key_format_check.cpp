// Run by the build: refuses a sealing key format that does not turn every date into exactly 32
// characters, in the C locale and in the environment's, and a different key for every day. The
// configure step has already refused formats with other than the numeric conversions
// (cmake/sealing_key_format.cmake); this is what only formatting every day with the target's own
// C library shows. Checks the build's format, or the one given as its argument. Exit code 0 when
// the format is sound.
#include "calendar.h"
#include "record_sizes.h"
#include "sealing_key_format.h"

#include <clocale>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>

namespace {

constexpr int first_year = 1970;
constexpr int last_year = 2199;

bool every_day_gives_a_distinct_key(const char *format, const char *locale_name) {
    std::set<std::string> keys;
    for (int year = first_year; year <= last_year; ++year) {
        int yday = 0;
        for (int month = 0; month < 12; ++month) {
            const int days = days_in_month(year, month + 1);
            for (int day = 1; day <= days; ++day, ++yday) {
                struct tm date = {};
                date.tm_year = year - 1900;
                date.tm_mon = month;
                date.tm_mday = day;
                date.tm_yday = yday;
                char key[64];
                const size_t n = strftime(key, sizeof key, format, &date);
                if (n != 32) {
                    fprintf(stderr,
                            "sealing key format gives %zu characters, not 32, for "
                            "%04d-%02d-%02d in locale %s\n",
                            n, year, month + 1, day, locale_name);
                    return false;
                }
                if (!keys.insert(std::string(key, n)).second) {
                    fprintf(stderr,
                            "sealing key format gives %04d-%02d-%02d the key of an earlier day\n",
                            year, month + 1, day);
                    return false;
                }
            }
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    const char *format = argc > 1 ? argv[1] : KV_SEALING_KEY_FORMAT;
    if (!every_day_gives_a_distinct_key(format, "C")) {
        return 1;
    }
    const char *environment_locale = setlocale(LC_ALL, "");
    if (environment_locale != nullptr &&
        !every_day_gives_a_distinct_key(format, environment_locale)) {
        return 1;
    }
    return 0;
}
