#include "UtcTime.h"

#include <cstdio>

namespace qelreport {

namespace {

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
const int64_t kFirst = -62167219200LL;
const int64_t kLast = 253402300799LL;
const int64_t kDay = 86400;

}  // namespace

std::string utcTime(int64_t seconds) {
    if (seconds < kFirst || seconds > kLast) {
        return std::to_string(seconds);
    }
    // By arithmetic rather than gmtime, whose time_t has 32 bits on some
    // devices.  Days are counted in eras of 400 years from 0000-03-01, so
    // that the leap day ends each year (H. Hinnant's civil_from_days).
    int64_t days = seconds / kDay;
    int64_t rest = seconds % kDay;
    if (rest < 0) {
        rest += kDay;
        --days;
    }
    days += 719468;  // 1970-01-01 from 0000-03-01
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;  // 0 is March
    const int64_t day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(year),
                  static_cast<int>(month), static_cast<int>(day), static_cast<int>(rest / 3600),
                  static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    return text;
}

}  // namespace qelreport
