// The task base (setting up from a record, writing it back, the active test,
// one run and its report fragment) through the test task kind, and the
// update task's fixed answers.
#include <time.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "QelGlobals.h"
#include "TestTasks.h"
#include "dlog.h"
#include "observer/TError.h"
#include "observer/TErrorSimpleConsoleMsg.h"
#include "tasks/TTaskUpdate.h"

namespace {

using qeltest::LogCapture;
using qeltest::TestTask;

// The text of the exception that the JSON library raises in `body`.
std::string jsonErrorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const Json::Exception& e) {
        return e.what();
    }
    // A fatal assertion cannot be used in a function that returns a value. This marks the test as
    // failed and lets it go on with an empty text.
    ADD_FAILURE() << "the JSON library raised nothing";
    return std::string();
}

// The security level is global and outlives a test, so it is set to 0 before each test and again
// afterwards; a level left behind would decide whether the tasks of later tests are active.
class TaskTest : public ::testing::Test {
protected:
    void SetUp() override { qel::currentSecurityLevel = 0; }
    void TearDown() override { qel::currentSecurityLevel = 0; }

    // A "stat" test task set up from `recordText`, which must be accepted.
    static boost::shared_ptr<TestTask> taskFrom(const std::string& recordText) {
        // The type comes from the constructor, not from the record, so a "taskType" in the text
        // does not change it.
        boost::shared_ptr<TestTask> task = boost::make_shared<TestTask>("stat");
        EXPECT_TRUE(task->setupAll(*qel::strToJson(recordText))) << recordText;
        return task;
    }

    // Held for the whole test, so the observer is not deleted (and does not
    // log that) whenever the last task of a case goes away.
    qel::TObserverPtr observer = qel::getObserver();
};

TEST_F(TaskTest, MinimalRecordTakesTheDefaultsAndWritesThemBack) {
    // The defaults are id -1, enabled, level 0 and run limit -1. Writing back names each of them
    // and adds empty settings, so the written record is longer than the one read.
    boost::shared_ptr<TestTask> task = taskFrom("{\"taskType\":\"stat\"}");
    EXPECT_EQ(-1, task->getId());
    EXPECT_TRUE(task->isEnabled());
    EXPECT_TRUE(task->isActive());
    EXPECT_EQ(0, task->getSecurityLevel());
    EXPECT_EQ(-1, task->getMaxRunCount());
    EXPECT_EQ(-1, task->getRecordId());
    EXPECT_TRUE(task->settingsSeen.isNull());  // no "settings": setup not called
    EXPECT_EQ(
        "{\"taskType\":\"stat\",\"id\":-1,\"enabled\":1,\"securityLevel\":0,\"maxRunCount\":-1,"
        "\"settings\":{}}",
        task->toJsonString());
}

TEST_F(TaskTest, FullRecordIsReadAndWrittenBack) {
    // What is written back is the task's state and not the text that was read: the type is the
    // task's own, false becomes 0, the unknown member is gone, and the settings are what the test
    // task itself writes.
    boost::shared_ptr<TestTask> task = taskFrom(
        "{\"taskType\":\"ignored\",\"id\":12,\"enabled\":false,\"securityLevel\":-2,"
        "\"maxRunCount\":3,\"settings\":{\"paths\":[\"/a\"]},\"extra\":1}");
    EXPECT_EQ(12, task->getId());
    EXPECT_FALSE(task->isEnabled());
    EXPECT_EQ(-2, task->getSecurityLevel());
    EXPECT_EQ(3, task->getMaxRunCount());
    EXPECT_EQ("/a", task->settingsSeen["paths"][0].asString());
    EXPECT_EQ(
        "{\"taskType\":\"stat\",\"id\":12,\"enabled\":0,\"securityLevel\":-2,\"maxRunCount\":3,"
        "\"settings\":{}}",
        task->toJsonString());
}

TEST_F(TaskTest, RefusedSettingsRefuseTheRecord) {
    boost::shared_ptr<TestTask> task = boost::make_shared<TestTask>("stat");
    // The refusal takes effect only if the kind's setup is called. The first record has no
    // "settings" and passes; in the second the member is null but present, which is enough for the
    // call.
    task->setupResult = false;
    EXPECT_TRUE(task->setupAll(*qel::strToJson("{\"id\":1}")));  // setup not reached
    EXPECT_FALSE(task->setupAll(*qel::strToJson("{\"id\":1,\"settings\":null}")));
}

