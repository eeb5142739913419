// Seconds since the epoch as ISO 8601 times in UTC.
#include <gtest/gtest.h>

#include <time.h>

#include <string>

#include "UtcTime.h"

namespace {

TEST(UtcTimeTest, KnownInstants) {
    const struct {
        int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {1714564800, "2024-05-01T12:00:00Z"},
        {1714564800 + 3661, "2024-05-01T13:01:01Z"},
        {4102444800LL, "2100-01-01T00:00:00Z"},  // past 2038
        {253402300799LL, "9999-12-31T23:59:59Z"},
        {-62167219200LL, "0000-01-01T00:00:00Z"},
        // Beyond four-digit years: the number itself.
        {253402300800LL, "253402300800"},
        {-62167219201LL, "-62167219201"},
        {INT64_MAX, "9223372036854775807"},
        {INT64_MIN, "-9223372036854775808"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, qelreport::utcTime(c.seconds)) << c.seconds;
    }
}

// Against the C library's calendar, over every range its time_t holds:
// days of every month of several centuries, and times of day.
TEST(UtcTimeTest, AgreesWithGmtime) {
    const int64_t low = sizeof(time_t) >= 8 ? -62167219200LL : INT32_MIN;
    const int64_t high = sizeof(time_t) >= 8 ? 253402300799LL : INT32_MAX;
    // A step of 37 days, 1 h, 1 min and 1 s lands on every day of the month
    // and every month, at ever-changing times of day.
    const int64_t step = 37 * 86400 + 3661;
    int checked = 0;
    for (int64_t seconds = low; seconds <= high; seconds += step) {
        const time_t value = static_cast<time_t>(seconds);
        struct tm parts;
        ASSERT_NE(nullptr, gmtime_r(&value, &parts)) << seconds;
        char text[64];
        ASSERT_NE(0u, strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts));
        // strftime writes years below 1000 with fewer digits.
        char year[16];
        snprintf(year, sizeof year, "%04d", parts.tm_year + 1900);
        const std::string expected = year + std::string(text).substr(std::string(text).find('-'));
        ASSERT_EQ(expected, qelreport::utcTime(seconds)) << seconds;
        ++checked;
    }
    EXPECT_GT(checked, 100);
}

}  // namespace
