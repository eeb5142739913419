// End minus start for any two 64-bit times, without overflow.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>

#include "Duration.h"

namespace {

// The difference of two 64-bit times reaches from -(2^64 - 1) to 2^64 - 1, which no 64-bit type
// holds. JSON gets an unsigned integer from 0 up, a signed one down to INT64_MIN and a double
// below that. The double is rounded, so only the text is exact there.
TEST(DurationTest, ExactForEveryPairOfTimes) {
    const struct {
        int64_t start;
        int64_t end;
        std::string text;
        Json::Value json;
    } cases[] = {
        {1714564800, 1714564803, "3", Json::Value(Json::UInt64(3))},
        {5, 5, "0", Json::Value(Json::UInt64(0))},
        {10, 4, "-6", Json::Value(Json::Int64(-6))},
        {INT64_MIN, INT64_MAX, "18446744073709551615",
         Json::Value(Json::UInt64(18446744073709551615ULL))},
        {-1, INT64_MAX, "9223372036854775808", Json::Value(Json::UInt64(9223372036854775808ULL))},
        {0, INT64_MIN, "-9223372036854775808", Json::Value(Json::Int64(INT64_MIN))},
        {1, INT64_MIN, "-9223372036854775809", Json::Value(-9223372036854775809.0)},
        {INT64_MAX, INT64_MIN, "-18446744073709551615", Json::Value(-18446744073709551615.0)},
    };
    for (const auto& c : cases) {
        const qelreport::Duration duration(c.start, c.end);
        EXPECT_EQ(c.text, duration.text()) << c.start << " " << c.end;
        // Json::Value compares types as well, so 3 must be held unsigned to match.
        EXPECT_EQ(c.json, duration.json()) << c.start << " " << c.end;
    }
}

}  // namespace
