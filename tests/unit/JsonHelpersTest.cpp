/*
 * Pins down the JSON reading and writing helpers: texts go through strToJson, results are compared
 * as FastWriter2 writes them, and captured log lines tell the failures apart. Empty text gives a
 * null value silently, bad syntax logs two warnings and raises, and too deep nesting logs one and
 * raises. The nesting tests run on a small stack, where recursion that went too deep would show.
 */
#include <time.h>

#include <string>

#include <gtest/gtest.h>
#include <json/writer.h>

#include "LogCapture.h"
#include "SmallStack.h"
#include "dlog.h"
#include "observer/FastWriter2.h"
#include "observer/TError.h"

namespace {

using qeltest::LogCapture;

TEST(StrToJson, EmptyTextIsNullWithoutWarning) {
    LogCapture log;
    boost::shared_ptr<Json::Value> value = qel::strToJson("");
    ASSERT_TRUE(value);
    EXPECT_TRUE(value->isNull());
    EXPECT_TRUE(log.lines().empty());
}

TEST(StrToJson, ParsesWhatTheClassicReaderAccepts) {
    struct Case {
        const char* text;
        const char* compact;
    };
    // Comments and text after the first value are skipped, and of two equal names the last value
    // wins. Names come out sorted, since Json::Value keeps its members in order, so "b" before "a"
    // is written back as "a" before "b".
    const Case cases[] = {
        {"{\"b\":1,\"a\":[true,null,\"x\"]}", "{\"a\":[true,null,\"x\"],\"b\":1}"},
        {"/* note */ {\"tasks\" : [] } // trailing comment", "{\"tasks\":[]}"},
        {"{\"a\":1} trailing text is ignored", "{\"a\":1}"},
        {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
        {"  7  ", "7"},
    };
    for (const Case& c : cases) {
        boost::shared_ptr<Json::Value> value = qel::strToJson(c.text);
        EXPECT_EQ(c.compact, Json::FastWriter2().write(*value)) << c.text;
    }
}

TEST(StrToJson, InvalidTextLogsTwoWarningsAndRaises) {
    const char* const texts[] = {"[1,2", "{\"a\":1,}", "[1,]", "{'a':1}", "nul"};
    for (const char* text : texts) {
        LogCapture log;
        EXPECT_THROW(qel::strToJson(text), std::exception) << text;
        std::vector<std::string> warnings = log.messages(DLOG_WARN);
        ASSERT_EQ(2u, warnings.size()) << text;
        EXPECT_NE(std::string::npos, warnings[0].find("* Line 1, Column")) << warnings[0];
        EXPECT_EQ("Invalid JSON of size " + std::to_string(strlen(text)), warnings[1]);
    }
}

TEST(StrToJson, DeepNestingFailsOnTheWorkerStack) {
    // Far deeper than any rule set; must be refused, not overflow the stack.
    const std::string texts[] = {std::string(100000, '['),
                                 [] {
                                     std::string t;
                                     for (int i = 0; i < 50000; ++i) t += "{\"a\":";
                                     return t;
                                 }()};
    for (const std::string& text : texts) {
        LogCapture log;
        bool raised = false;
        ASSERT_TRUE(qeltest::runOnSmallStack([&] {
            try {
                qel::strToJson(text);
            } catch (const std::exception&) {
                // The exception is caught inside the callable and only this flag leaves it, so the
                // assertion around runOnSmallStack speaks of the run, not of the parse.
                raised = true;
            }
        }));
        EXPECT_TRUE(raised);
        std::vector<std::string> warnings = log.messages(DLOG_WARN);
        ASSERT_EQ(1u, warnings.size());
        EXPECT_EQ("Json Exception handled by qel::strToJson():     Exceeded stackLimit in "
                  "readValue().\n",
                  warnings[0]);
    }
}

TEST(StrToJson, NestingUpToTheLimitParses) {
    std::string text;
    // Counting from 1 opens kJsonNestingLimit - 1 arrays, and the number inside them is the last
    // level. With a limit of 4 the text would be [[[1]]].
    for (unsigned i = 1; i < qel::kJsonNestingLimit; ++i) text += "[";
    text += "1";
    for (unsigned i = 1; i < qel::kJsonNestingLimit; ++i) text += "]";
    bool parsed = false;
    ASSERT_TRUE(qeltest::runOnSmallStack([&] { parsed = qel::strToJson(text)->isArray(); }));
    EXPECT_TRUE(parsed);
}

// The one-line writer must give exactly what the classic fast writer gives,
// less its final line feed.
TEST(FastWriter2, MatchesTheClassicFastWriter) {
    Json::Value value(Json::objectValue);
    value["z"] = -5;
    value["35"] = Json::Value(Json::arrayValue);
    for (int i = 0; i < 40; ++i) value["35"].append(i);  // long arrays stay on one line
    value["4"] = "quote \" backslash \\ newline \n tab \t \x01 é";
    value["41"] = 1.5;
    value["5"] = Json::UInt(4294967295u);
    value["n"] = Json::Value();
    value["o"] = Json::Value(Json::objectValue);
    // This is -(2^53 + 1), which a double cannot hold exactly, so a writer that took integers
    // through double would print another last digit.
    value["big"] = Json::Int64(-9007199254740993LL);
    const std::string classic = Json::FastWriter().write(value);
    EXPECT_EQ(classic.substr(0, classic.size() - 1), Json::FastWriter2().write(value));
}

TEST(FastWriter2, EmptyObjectIsTwoCharacters) {
    EXPECT_EQ("{}", Json::FastWriter2().write(Json::Value(Json::objectValue)));
}

}  // namespace
