// The "list_proc" and "list_root_proc" tasks: their settings through the
// factory, the record written back, their objects and their equality.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "LogCapture.h"
#include "dlog.h"
#include "object/TObjectProcesses.h"
#include "tasks/TTaskFactory.h"
#include "tasks/TTaskListProcesses.h"
#include "tasks/TTaskListRootProcesses.h"

namespace {

using qeltest::LogCapture;

// Empty settings leave the "settings" key out of the record, which is a different input from "{}".
// The id is 3, and the tests below expect it in the task and in its object.
std::string recordOf(const std::string& type, const std::string& settings) {
    return "{\"taskType\":\"" + type + "\",\"id\":3" +
           (settings.empty() ? "" : ",\"settings\":" + settings) + "}";
}

qel::TTaskPtr makeTask(const std::string& type, const std::string& settings) {
    qel::TTaskList list;
    // A refused record gives a null pointer, which callers test as a bool. front() is reached only
    // after getTasks has succeeded.
    if (!qel::TTaskFactory().getTasks(list, recordOf(type, settings), 0)) {
        return qel::TTaskPtr();
    }
    return list.front();
}

TEST(ProcessListTask, Settings) {
    struct Case {
        const char* settings;
        uint32_t filter;
        int32_t sort;
        const char* debug;  // a line setup logs, or ""
    };
    // Words in a filter add up as bits, split at blanks or tabs: "pid threads" is 64 + 256 = 320
    // and "name cmd" is 1 + 4 = 5. Words are case-sensitive, and a filter that yields no bits,
    // such as 0, null or "bogus", falls back to 31. Numbers are taken as they are, even 512, and
    // 1.5 is truncated to 1. A sort other than 1 or 2 becomes 1.
    const Case cases[] = {
        {"", 31, 1, ""},
        {"{}", 31, 1, ""},
        {"{\"filter\":\"pid threads\"}", 320, 1, "pid threads"},
        {"{\"filter\":\" name\\tcmd \"}", 5, 1, ""},
        {"{\"filter\":\"bogus\"}", 31, 1, "bogus"},
        {"{\"filter\":\"Name\"}", 31, 1, ""},
        {"{\"filter\":0}", 31, 1, ""},
        {"{\"filter\":null}", 31, 1, ""},
        {"{\"filter\":7}", 7, 1, ""},
        {"{\"filter\":512}", 512, 1, ""},
        {"{\"filter\":1.5}", 1, 1, ""},
        {"{\"sort\":\"pid\"}", 31, 2, "sort as pid"},
        {"{\"sort\":\"string\",\"filter\":1}", 1, 1, "sort as string"},
        {"{\"sort\":\"bogus\"}", 31, 1, "sort as bogus"},
        {"{\"sort\":\"\"}", 31, 1, ""},
        {"{\"sort\":2}", 31, 2, ""},
        {"{\"sort\":3}", 31, 1, ""},
        {"{\"sort\":0}", 31, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        LogCapture log;
        qel::TTaskPtr task = makeTask("list_proc", c.settings);
        ASSERT_TRUE(task);
        auto* processes = dynamic_cast<qel::TTaskListProcesses*>(task.get());
        ASSERT_NE(nullptr, processes);
        EXPECT_EQ(c.filter, processes->getFilter());
        EXPECT_EQ(c.sort, processes->getSort());
        // The record written back holds both settings as numbers, also when they came as words or
        // were left out, so it shows the values in force and not the input.
        EXPECT_EQ("{\"taskType\":\"list_proc\",\"id\":3,\"enabled\":1,\"securityLevel\":0,"
                  "\"maxRunCount\":-1,\"settings\":{\"filter\":" +
                      std::to_string(c.filter) + ",\"sort\":" + std::to_string(c.sort) + "}}",
                  task->toJsonString());
        if (*c.debug != '\0') {
            EXPECT_TRUE(log.has(DLOG_DEBUG, c.debug));
        }
        // Falling back to a default is not worth a warning; an unknown word such as "bogus" shows
        // up at debug level only.
        EXPECT_TRUE(log.messages(DLOG_WARN).empty());
        auto* object = dynamic_cast<qel::TObjectProcesses*>(task->getObject().get());
        ASSERT_NE(nullptr, object);
        EXPECT_FALSE(object->isRoot());
        EXPECT_EQ(c.filter, object->getFilter());
        EXPECT_EQ(c.sort, object->getSort());
        EXPECT_EQ(3, object->getTaskId());
    }
}

// A number that cannot be read as unsigned 32-bit refuses the whole record instead of falling back
// to the default. 4294967296 is one past the largest value. The sort is read as unsigned too, so
// -1 fails there although getSort() is signed.
TEST(ProcessListTask, UnreadableNumbersRefuseTheRecord) {
    struct Case {
        const char* settings;
        const char* error;
    };
    const Case cases[] = {
        {"{\"filter\":-1}", "LargestInt out of UInt range"},
        {"{\"filter\":4294967296}", "LargestInt out of UInt range"},
        {"{\"filter\":[1]}", "Value is not convertible to UInt."},
        {"{\"sort\":-1}", "LargestInt out of UInt range"},
        {"{\"sort\":{}}", "Value is not convertible to UInt."},
    };
    for (const char* type : {"list_proc", "list_root_proc"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.settings);
            LogCapture log;
            EXPECT_FALSE(makeTask(type, c.settings));
            // The whole list is compared, so the order counts: setup reports first, then its
            // callers. The first line names TTaskListProcesses for the root type as well, because
            // both types go through that setup.
            const std::vector<std::string> expected = {
                std::string("Json Exception handled by TTaskListProcesses::setup():     ") +
                    c.error + "\n",
                std::string("Cannot setup task ") + type,
                std::string("Unknown task type [") + type + "] or could not setup the task"};
            EXPECT_EQ(expected, log.messages(DLOG_WARN));
        }
    }
}

// The root variant takes the same settings, here name + uid = 1 + 16 = 17, and differs in its
// type, its code 2 and the object's root flag.
TEST(ProcessListTask, RootVariant) {
    qel::TTaskPtr task = makeTask("list_root_proc", "{\"filter\":\"name uid\",\"sort\":\"pid\"}");
    ASSERT_TRUE(task);
    ASSERT_NE(nullptr, dynamic_cast<qel::TTaskListRootProcesses*>(task.get()));
    EXPECT_EQ("{\"taskType\":\"list_root_proc\",\"id\":3,\"enabled\":1,\"securityLevel\":0,"
              "\"maxRunCount\":-1,\"settings\":{\"filter\":17,\"sort\":2}}",
              task->toJsonString());
    auto* object = dynamic_cast<qel::TObjectProcesses*>(task->getObject().get());
    ASSERT_NE(nullptr, object);
    EXPECT_TRUE(object->isRoot());
    EXPECT_EQ(17u, object->getFilter());
    EXPECT_EQ(2, object->getSort());
    EXPECT_EQ(2u, object->getCode());
    EXPECT_EQ("list_root_proc", object->getType());
}

TEST(ProcessListTask, ObjectKeepsItsOwnSettings) {
    qel::TTaskPtr task = makeTask("list_proc", "{}");
    ASSERT_TRUE(task);
    Json::Value settings(Json::objectValue);
    settings["filter"] = 7;
    settings["sort"] = 2;
    // The second setup succeeds but does not reach the object, which still has the defaults 31 and
    // 1 from the first one.
    ASSERT_TRUE(task->setup(settings));
    auto* object = static_cast<qel::TObjectProcesses*>(task->getObject().get());
    EXPECT_EQ(31u, object->getFilter());
    EXPECT_EQ(1, object->getSort());
}

TEST(ProcessListTask, EqualityIgnoresTheSortOrder) {
    qel::TTaskPtr task = makeTask("list_proc", "{\"filter\":7,\"sort\":1}");
    ASSERT_TRUE(task);
    struct Case {
        std::string record;
        bool equal;
    };
    // The filter is compared by value, so 7 equals "name exe cmd" (1 + 2 + 4). Another filter, id
    // or type makes the tasks unequal.
    const Case cases[] = {
        {recordOf("list_proc", "{\"filter\":7,\"sort\":2}"), true},
        {recordOf("list_proc", "{\"filter\":\"name exe cmd\"}"), true},
        {recordOf("list_proc", "{\"filter\":8}"), false},
        {"{\"taskType\":\"list_proc\",\"id\":4,\"settings\":{\"filter\":7}}", false},
        {recordOf("list_root_proc", "{\"filter\":7}"), false},
        {recordOf("list_mounts", "{}"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        qel::TTaskList list;
        ASSERT_TRUE(qel::TTaskFactory().getTasks(list, c.record, 0));
        EXPECT_EQ(c.equal, task->equals(list.front().get()));
        // Asked from both sides, since a comparison that checks only its own side's type could
        // answer differently when the types are swapped.
        EXPECT_EQ(c.equal, list.front()->equals(task.get()));
    }
}

}  // namespace