TEST_F(TaskTest, EnabledAcceptsBooleansNumbersAndSomeStrings) {
    struct Case {
        const char* value;
        bool enabled;
    };
    // Strings are compared exactly: "Y" is true but "y" is not, "yes" and "YES" are but "Yes" is
    // not, and "true" is false. Numbers lose their fraction first, so 0.5 becomes 0 and false,
    // while 2.5 becomes 2 and true. Null, arrays and objects are false.
    const Case cases[] = {
        {"\"no\"", false}, {"\"false\"", false}, {"\"TRUE\"", false}, {"null", false},
        {"\"y\"", false},  {"\"true\"", false},  {"\"Yes\"", false},  {"\"\"", false},
        {"false", false},  {"0", false},         {"0.5", false},      {"[1]", false},
        {"{}", false},     {"2", true},          {"-1", true},        {"2.5", true},
        {"\"1\"", true},   {"\"yes\"", true},    {"\"YES\"", true},   {"\"Y\"", true},
        {"true", true},
    };
    for (const Case& c : cases) {
        LogCapture log;
        const std::string record = std::string("{\"enabled\":") + c.value + "}";
        // The flag is checked through a whole record and by a direct call, so that both ways are
        // held to the same rules.
        EXPECT_EQ(c.enabled, taskFrom(record)->isEnabled()) << record;
        EXPECT_EQ(c.enabled, qel::TTask::getBoolFromJson(*qel::strToJson(c.value))) << c.value;
        EXPECT_TRUE(log.lines().empty()) << record;
    }
}

TEST_F(TaskTest, EnabledNumberOutsideIntIsTrueWithAWarning) {
    // All three lie outside the range of a 32-bit int, which ends at 2147483647, so asInt()
    // throws. The exception is caught and the answer is true, since such a number is certainly not
    // zero.
    const char* const values[] = {"3000000000", "-3000000000", "1e12"};
    for (const char* value : values) {
        const Json::Value number = *qel::strToJson(value);
        const std::string error = jsonErrorOf([&] { number.asInt(); });
        LogCapture log;
        EXPECT_TRUE(qel::TTask::getBoolFromJson(number)) << value;
        const std::vector<std::string> expected = {
            "Json Exception handled by TTask::getBoolFromJson():     " + error + "\n"};
        EXPECT_EQ(expected, log.messages(DLOG_WARN)) << value;
        EXPECT_EQ(1u, log.lines().size()) << value;
    }
}

TEST_F(TaskTest, IntegerMembersFollowTheJsonLibrarysRules) {
    struct Case {
        const char* record;
        int id;
        int maxRunCount;
        int securityLevel;
    };
    // Any negative run limit shown here becomes -1, so -5 reads as -1. Fractions are cut toward
    // zero (2.9 to 2, -4.7 to -4), true counts as 1, and false and null count as 0. A null level
    // is therefore accepted, not refused.
    const Case cases[] = {
        {"{\"maxRunCount\":-5}", -1, -1, 0},
        {"{\"maxRunCount\":0}", -1, 0, 0},
        {"{\"maxRunCount\":7,\"securityLevel\":-3}", -1, 7, -3},
        {"{\"id\":true,\"maxRunCount\":2.9,\"securityLevel\":null}", 1, 2, 0},
        {"{\"id\":-4.7,\"maxRunCount\":false}", -4, 0, 0},
    };
    for (const Case& c : cases) {
        boost::shared_ptr<TestTask> task = taskFrom(c.record);
        EXPECT_EQ(c.id, task->getId()) << c.record;
        EXPECT_EQ(c.maxRunCount, task->getMaxRunCount()) << c.record;
        EXPECT_EQ(c.securityLevel, task->getSecurityLevel()) << c.record;
    }

    TestTask task;
    // The setter applies the same rule as the record: the lowest int becomes -1, while the highest
    // is kept as it is.
    task.setMaxRunCount(std::numeric_limits<int>::min());
    EXPECT_EQ(-1, task.getMaxRunCount());
    task.setMaxRunCount(std::numeric_limits<int>::max());
    EXPECT_EQ(std::numeric_limits<int>::max(), task.getMaxRunCount());
}

TEST_F(TaskTest, UnreadableIntegerFailsTheSetupWithAWarning) {
    // Strings, arrays and objects have no integer value for the library, and 4294967296 is too
    // large for an int. Each one fails the whole set-up instead of falling back to a default.
    const char* const records[] = {
        "{\"id\":\"7\"}",
        "{\"id\":[7]}",
        "{\"id\":1,\"maxRunCount\":{}}",
        "{\"securityLevel\":4294967296}",
    };
    for (const char* record : records) {
        // Kept in a named variable because `bad` refers into it until the end of the pass.
        const Json::Value value = *qel::strToJson(record);
        // The member that cannot be read: the only one, or the last.
        const Json::Value& bad = value[value.getMemberNames().back()];
        const std::string error = jsonErrorOf([&] { bad.asInt(); });
        LogCapture log;
        TestTask task;
        EXPECT_FALSE(task.setupAll(value)) << record;
        const std::vector<std::string> expected = {
            "Json Exception handled by TTask::setupAll():     " + error + "\n"};
        // Compared with the messages of all priorities: the failure is logged once, and nothing
        // else is.
        EXPECT_EQ(expected, log.messages()) << record;
    }
}

