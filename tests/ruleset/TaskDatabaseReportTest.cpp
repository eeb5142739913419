// What qel-ruleset show reads from task databases: files the library wrote
// and files made by hand, read without being changed.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <boost/make_shared.hpp>

#include "LogTap.h"
#include "RulesetTestKeys.h"
#include "SqliteFileTest.h"
#include "TaskDatabaseReport.h"
#include "database/TQelDatabase.h"
#include "tasks/TTaskFactory.h"

namespace {

using qelruleset::TaskDatabaseReport;

class TaskDatabaseReportTest : public qeltest::SqliteFileTest {
protected:
    TaskDatabaseReportTest() : SqliteFileTest(".qeldfl6020"), log(false) {}

    qelruleset::LogTap log;
};

// A second insert with the same paramkey replaces the first row instead of failing.
const char kSchema[] =
    "create table tasks (id integer primary key autoincrement, task text);"
    "create table version (paramkey VARCHAR(32) UNIQUE ON CONFLICT REPLACE, "
    "paramval VARCHAR(128));";

TEST_F(TaskDatabaseReportTest, RuleSetWrittenByTheLibraryReadsBack) {
    qel::TTaskList tasks;
    qel::TTaskFactory factory;
    ASSERT_TRUE(factory.getTasks(tasks,
                                 "{\"tasks\":[{\"taskType\":\"list_mounts\",\"id\":4,"
                                 "\"settings\":{\"ns\":1}},{\"taskType\":\"update\"}]}",
                                 0));
    qel::TQelDatabase db(true);
    db.setFileName(path);
    ASSERT_TRUE(db.writeTasks(tasks, 12, 4, 11));

    TaskDatabaseReport report;
    std::string error;
    ASSERT_TRUE(report.read(path, error)) << error;
    EXPECT_EQ("version 12\n"
              "signed-floor 11\n"
              "security-level 4\n"
              "row 1 task 4 " + tasks.front()->toJsonString() + "\n"
              "row 2 task 0 " + tasks.back()->toJsonString() + "\n",
              report.format());
    EXPECT_FALSE(report.readsNoTask());
}

TEST_F(TaskDatabaseReportTest, SkippedRowsAreListedInTheLibrarysOrder) {
    execute(std::string(kSchema) +
            "insert into version values ('version', 7);"
            "insert into tasks (id, task) values (5, '{\"taskType\":\"update\"}');"
            "insert into tasks (id, task) values (2, 'not json' || char(27) || '[2J');"
            "insert into tasks (id, task) values (9, NULL);"
            "insert into tasks (id, task) values (3, '{\"taskType\":' || char(9) || "
            "'\"update\",' || char(10) || '\"x\":\"a\\\\b\"}');");
    TaskDatabaseReport report;
    std::string error;
    ASSERT_TRUE(report.read(path, error)) << error;
    EXPECT_EQ("version 7\n"
              "signed-floor 0\n"
              "security-level 0\n"
              "row 2 skipped not json\\x1b[2J\n"
              "row 3 task 0 {\"taskType\":\\t\"update\",\\n\"x\":\"a\\\\\\\\b\"}\n"
              "row 5 task 0 {\"taskType\":\"update\"}\n"
              "row 9 skipped \n",
              report.format());
}

TEST_F(TaskDatabaseReportTest, FileWithoutAReadableTaskReadsAsNoTask) {
    execute(std::string(kSchema) + "insert into version values ('version', 7);"
                                   "insert into version values ('seclevel', 5);"
                                   "insert into tasks (task) values ('{\"taskType\":\"bogus\"}');");
    TaskDatabaseReport report;
    std::string error;
    ASSERT_TRUE(report.read(path, error)) << error;
    EXPECT_TRUE(report.readsNoTask());
    EXPECT_EQ("version 7\nsigned-floor 0\nsecurity-level 0\n"
              "row 1 skipped {\"taskType\":\"bogus\"}\n",
              report.format());
}

// A floor row that is no number makes the library read nothing from the
// file; show says so and lists every row as skipped.
TEST_F(TaskDatabaseReportTest, UnreadableFloorReadsAsNoTask) {
    execute(std::string(kSchema) +
            "insert into version values ('version', 7);"
            "insert into version values ('signedfloor', '-7');"
            "insert into version values ('seclevel', 5);"
            "insert into tasks (task) values ('{\"taskType\":\"update\"}');");
    TaskDatabaseReport report;
    std::string error;
    ASSERT_TRUE(report.read(path, error)) << error;
    EXPECT_TRUE(report.readsNoTask());
    EXPECT_TRUE(report.signedFloorUnreadable());
    EXPECT_EQ("version 7\nsigned-floor unreadable\nsecurity-level 0\n"
              "row 1 skipped {\"taskType\":\"update\"}\n",
              report.format());
}

TEST_F(TaskDatabaseReportTest, FilesTheLibraryCannotReadAreLeftAlone) {
    const std::string plain = dir + "/plain";
    {
        // The text is longer than the 16-byte header string of an SQLite file, so the refusal
        // comes from its content and not from a short file.
        FILE* out = fopen(plain.c_str(), "w");
        ASSERT_NE(nullptr, out);
        fputs("not a database, long enough to look like a page header of one.....", out);
        ASSERT_EQ(0, fclose(out));
    }
    const std::string before = rulesettest::readFile(plain);
    // Nothing has created the file at path yet, so it serves as the missing file. These cases must
    // therefore run before the first execute() below.
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {path, "No such file or directory"},
        {dir, "a directory"},
        {plain, "not an SQLite database"},
    };
    for (const auto& c : cases) {
        TaskDatabaseReport report;
        std::string error;
        EXPECT_FALSE(report.read(c.path, error)) << c.path;
        EXPECT_EQ(c.error, error) << c.path;
    }
    struct stat info;
    // SQLite creates a missing file when opened in its default mode, so this guards against read()
    // opening the path that way.
    EXPECT_NE(0, stat(path.c_str(), &info)) << "a missing file must not be created";
    EXPECT_EQ(before, rulesettest::readFile(plain));

    // With neither table present the version table is the one named, and once it exists the tasks
    // table is. The same report object is used again after a failed read.
    execute("create table other (a);");
    TaskDatabaseReport report;
    std::string error;
    EXPECT_FALSE(report.read(path, error));
    EXPECT_EQ("no version table (not a task database)", error);
    execute("create table version (paramkey, paramval);");
    EXPECT_FALSE(report.read(path, error));
    EXPECT_EQ("no tasks table (not a task database)", error);
}

}  // namespace
