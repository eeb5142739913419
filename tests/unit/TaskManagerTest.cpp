// The task manager over real database files in a temporary folder.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "LogCapture.h"
#include "QelGlobals.h"
#include "dlog.h"
#include "tasks/TTaskManager.h"

namespace {

using qeltest::LogCapture;
using qeltest::RawConnection;
using qeltest::TempDir;

using qeltest::kTaskSchema;

class TaskManagerTest : public ::testing::Test {
protected:
    TaskManagerTest()
        : writable(dir.path("writable.db")),
          installed(dir.path("installed.db")),
          manager(writable, installed) {}
    void TearDown() override { qel::currentSecurityLevel = 0; }

    static void seed(const std::string& file, const std::string& sql) {
        RawConnection raw(file);
        raw.exec(sql);
    }
    std::vector<std::string> types() const {
        std::vector<std::string> result;
        for (const qel::TTaskPtr& task : manager.tasks) result.push_back(task->type());
        return result;
    }

    TempDir dir;
    std::string writable;
    std::string installed;
    qel::TTaskManager manager;
};

TEST_F(TaskManagerTest, NoDatabaseAnywhereLeavesOneUpdateTask) {
    LogCapture log;
    manager.initTaskList();
    ASSERT_EQ(std::vector<std::string>{"update"}, types());
    EXPECT_EQ(0, manager.tasks.front()->getId());
    EXPECT_EQ(0u, manager.version);
    EXPECT_EQ((std::vector<std::string>{
                  "No file " + writable + " to read from.", "Cannot open '" + writable + "' for read.",
                  "Can't read tasks from '" + writable + "'.",
                  "No file " + installed + " to read from.",
                  "Cannot open '" + installed + "' for read.",
                  "Can't read tasks from '" + installed + "'."}),
              log.messages(DLOG_WARN));
    EXPECT_TRUE(log.has(DLOG_INFO, "Here is no update task! Add update task with default settings"));
    EXPECT_FALSE(qeltest::fileExists(writable));
    EXPECT_FALSE(qeltest::fileExists(installed));
}

TEST_F(TaskManagerTest, StoredUpdateTaskIsNotAddedTwice) {
    seed(writable, std::string(kTaskSchema) +
                       "insert into version values ('version', 12);"
                       "insert into tasks (task) values ('{\"taskType\":\"update\",\"id\":4}');");
    seed(installed, std::string(kTaskSchema) + "insert into version values ('version', 3);");
    LogCapture log;
    manager.initTaskList();
    EXPECT_EQ(std::vector<std::string>{"update"}, types());
    EXPECT_EQ(12u, manager.version);
    EXPECT_FALSE(log.has(DLOG_INFO, "Here is no update task! Add update task with default settings"));
    EXPECT_EQ(0, log.count("Reading tasks from '" + installed + "'"));
}

TEST_F(TaskManagerTest, UpdateTaskIsAppendedAfterTheStoredTasks) {
    seed(writable, std::string(kTaskSchema) +
                       "insert into version values ('version', 7);"
                       "insert into tasks (task) values ('{\"taskType\":\"list_mounts\",\"id\":1}');"
                       "insert into tasks (task) values ('{\"taskType\":\"list_mounts\",\"id\":2}');");
    LogCapture log;
    manager.initTaskList();
    EXPECT_EQ((std::vector<std::string>{"list_mounts", "list_mounts", "update"}), types());
    EXPECT_EQ(0, manager.tasks.back()->getId());
    EXPECT_EQ(7u, manager.version);
    EXPECT_TRUE(log.has(DLOG_INFO, "Here is no update task! Add update task with default settings"));
}

TEST_F(TaskManagerTest, EmptyWritableDatabaseFallsBackToTheInstalledOne) {
    seed(writable, std::string(kTaskSchema) + "insert into version values ('version', 12);");
    seed(installed, std::string(kTaskSchema) +
                        "insert into version values ('version', 3);"
                        "insert into version values ('seclevel', 1);"
                        "insert into tasks (task) values ('{\"taskType\":\"update\"}');");
    LogCapture log;
    manager.initTaskList();
    EXPECT_EQ(std::vector<std::string>{"update"}, types());
    EXPECT_EQ(3u, manager.version);
    EXPECT_EQ(1, qel::currentSecurityLevel.load());
    EXPECT_TRUE(log.has(DLOG_WARN, "Can't read tasks from '" + writable + "'."));
}

// A rebuild starts from the stored records; a failed read keeps the version.
TEST_F(TaskManagerTest, RebuildReplacesTheList) {
    seed(installed, std::string(kTaskSchema) +
                        "insert into version values ('version', 3);"
                        "insert into tasks (task) values ('{\"taskType\":\"update\"}');");
    manager.initTaskList();
    qel::TTaskPtr first = manager.tasks.front();
    manager.initTaskList();
    ASSERT_EQ(1u, manager.tasks.size());
    EXPECT_NE(first, manager.tasks.front());
    unlink(installed.c_str());
    manager.initTaskList();
    EXPECT_EQ(3u, manager.version);
    EXPECT_EQ(std::vector<std::string>{"update"}, types());
}

}  // namespace