TEST_F(TaskTest, OtherExceptionOfTheKindsSetupFailsTheSetup) {
    // Raises an exception that is not the JSON library's, to reach the second handler of
    // setupAll(). That one logs a fixed line without the exception's own text.
    class ThrowingTask : public TestTask {
    public:
        bool setup(const Json::Value&) override { throw std::runtime_error("broken settings"); }
    };
    ThrowingTask task;
    LogCapture log;
    // The record needs "settings", or the throwing setup would not be called.
    EXPECT_FALSE(task.setupAll(*qel::strToJson("{\"settings\":{}}")));
    const std::vector<std::string> expected = {"Exception in TTask::setupAll"};
    EXPECT_EQ(expected, log.messages(DLOG_WARN));
}

TEST_F(TaskTest, InactiveTaskAddsADisabledRecord) {
    struct Case {
        int taskLevel;
        int libraryLevel;
        bool enabled;
        int result;
    };
    // A task runs if it is enabled and its level is not above the library's: level 3 is inactive
    // at 2 and runs at 3, and -1 is inactive at -2. In the last case the levels fit and the flag
    // alone stops the task.
    const Case cases[] = {
        {3, 0, true, qel::TTask::kInactive},
        {3, 2, true, qel::TTask::kInactive},
        {3, 3, true, 0},
        {3, 4, true, 0},
        {-1, -2, true, qel::TTask::kInactive},
        {-2, -2, true, 0},
        {0, 0, false, qel::TTask::kInactive},
    };
    for (const Case& c : cases) {
        const std::string record = "{\"id\":21,\"securityLevel\":" + std::to_string(c.taskLevel) +
                                   ",\"enabled\":" + (c.enabled ? "true" : "false") + "}";
        boost::shared_ptr<TestTask> task = taskFrom(record);
        task->createObject();
        task->testObject()->data = "data";
        // Set after the task was set up, because the level in force at the time of the run is what
        // counts. The third task is set up while the level is still 2 and must run at 3.
        qel::currentSecurityLevel = c.libraryLevel;
        Json::Value fragment;
        qel::TErrorList errors;
        EXPECT_EQ(c.result, task->run(fragment, errors)) << record << " at " << c.libraryLevel;
        if (c.result == 0) {
            EXPECT_TRUE(errors.empty());
            EXPECT_TRUE(fragment.isObject());
            // The rest of the loop describes the record of an inactive task, which a task that ran
            // does not add.
            continue;
        }
        EXPECT_TRUE(fragment.isNull());
        // The object was not asked for anything, although it had data ready.
        EXPECT_EQ(0, task->testObject()->checks);
        ASSERT_EQ(1u, errors.size());
        qel::TErrorSimpleConsoleMsg* error =
            dynamic_cast<qel::TErrorSimpleConsoleMsg*>(errors.front().get());
        ASSERT_NE(nullptr, error);
        EXPECT_EQ(21, error->getTaskId());
        EXPECT_EQ("Task [stat] is disabled.", error->getMessage());
    }
}

TEST_F(TaskTest, SuccessfulRunWritesTheFragment) {
    boost::shared_ptr<TestTask> task = taskFrom("{\"id\":31}");
    task->createObject();
    task->testObject()->data = "disk usage";
    Json::Value fragment;
    qel::TErrorList errors;
    // The clock is read on both sides of the run, so the two times in the fragment can be bounded
    // without assuming that the run stays within one second.
    const time_t before = time(nullptr);
    ASSERT_EQ(0, task->run(fragment, errors));
    const time_t after = time(nullptr);

    // The names are sorted as text, not as numbers, which puts "41" between "4" and "5".
    const std::vector<std::string> keys = {"0", "4", "41", "5", "7", "83", "84"};
    EXPECT_EQ(keys, fragment.getMemberNames());
    EXPECT_LE(before, fragment["0"].asInt64());
    EXPECT_LE(fragment["0"].asInt64(), fragment["41"].asInt64());
    EXPECT_LE(fragment["41"].asInt64(), after);
    EXPECT_EQ(task->getSched().startTime, fragment["0"].asInt());
    EXPECT_EQ(task->getSched().endTime, fragment["41"].asInt());
    EXPECT_EQ(0, fragment["5"].asInt());
    EXPECT_EQ("stat", fragment["7"].asString());
    EXPECT_EQ(31, fragment["83"].asInt());
    EXPECT_EQ(fragment["83"], fragment["84"]);
    EXPECT_EQ(task->getObject()->getHash(), fragment["4"].asString());
    // The line above only shows that fragment and object agree. The fixed digest also pins down
    // the algorithm and the form, 64 hexadecimal digits in capitals.
    EXPECT_EQ("C120F4A9E47904BC4952096F85FC4D8B305B558BE4F7464301E621EEAA151C69",
              fragment["4"].asString()) << "SHA-256 of \"disk usage\"";
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(1, task->testObject()->sends);
}

