/*
 * Checks how error records write themselves as a JSON fragment for the report and log it on the
 * way. A console record needs no observer, while a service-log record also sends its message
 * through the observer to the service log. The fixture resets the shared fake service around each
 * test, so permissions and results set in one do not reach the next. The expected log lines are
 * built by writing the resulting fragment again with the same writer.
 */
#include <time.h>

#include <gtest/gtest.h>

#include "FakeKovClient.h"
#include "LogCapture.h"
#include "dlog.h"
#include "observer/FastWriter2.h"
#include "observer/TErrorKovLogMsg.h"
#include "observer/TErrorSimpleConsoleMsg.h"
#include "observer/TObserver.h"

namespace {

using qeltest::FakeKovService;
using qeltest::LogCapture;

class ErrorRecordTest : public ::testing::Test {
protected:
    void SetUp() override { FakeKovService::instance().reset(); }
    void TearDown() override { FakeKovService::instance().reset(); }

    // The fragment's members other than the time, and the time checked to be
    // the moment of writing.
    static void expectFragment(const Json::Value& fragment, int taskId, int code,
                               const std::string& message, time_t before) {
        ASSERT_TRUE(fragment.isObject());
        // The names are sorted as text, not as numbers, so "41" and "47" come before "5".
        EXPECT_EQ((std::vector<std::string>{"0", "4", "41", "47", "5", "84"}),
                  fragment.getMemberNames());
        // The type is checked separately because asString() would also turn a number 99 into "99".
        EXPECT_TRUE(fragment["5"].isString());
        EXPECT_EQ("99", fragment["5"].asString());
        EXPECT_EQ(taskId, fragment["84"].asInt());
        EXPECT_EQ(code, fragment["4"].asInt());
        EXPECT_EQ(message, fragment["47"].asString());
        EXPECT_EQ(fragment["0"], fragment["41"]);
        // The caller takes `before` ahead of creating the record, so the time must lie between
        // that moment and now.
        EXPECT_GE(fragment["0"].asInt64(), static_cast<Json::Int64>(before));
        EXPECT_LE(fragment["0"].asInt64(), static_cast<Json::Int64>(time(nullptr)));
    }
};

TEST_F(ErrorRecordTest, ConsoleRecordWritesItsFragmentAndLogsIt) {
    LogCapture log;
    time_t before = time(nullptr);
    qel::TErrorSimpleConsoleMsg record(12, "Task [stat] is disabled.");
    Json::Value fragment;
    EXPECT_TRUE(record.onError(nullptr, fragment));
    expectFragment(fragment, 12, 0, "Task [stat] is disabled.", before);
    EXPECT_EQ(std::vector<std::string>{Json::FastWriter2().write(fragment)},
              log.messages(DLOG_WARN));
    // The logged text ends with the closing brace: this writer adds no line break.
    EXPECT_EQ('}', log.messages(DLOG_WARN)[0].back());
}

TEST_F(ErrorRecordTest, ServiceLogRecordReachesTheServiceLog) {
    FakeKovService::instance().allow("addToLog");
    qel::TObserver observer;
    LogCapture log;
    time_t before = time(nullptr);
    // The task id comes first and the code second, while the log line below shows them the other
    // way round, as 8:3.
    qel::TErrorKovLogMsg record(3, 8, "Cannot read mounts");
    Json::Value fragment;
    EXPECT_TRUE(record.onError(&observer, fragment));
    expectFragment(fragment, 3, 8, "Cannot read mounts", before);

    std::vector<qeltest::LogEntry> entries = FakeKovService::instance().logEntries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(8, entries[0].code);
    EXPECT_EQ(3, entries[0].taskId);
    EXPECT_EQ("Cannot read mounts", entries[0].message);
    EXPECT_EQ((std::vector<std::string>{Json::FastWriter2().write(fragment) + " KOV log error",
                                        "new KovClient",
                                        "logged error for 8:3 Cannot read mounts"}),
              log.messages(DLOG_WARN));
}

TEST_F(ErrorRecordTest, ServiceLogRecordFailures) {
    struct Case {
        const char* name;
        bool withObserver;
        int registerResult;
        int addToLogResult;
        std::vector<std::string> errors;  // ERROR lines expected
    };
    // Each case breaks a different step: no observer, so nothing is logged at all; a failed
    // registration, logged as an ERROR; and a refused entry, which gives only a warning.
    const Case cases[] = {
        {"no observer", false, 1, 1, {}},
        {"service unreachable", true, 0, 1, {"KOV-connect-error"}},
        {"entry refused", true, 1, 0, {}},
    };
    for (const Case& c : cases) {
        // Reset first, then permission and results, so no case inherits the settings of the one
        // before.
        FakeKovService::instance().reset();
        FakeKovService::instance().allow("addToLog");
        FakeKovService::instance().registerResult = c.registerResult;
        FakeKovService::instance().addToLogResult = c.addToLogResult;
        qel::TObserver observer;
        LogCapture log;
        qel::TErrorKovLogMsg record(-1, 4, "m");
        Json::Value fragment;
        EXPECT_FALSE(record.onError(c.withObserver ? &observer : nullptr, fragment)) << c.name;
        // The fragment reaches the report whatever happened to the log entry.
        EXPECT_EQ("m", fragment["47"].asString()) << c.name;
        EXPECT_EQ(c.errors, log.messages(DLOG_ERROR)) << c.name;
        if (!c.withObserver) {
            EXPECT_TRUE(log.lines().empty()) << c.name;
        }
        if (c.addToLogResult == 0) {
            EXPECT_TRUE(log.has(DLOG_WARN, "KOV-error")) << c.name;
        }
    }
}

TEST_F(ErrorRecordTest, JsonFailureKeepsTheMembersWritten) {
    LogCapture log;
    qel::TErrorSimpleConsoleMsg record(1, "m");
    // An array cannot take named members, so the JSON library throws inside generateReport(),
    // which must handle it and log one warning.
    Json::Value fragment(Json::arrayValue);
    record.generateReport(fragment);
    EXPECT_TRUE(fragment.isArray());
    std::vector<std::string> warnings = log.messages(DLOG_WARN);
    ASSERT_EQ(1u, warnings.size());
    // Position 0 means the warning starts with this text; the library's own wording after it is
    // left open.
    EXPECT_EQ(0u, warnings[0].find("Json Exception handled by TError::generateReport():     "));
    EXPECT_EQ('\n', warnings[0].back());
}

}  // namespace
