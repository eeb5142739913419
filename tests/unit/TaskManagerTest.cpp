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
#include "tasks/TTaskUpdate.h"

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

// The installed tasks run when the writable copy yields none, but what the
// writable copy stored besides tasks came later and stays in force: the
// version and signed floor of an empty rule set, so that the service is not
// asked for it again and no older one is taken, and a level stored on its
// own.  A writable copy that cannot be read to its end, or whose floor is no
// number, is not trusted for any of them.
TEST_F(TaskManagerTest, WritableVersionAndLevelOutrankTheInstalledOnes) {
    const std::string installedRuleSet = std::string(kTaskSchema) +
                                         "insert into version values ('version', 3);"
                                         "insert into version values ('signedfloor', '2');"
                                         "insert into version values ('seclevel', 1);"
                                         "insert into tasks (task) values "
                                         "('{\"taskType\":\"list_mounts\",\"id\":5}');";
    const std::string versionTable =
        "create table version (paramkey VARCHAR(32) UNIQUE ON CONFLICT REPLACE, paramval "
        "VARCHAR(128));";
    struct Case {
        const char* name;
        std::string writableSql;  // "" = no writable file
        bool damaged;             // a page of the tasks table cannot be read
        bool withInstalled;
        std::vector<std::string> types;
        uint32_t version;
        uint32_t floor;
        int level;
        bool updateStored;  // else one is added
        bool installedUpdate = false;  // the installed copy holds an update record
    };
    const Case cases[] = {
        // Written before floors were kept: floor 0, the writable copy's.
        {"empty rule set", std::string(kTaskSchema) + "insert into version values ('version', 12);",
         false, true, {"list_mounts", "update"}, 12, 0, 1, false},
        {"empty rule set with a floor and a level",
         std::string(kTaskSchema) + "insert into version values ('version', 12);"
                                    "insert into version values ('signedfloor', '12');"
                                    "insert into version values ('seclevel', 4);",
         false, true, {"list_mounts", "update"}, 12, 12, 4, false},
        {"empty rule set, no installed copy",
         std::string(kTaskSchema) + "insert into version values ('version', 12);"
                                    "insert into version values ('signedfloor', '12');"
                                    "insert into version values ('seclevel', 4);",
         false, false, {"update"}, 12, 12, 4, false},
        // What storing the level alone leaves in a new file.
        {"level alone", versionTable + "insert into version values ('seclevel', 2);", false, true,
         {"list_mounts", "update"}, 3, 2, 2, false},
        {"level 0 alone", versionTable + "insert into version values ('seclevel', 0);", false, true,
         {"list_mounts", "update"}, 3, 2, 0, false},
        {"damaged",
         std::string(kTaskSchema) + "insert into version values ('version', 12);"
                                    "insert into version values ('signedfloor', '12');"
                                    "insert into version values ('seclevel', 4);" +
             qeltest::manyTaskRows(500),
         true, true, {"list_mounts", "update"}, 3, 2, 1, false},
        {"floor that is no number",
         std::string(kTaskSchema) + "insert into version values ('version', 12);"
                                    "insert into version values ('signedfloor', '12a');"
                                    "insert into version values ('seclevel', 4);"
                                    "insert into tasks (task) values ('{\"taskType\":\"update\"}');",
         false, true, {"list_mounts", "update"}, 3, 2, 1, false},
        {"no writable copy", "", false, true, {"list_mounts", "update"}, 3, 2, 1, false},
        // The installed copy's update record, built with its version 3,
        // asks about the writable copy's 12 all the same: the empty rule set
        // of version 12 is not delivered again and again.
        {"empty rule set, installed update record",
         std::string(kTaskSchema) + "insert into version values ('version', 12);", false, true,
         {"list_mounts", "update"}, 12, 0, 1, true, true},
        {"no writable copy, installed update record", "", false, true, {"list_mounts", "update"},
         3, 2, 1, true, true},
        // A rule set without a level row reads as level 0.
        {"own tasks",
         std::string(kTaskSchema) + "insert into version values ('version', 12);"
                                    "insert into version values ('signedfloor', '12');"
                                    "insert into tasks (task) values ('{\"taskType\":\"update\"}');",
         false, true, {"update"}, 12, 12, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(writable.c_str());
        unlink(installed.c_str());
        if (!c.writableSql.empty()) {
            seed(writable, c.writableSql);
        }
        if (c.damaged) {
            qeltest::damageMiddlePage(writable);
        }
        if (c.withInstalled) {
            seed(installed, installedRuleSet +
                                (c.installedUpdate
                                     ? "insert into tasks (task) values ('{\"taskType\":\"update\"}');"
                                     : ""));
        }
        qel::currentSecurityLevel = 9;
        qel::TTaskManager fresh(writable, installed);
        LogCapture log;
        fresh.initTaskList();
        std::vector<std::string> made;
        for (const qel::TTaskPtr& task : fresh.tasks) made.push_back(task->type());
        EXPECT_EQ(c.types, made);
        EXPECT_EQ(c.version, fresh.version);
        EXPECT_EQ(c.floor, fresh.signedFloor);
        EXPECT_EQ(c.level, qel::currentSecurityLevel.load());
        // The update task asks about the manager's version and judges
        // replays by its floor.
        const auto* update = dynamic_cast<const qel::TTaskUpdate*>(fresh.tasks.back().get());
        ASSERT_NE(nullptr, update);
        EXPECT_EQ(c.version, update->getVersion());
        EXPECT_EQ(c.floor, update->getSignedFloor());
        EXPECT_EQ(c.updateStored ? 0 : 1,
                  log.count("Here is no update task! Add update task with default settings"));
    }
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
