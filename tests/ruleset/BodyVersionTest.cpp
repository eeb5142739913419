// The signed version written into and read from a rules body, as qel-ruleset
// sign --version and kov-sim publish-rules write it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "BodyVersion.h"
#include "tasks/TRulesetVersion.h"
#include "tasks/TUpdateEnvelope.h"

namespace {

using qelruleset::BodyVersion;

// The version goes directly after the opening brace of the object, with a comma only if other
// members follow. Braces inside comments before the object do not count as the opening one. A body
// that already carries the wanted version comes back unchanged, while one with a different version
// is refused instead of being rewritten.
TEST(BodyVersionTest, WritesTheMemberFirstAndKeepsEveryOtherByte) {
    const struct {
        std::string body;
        std::uint32_t version;
        std::string result;  // or the error
    } cases[] = {
        {"{\"tasks\":[]}", 5, "{\"version\":5,\"tasks\":[]}"},
        {"{}", 5, "{\"version\":5}"},
        {"{ /* none yet */ }\n", 0, "{\"version\":0 /* none yet */ }\n"},
        {"// rules { of the day\n/* { */ {\n  \"tasks\": []\n}\n\n", 4294967295u,
         "// rules { of the day\n/* { */ {\"version\":4294967295,\n  \"tasks\": []\n}\n\n"},
        {"{\"tasks\":[],\"version\":7}", 7, "{\"tasks\":[],\"version\":7}"},
        {"{\"tasks\":[],\"version\":7}", 8, "error: it already carries version 7, not 8"},
        {"{\"tasks\":[],\"version\":\"7\"}", 7,
         "error: its \"version\" is not an unsigned 32-bit integer"},
        {"[{\"tasks\":[]}]", 7, "error: not a JSON object, so it cannot carry a version"},
        {"{\"tasks\":[", 7, "error: not a JSON object, so it cannot carry a version"},
        {"", 7, "error: not a JSON object, so it cannot carry a version"},
    };
    for (const auto& c : cases) {
        std::string result;
        std::string error;
        const bool written = BodyVersion::withVersion(c.body, c.version, result, error);
        // A failure is turned into a text with the prefix "error: ", so one expected column serves
        // both outcomes.
        EXPECT_EQ(c.result, written ? result : "error: " + error) << c.body;
        // Without a written body there is nothing to read back.
        if (!written) {
            continue;
        }
        // The library reads the version that was written.
        std::uint32_t read = 0;
        EXPECT_EQ(BodyVersion::kVersion, BodyVersion::read(result, read)) << c.body;
        EXPECT_EQ(c.version, read) << c.body;
        // Bodies such as {"version":5} have no task list, so only those with tasks go through the
        // update reader.
        if (result.find("tasks") != std::string::npos) {
            qel::TTaskList tasks;
            qel::TRulesetVersion carried;
            // The reader expects a token after the body. Two digits are enough here, because this
            // call splits and parses the text without needing a signature that verifies.
            ASSERT_TRUE(qel::TUpdateEnvelope::parseUpdate(result + "\n00\n", 0, tasks, carried))
                << result;
            EXPECT_TRUE(carried.present) << result;
            EXPECT_EQ(c.version, carried.value) << result;
        }
    }
}

// The whole signed text may be read: the token after the body is ignored.
TEST(BodyVersionTest, ReadsAsTheLibraryReads) {
    // Only a version at the top level counts, so one inside "x" gives kNone. The values 12.0, -12
    // and 4294967296 give kNotUnsigned: a number with a fraction part, a negative one and one past
    // the largest 32-bit value.
    const struct {
        std::string text;
        BodyVersion::Found found;
        std::uint32_t version;
    } cases[] = {
        {"{\"version\":12,\"tasks\":[]}\nABCD\n", BodyVersion::kVersion, 12},
        {"{\"tasks\":[],\"x\":{\"version\":3}}\nABCD\n", BodyVersion::kNone, 0},
        {"{\"version\":12.0,\"tasks\":[]}", BodyVersion::kNotUnsigned, 0},
        {"{\"version\":-12,\"tasks\":[]}", BodyVersion::kNotUnsigned, 0},
        {"{\"version\":4294967296,\"tasks\":[]}", BodyVersion::kNotUnsigned, 0},
        {"[12]", BodyVersion::kNoObject, 0},
        {"not json", BodyVersion::kNoObject, 0},
    };
    for (const auto& c : cases) {
        std::uint32_t version = 0;
        EXPECT_EQ(c.found, BodyVersion::read(c.text, version)) << c.text;
        // For every outcome but kVersion the number is expected to be 0, the value it had before
        // the call.
        EXPECT_EQ(c.version, version) << c.text;
    }
}

// Digits alone are accepted: a sign, a leading blank, a trailing letter or an empty text fails.
// The largest value is 4294967295, and one more is refused instead of wrapping round to 0.
TEST(BodyVersionTest, ParsesDecimalNumbersOf32Bits) {
    const struct {
        const char* text;
        bool parsed;
        std::uint32_t value;
    } cases[] = {
        {"0", true, 0},           {"12", true, 12},       {"4294967295", true, 4294967295u},
        {"4294967296", false, 0}, {"99999999999", false, 0}, {"-1", false, 0},
        {"+1", false, 0},         {"1x", false, 0},       {"", false, 0},
        {" 1", false, 0},
    };
    for (const auto& c : cases) {
        std::uint32_t value = 0;
        EXPECT_EQ(c.parsed, BodyVersion::parseNumber(c.text, value)) << c.text;
        // After a refused text the value is still the 0 it started with.
        EXPECT_EQ(c.value, value) << c.text;
    }
}

}  // namespace