TEST_F(TaskTest, FailedOrMissingObjectGivesNoFragment) {
    // A task without an object and one whose object cannot be read both give -1. No error record
    // and no log line is added, so the caller learns of the failure from the result alone.
    boost::shared_ptr<TestTask> withoutObject = taskFrom("{\"id\":1}");
    boost::shared_ptr<TestTask> failing = taskFrom("{\"id\":2}");
    failing->createObject();
    failing->testObject()->readSucceeds = false;

    LogCapture log;
    Json::Value fragment;
    qel::TErrorList errors;
    EXPECT_EQ(-1, withoutObject->run(fragment, errors));
    EXPECT_EQ(-1, failing->run(fragment, errors));
    // Tells the two failures apart: this object was asked once and failed, while the other task
    // had none to ask.
    EXPECT_EQ(1, failing->testObject()->checks);
    EXPECT_TRUE(fragment.isNull());
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(TaskTest, SetIdAlsoRenumbersTheObject) {
    TestTask task;
    // Set before the object exists, so createObject() has to hand the id over; the second setId()
    // has to pass the change on to the object already made.
    task.setId(4);
    task.createObject();
    EXPECT_EQ(4, task.testObject()->getTaskId());
    task.setId(9);
    EXPECT_EQ(9, task.getId());
    EXPECT_EQ(9, task.testObject()->getTaskId());
}

TEST_F(TaskTest, EqualityComparesIdTypeAndRunLimit) {
    struct Case {
        const char* type;
        const char* record;
        bool equal;
    };
    // Each unequal case differs from the base in one point. The record without "maxRunCount" gets
    // the default -1, which is not 2, and "Stat" shows that the case of the type counts.
    const Case cases[] = {
        {"stat", "{\"id\":5,\"maxRunCount\":2}", true},
        // Neither the enabled flag nor the security level counts.
        {"stat", "{\"id\":5,\"maxRunCount\":2,\"enabled\":0,\"securityLevel\":9}", true},
        {"stat", "{\"id\":6,\"maxRunCount\":2}", false},
        {"stat", "{\"id\":5,\"maxRunCount\":3}", false},
        {"stat", "{\"id\":5}", false},
        {"scan", "{\"id\":5,\"maxRunCount\":2}", false},
        {"Stat", "{\"id\":5,\"maxRunCount\":2}", false},
    };
    boost::shared_ptr<TestTask> base = taskFrom("{\"id\":5,\"maxRunCount\":2}");
    for (const Case& c : cases) {
        TestTask other(c.type);
        ASSERT_TRUE(other.setupAll(*qel::strToJson(c.record)));
        EXPECT_EQ(c.equal, base->isEqual(&other)) << c.type << " " << c.record;
        EXPECT_EQ(c.equal, base->equals(&other)) << c.type << " " << c.record;
        // Asked the other way round as well, since equality must not depend on which task is
        // asked.
        EXPECT_EQ(c.equal, other.isEqual(base.get())) << c.type << " " << c.record;
    }
    EXPECT_FALSE(base->isEqual(nullptr));
}

// The update task ignores what would stop or renumber it, and has no object.
TEST_F(TaskTest, UpdateTaskIgnoresItsRecord) {
    // The constructor's argument is the version. The id is 0 from the start.
    qel::TTaskUpdate task(17);
    EXPECT_EQ(0, task.getId());
    EXPECT_EQ(17u, task.getVersion());
    // Accepted as a whole, but only in part effective: the level 5 and the run limit 2 are kept
    // and written back below, while the id, the flag and the settings are not.
    EXPECT_TRUE(task.setupAll(*qel::strToJson(
        "{\"id\":9,\"enabled\":false,\"securityLevel\":5,\"maxRunCount\":2,"
        "\"settings\":{\"x\":1}}")));
    task.createObject();
    // The setters are tried too, so the fixed id and flag do not depend on the way in which a
    // change arrives.
    task.setId(3);
    task.setEnabled(false);
    EXPECT_STREQ("update", task.type());
    EXPECT_EQ(0, task.getId());
    EXPECT_TRUE(task.isEnabled());
    EXPECT_TRUE(task.isActive());  // level 5 above the library's 0
    EXPECT_FALSE(task.getObject());
    EXPECT_EQ("{}", task.settingsToJson());
    EXPECT_EQ(
        "{\"taskType\":\"update\",\"id\":0,\"enabled\":1,\"securityLevel\":5,\"maxRunCount\":2,"
        "\"settings\":{}}",
        task.toJsonString());
}

}  // namespace
