// The task factory: from JSON texts to tasks, all or nothing, with its log.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "LogLines.h"
#include "QelGlobals.h"
#include "SmallStack.h"
#include "TestTasks.h"
#include "dlog.h"
#include "tasks/TTaskFactory.h"
#include "tasks/TTaskUpdate.h"

namespace {

using qeltest::LogCapture;

using namespace qeltest::loglines;

// std::exception's own text, as the factory logs it for a text that is not
// JSON.
std::string exceptionLine() {
    // The text is asked from a plain std::exception at run time because the standard leaves the
    // wording of what() to each library; a fixed string would tie the tests to one of them.
    return std::string("Exception: ") + std::exception().what();
}

// Each test starts with one task in the list and a noted observer use count, so a failed call can
// be checked for two kinds of residue: entries added to the list, and tasks that were built and
// are still held somewhere.
class TaskFactoryTest : public ::testing::Test {
protected:
    // A list that already holds one task, which must stay first and alone
    // whenever the factory fails.
    void SetUp() override {
        existing = boost::make_shared<qeltest::TestTask>("stat");
        list.push_back(existing);
        // Taken after the existing task was made, so that its hold on the observer is part of the
        // baseline. Taken earlier, the count would be short by that hold and expectListUntouched()
        // would fail on a correct run.
        observerUsers = observer.use_count();
    }

    // The ASSERT ends only this helper, which keeps front() from being called on an empty list;
    // the calling test goes on after it.
    void expectListUntouched() {
        ASSERT_EQ(1u, list.size());
        EXPECT_EQ(existing, list.front());
        // Every task holds the observer: no task made on the way survives.
        EXPECT_EQ(observerUsers, observer.use_count());
    }

    // Held for the whole test, so the observer is not deleted (and does not
    // log that) when a discarded task lets it go.
    qel::TObserverPtr observer = qel::getObserver();
    long observerUsers = 0;
    qel::TTaskFactory factory;
    qel::TTaskList list;
    qel::TTaskPtr existing;
};

TEST_F(TaskFactoryTest, SingleRecordAppendsOneTask) {
    LogCapture log;
    // A text without "tasks" is itself the record of one task. The last argument is the rule set's
    // version, which the update task keeps and reports further down.
    ASSERT_TRUE(factory.getTasks(list, "{\"taskType\":\"update\",\"maxRunCount\":4}", 42));
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(existing, list.front());
    qel::TTaskUpdate* update = dynamic_cast<qel::TTaskUpdate*>(list.back().get());
    ASSERT_NE(nullptr, update);
    EXPECT_EQ(42u, update->getVersion());
    EXPECT_EQ(4, update->getMaxRunCount());
    // The whole log is compared, so an extra or missing line fails as well. A single record gives
    // no "Tasks in update" or "#1" line; 1 new task joins the 1 already there, which makes 2.
    const Lines expected = {
        {D, "new task update"},
        {I, "TTaskFactory:: Copy 1 elements"},
        {I, "TTaskFactory:: Result task list contains 2 elements"},
    };
    EXPECT_EQ(expected, log.prioritized());
}

TEST_F(TaskFactoryTest, TasksArrayAppendsInOrder) {
    LogCapture log;
    // With "tasks" present, the "taskType" beside it is not looked at; otherwise the log would
    // show an attempt to make a task of type "ignored".
    ASSERT_TRUE(factory.getTasks(
        list,
        "{\"tasks\":[{\"taskType\":\"update\",\"maxRunCount\":1},"
        "{\"taskType\":\"update\",\"maxRunCount\":2}],\"taskType\":\"ignored\"}",
        7));
    ASSERT_EQ(3u, list.size());
    // The run limits 1 and 2 serve as marks: they tell the two otherwise equal update tasks apart
    // and so prove the order of the records.
    qel::TTaskList::const_iterator it = list.begin();
    EXPECT_EQ(existing, *it);
    EXPECT_EQ(1, (*++it)->getMaxRunCount());
    EXPECT_EQ(2, (*++it)->getMaxRunCount());
    const Lines expected = {
        {W, "Tasks in update : 2"},
        {W, "#1"},
        {D, "new task update"},
        {W, "#2"},
        {D, "new task update"},
        {I, "TTaskFactory:: Copy 2 elements"},
        {I, "TTaskFactory:: Result task list contains 3 elements"},
    };
    EXPECT_EQ(expected, log.prioritized());
}

TEST_F(TaskFactoryTest, UpdateRecordKeepsIdZeroAndStaysEnabled) {
    // The record asks for id 9 and for a disabled task. Both are accepted without an error and
    // have no effect on an update task.
    ASSERT_TRUE(factory.getTasks(
        list, "{\"tasks\":[{\"taskType\":\"update\",\"id\":9,\"enabled\":\"no\"}]}", 1));
    ASSERT_EQ(2u, list.size());
    EXPECT_STREQ("update", list.back()->type());
    EXPECT_EQ(0, list.back()->getId());
    EXPECT_TRUE(list.back()->isEnabled());
}

TEST_F(TaskFactoryTest, OneBadRecordRejectsTheWholeText) {
    LogCapture log;
    // The good record comes first on purpose: its task has already been made when the second type
    // fails, and must be dropped again instead of reaching the list.
    EXPECT_FALSE(factory.getTasks(
        list, "{\"tasks\":[{\"taskType\":\"update\"},{\"taskType\":\"UPDATE\"}]}", 1));
    expectListUntouched();
    // No "Copy" line may appear: the made tasks are copied to the caller's list only after the
    // last record has succeeded.
    const Lines expected = {
        {W, "Tasks in update : 2"},
        {W, "#1"},
        {D, "new task update"},
        {W, "#2"},
        {D, "new task UPDATE"},
        {W, "Unknown task type [UPDATE] or could not setup the task"},
    };
    EXPECT_EQ(expected, log.prioritized());
}

// Texts that describe no task, or a record of the wrong shape.
TEST_F(TaskFactoryTest, UnusableTextsAddNothing) {
    // Empty `lines` mean that the text is refused without a word in the log.
    struct Case {
        const char* text;
        Lines lines;
    };
    // A wrong "taskType" at the top level is passed over silently, while the same fault inside
    // "tasks" is logged with the record. The logged record is the library's styled form, whose
    // members are sorted by name, so "id" stands before "taskType" even where the text has them
    // the other way round.
    const Case cases[] = {
        {"", {}},
        {"null", {}},
        {"7", {}},
        {"[{\"taskType\":\"update\"}]", {}},
        {"{}", {}},
        {"{\"other\":1}", {}},
        {"{\"taskType\":5}", {}},
        {"{\"taskType\":null}", {}},
        {"{\"tasks\":{\"taskType\":\"update\"}}", {}},
        {"{\"tasks\":\"update\"}", {}},
        {"{\"tasks\":[]}", {{W, "Tasks in update : 0"}}},
        // "tasks" wins over a record beside it.
        {"{\"tasks\":[],\"taskType\":\"update\"}", {{W, "Tasks in update : 0"}}},
        {"{\"tasks\":[5]}", {{W, "Tasks in update : 1"}, {W, "#1"}, {W, "Not an Json object"}}},
        {"{\"tasks\":[[]]}", {{W, "Tasks in update : 1"}, {W, "#1"}, {W, "Not an Json object"}}},
        {"{\"tasks\":[{\"taskType\":\"update\"},null]}",
         {{W, "Tasks in update : 2"},
          {W, "#1"},
          {D, "new task update"},
          {W, "#2"},
          {W, "Not an Json object"}}},
        {"{\"tasks\":[{\"taskType\":5,\"id\":1}]}",
         {{W, "Tasks in update : 1"},
          {W, "#1"},
          {W, "taskType is not a string value {\n\t\"id\" : 1,\n\t\"taskType\" : 5\n}"}}},
        {"{\"tasks\":[{\"id\":1}]}",
         {{W, "Tasks in update : 1"},
          {W, "#1"},
          {W, "taskType is not a string value {\n\t\"id\" : 1\n}"}}},
    };
    for (const Case& c : cases) {
        // A new capture for each text, so that lines logged for earlier texts are not counted for
        // this one.
        LogCapture log;
        EXPECT_FALSE(factory.getTasks(list, c.text, 1)) << c.text;
        expectListUntouched();
        EXPECT_EQ(c.lines, log.prioritized()) << c.text;
    }
}

// Type names match exactly; kinds that do not exist yet are unknown.
TEST_F(TaskFactoryTest, UnknownTypeNames) {
    const char* const names[] = {"UPDATE", "Update", "update ", " update", "updat", "no_such_kind"};
    // The one-record form is used, so the log holds just the attempt and the refusal. The name is
    // logged unchanged between brackets, which makes a leading or trailing blank visible.
    for (const char* name : names) {
        const std::string text = std::string("{\"taskType\":\"") + name + "\"}";
        LogCapture log;
        EXPECT_FALSE(factory.getTasks(list, text, 1)) << text;
        expectListUntouched();
        const Lines expected = {
            {D, std::string("new task ") + name},
            {W, std::string("Unknown task type [") + name + "] or could not setup the task"},
        };
        EXPECT_EQ(expected, log.prioritized()) << text;
    }
}

// An id given as a string makes the set-up fail. The task reports the cause first, then the
// factory reports the type with the same line it uses for an unknown one, so that last line alone
// does not tell the two cases apart.
TEST_F(TaskFactoryTest, RefusedRecordIsReportedTwice) {
    std::string error;
    // The library itself supplies the message for reading the string "7" as an integer, so the
    // expected log follows the wording of whichever library version is linked.
    try {
        Json::Value("7").asInt();
    } catch (const Json::Exception& e) {
        error = e.what();
    }
    // Still empty if asInt() raised nothing, in which case the comparison below would have no
    // meaning.
    ASSERT_FALSE(error.empty());
    const char* const texts[] = {
        "{\"taskType\":\"update\",\"id\":\"7\"}",
        "{\"tasks\":[{\"taskType\":\"update\",\"id\":\"7\"}]}",
    };
    for (const char* text : texts) {
        LogCapture log;
        EXPECT_FALSE(factory.getTasks(list, text, 1)) << text;
        expectListUntouched();
        const Lines lines = log.prioritized();
        // Must come before the tail is cut: with fewer than four lines, end() - 4 would point
        // before the beginning.
        ASSERT_LE(4u, lines.size()) << text;
        // Only the last four lines are common to both texts. The array form logs "Tasks in update
        // : 1" and "#1" ahead of them, six lines against four.
        const Lines tail(lines.end() - 4, lines.end());
        const Lines expected = {
            {D, "new task update"},
            {W, "Json Exception handled by TTask::setupAll():     " + error + "\n"},
            {W, "Cannot setup task update"},
            {W, "Unknown task type [update] or could not setup the task"},
        };
        EXPECT_EQ(expected, tail) << text;
    }
}

TEST_F(TaskFactoryTest, TextThatIsNotJsonIsLoggedAndRefused) {
    // One text is cut short, one has a comma too many and one is a bare word. The size of each is
    // part of the expected log: "update" gives "Invalid JSON of size 6".
    const std::string texts[] = {"{\"taskType\":", "{\"tasks\":[{\"taskType\":\"update\"},]}",
                                 "update"};
    for (const std::string& text : texts) {
        LogCapture log;
        EXPECT_FALSE(factory.getTasks(list, text, 1)) << text;
        expectListUntouched();
        const std::vector<std::string> warnings = log.messages(DLOG_WARN);
        ASSERT_EQ(3u, warnings.size()) << text;
        EXPECT_NE(std::string::npos, warnings[0].find("* Line 1, Column")) << warnings[0];
        EXPECT_EQ("Invalid JSON of size " + std::to_string(text.size()), warnings[1]);
        EXPECT_EQ(exceptionLine(), warnings[2]);
        // As many lines as warnings, so nothing was logged at another priority; in particular no
        // "new task" line, although the second text starts with a good record.
        EXPECT_EQ(3u, log.lines().size()) << text;
    }
}

// Far deeper than any rule set, on the worker's stack size: refused by the
// parser instead of overflowing the stack.
TEST_F(TaskFactoryTest, DeepNestingFailsCleanlyOnASmallStack) {
    // The brackets are never closed, but the parser gives up at its depth limit long before it
    // could notice. The second text puts the depth inside a task's settings.
    const std::string texts[] = {
        std::string(100000, '['),
        "{\"tasks\":[{\"taskType\":\"update\",\"settings\":" + std::string(100000, '['),
    };
    for (const std::string& text : texts) {
        LogCapture log;
        // Starts as true, so the check below passes only if the call really ran and stored false.
        bool result = true;
        ASSERT_TRUE(qeltest::runOnSmallStack([&] { result = factory.getTasks(list, text, 1); }));
        EXPECT_FALSE(result);
        expectListUntouched();
        // Two warnings here against three for malformed text: the parser raises an exception at
        // the depth limit, so there is neither an error position nor an "Invalid JSON" line.
        const std::vector<std::string> expected = {
            "Json Exception handled by qel::strToJson():     Exceeded stackLimit in "
            "readValue().\n",
            exceptionLine()};
        EXPECT_EQ(expected, log.messages(DLOG_WARN));
    }
}

TEST_F(TaskFactoryTest, NewTaskMakesSetUpTasksOnly) {
    LogCapture log;
    // The type is passed as an argument, so the record needs no "taskType".
    Json::Value record(Json::objectValue);
    record["maxRunCount"] = 6;
    qel::TTaskPtr task = factory.newTask("update", record, 5);
    ASSERT_TRUE(task);
    EXPECT_EQ(6, task->getMaxRunCount());
    // The cast to a reference throws if the task is of another kind, which fails the test without
    // a separate null check.
    EXPECT_EQ(5u, dynamic_cast<qel::TTaskUpdate&>(*task).getVersion());

    EXPECT_FALSE(factory.newTask("stat ", record, 5));
    EXPECT_TRUE(log.lines().empty());  // an unknown type is not logged here

    // The same record with a level that is no integer: the type is known, but the set-up fails,
    // and the caller gets an empty pointer just as for an unknown type.
    record["securityLevel"] = "high";
    EXPECT_FALSE(factory.newTask("update", record, 5));
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ("Cannot setup task update", log.messages().back());
}

TEST_F(TaskFactoryTest, CreateAndStoreAppendsToTheEnd) {
    Json::Value record(Json::objectValue);
    LogCapture log;
    EXPECT_TRUE(factory.createAndStoreNewTask("update", record, list, 3));
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(existing, list.front());
    EXPECT_STREQ("update", list.back()->type());
    // Brings the list back to the one original task and lets go of the new task's hold on the
    // observer; expectListUntouched() below checks both.
    list.pop_back();

    EXPECT_FALSE(factory.createAndStoreNewTask("", record, list, 3));
    expectListUntouched();
    // Storing a task directly logs only the attempt. The "Copy" and "Result task list" lines
    // belong to getTasks().
    const Lines expected = {
        {D, "new task update"},
        {D, "new task "},
        {W, "Unknown task type [] or could not setup the task"},
    };
    EXPECT_EQ(expected, log.prioritized());
}

}  // namespace
