// The task database on real SQLite files.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "LogCapture.h"
#include "QelGlobals.h"
#include "database/TQelDatabase.h"
#include "dlog.h"
#include "tasks/TTaskFactory.h"

namespace {

using qeltest::LogCapture;
using qeltest::RawConnection;
using qeltest::TempDir;

using qeltest::kTaskSchema;

using qeltest::readFile;
using qeltest::rows;

// Runs the task database on real SQLite files in a temporary directory and checks the returned
// values as well as the rows left on disk. Tests mostly seed a file with raw SQL, call a read or
// write, and then inspect the tables through a separate connection. A successful read also sets
// the process-wide security level, so the fixture zeroes it before and after each test. Rule sets
// to be written come from the helper here, which relies on the factory appending one task per
// call.
qel::TTaskList updateTasks(int n) {
    qel::TTaskList list;
    qel::TTaskFactory factory;
    for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(factory.getTasks(list, "{\"taskType\":\"update\"}", 0));
    }
    return list;
}

class TaskDatabaseTest : public ::testing::Test {
protected:
    // The handle starts out with the built-in location for writable copies, so the constructor
    // body must redirect it to the temporary file before a test uses it.
    TaskDatabaseTest() : file(dir.path(".qeldfl6020")), database(true) {
        database.setFileName(file);
    }
    void SetUp() override { qel::currentSecurityLevel = 0; }
    void TearDown() override { qel::currentSecurityLevel = 0; }

    // The connection is local to the call, so it does not outlive the seeding and cannot hold a
    // lock against the handle under test. SQLite creates the file if it is absent.
    void seed(const std::string& sql) {
        RawConnection raw(file);
        raw.exec(sql);
    }

    // The initialiser of file calls dir.path, so dir must stay declared above it.
    TempDir dir;
    std::string file;
    qel::TQelDatabase database;
};

TEST_F(TaskDatabaseTest, BuiltInLocations) {
    // The flag picks the location: true the writable copy under /opt/usr, false the installed one
    // under /usr/share. A handle uses that default until setFileName replaces it.
    EXPECT_EQ("/opt/usr/apps/qel/.qeldfl6020", qel::TQelDatabase::defaultFileName(true));
    EXPECT_EQ("/usr/share/qel/.qeldfl6020", qel::TQelDatabase::defaultFileName(false));
    EXPECT_EQ("/opt/usr/apps/qel/.qeldfl6020", qel::TQelDatabase(true).getFileName());
    EXPECT_EQ(602u, qel::TQelDatabase(false).getClientId());
}

TEST_F(TaskDatabaseTest, ReadsTasksWithTheirRowIdsVersionAndLevel) {
    seed(std::string(kTaskSchema) +
         "insert into version values ('version', 5);"
         "insert into version values ('seclevel', 2);"
         "insert into tasks (id, task) values (4, '{\"taskType\":\"update\",\"id\":3}');"
         "insert into tasks (id, task) values (9, 'not json');"
         "insert into tasks (id, task) values (11, '{\"taskType\":\"update\"}');"
         "insert into tasks (id, task) values (12, NULL);"
         // Nested deeper than the library parses.
         "insert into tasks (id, task) values (13, '{\"taskType\":\"update\",\"settings\":" +
         std::string(60, '[') + std::string(60, ']') + "}');"
         "insert into tasks (id, task) values (20, '{\"taskType\":\"update\"}');");
    qel::TTaskList list;
    uint32_t version = 0;
    LogCapture log;
    // Rows that cannot be used are skipped with a warning; the read still succeeds because others
    // remain.
    ASSERT_TRUE(database.readTasks(list, version));
    EXPECT_EQ(5u, version);
    EXPECT_EQ(2, qel::currentSecurityLevel.load());
    std::vector<int64_t> ids;
    for (const qel::TTaskPtr& task : list) ids.push_back(task->getRecordId());
    // Of the six rows, 9, 12 and 13 are dropped. Row 4 holds "id":3 in its JSON but keeps record
    // id 4, so the record id comes from the table and not from the task text.
    EXPECT_EQ((std::vector<int64_t>{4, 11, 20}), ids);
    EXPECT_TRUE(log.has(DLOG_WARN, "Can't parse task"));
    EXPECT_TRUE(log.has(DLOG_WARN, "Can't get blob"));
    // Rows 9 (not JSON) and 13 (nested 60 deep) fail to parse; the NULL in row 12 is reported as a
    // missing blob instead.
    EXPECT_EQ(2, log.count("Can't parse task"));
    EXPECT_TRUE(log.has(DLOG_DEBUG, "Reading tasks from '" + file + "'"));
    EXPECT_TRUE(log.has(DLOG_DEBUG, "Read version = 5"));
    EXPECT_TRUE(log.has(DLOG_DEBUG, "Set record id 11 to update"));
    EXPECT_EQ("Read complete. DB closed.", log.messages(DLOG_DEBUG).back());
}

TEST_F(TaskDatabaseTest, ReadFailures) {
    struct Case {
        const char* name;
        std::string sql;  // "" = no file at all
        bool result;
        uint32_t version;
        std::string warning;
    };
    const std::string task = "insert into tasks (task) values ('{\"taskType\":\"update\"}');";
    // A missing version table fails the read, while a missing version row counts as version 0. A
    // read that ends with no task fails as well, even when the tables are intact. Type names are
    // case-sensitive, so "UPDATE" yields no task.
    const Case cases[] = {
        {"missing file", "", false, 77, "Cannot open '" + file + "' for read."},
        {"no version table",
         "create table tasks (id integer primary key autoincrement, task text);" + task, false,
         77, "Failed to prepare an SQL statement. select paramval from version where "
             "paramkey='version'; no such table: version 1 1"},
        {"no version row", std::string(kTaskSchema) + task, true, 0, ""},
        {"no usable task",
         std::string(kTaskSchema) + "insert into tasks (task) values ('{\"taskType\":\"UPDATE\"}');",
         false, 0, "Can't parse task"},
        {"empty tables", kTaskSchema, false, 0, ""},
        // Only a table holds stored tasks; a view may yield rows without end.
        {"tasks is a view",
         "create table version (paramkey VARCHAR(32) UNIQUE ON CONFLICT REPLACE, paramval "
         "VARCHAR(128));"
         "insert into version values ('version', 5);"
         "create view tasks as select 1 as id, '{\"taskType\":\"update\"}' as task;",
         false, 0, ""},
    };
    for (const Case& c : cases) {
        // Each case starts without the tables of the one before; with empty SQL the file then
        // stays absent.
        unlink(file.c_str());
        if (!c.sql.empty()) seed(c.sql);
        qel::TTaskList list;
        uint32_t version = 77;
        LogCapture log;
        EXPECT_EQ(c.result, database.readTasks(list, version)) << c.name;
        EXPECT_EQ(c.result ? 1u : 0u, list.size()) << c.name;
        if (c.result) {
            // The version is compared only after a successful read. Here that is the case without
            // a version row, where the initial 77 must be overwritten with 0.
            EXPECT_EQ(c.version, version) << c.name;
        }
        if (!c.warning.empty()) {
            EXPECT_TRUE(log.has(DLOG_WARN, c.warning)) << c.name << "\n"
                                                       << testing::PrintToString(log.messages(DLOG_WARN));
        }
        // Reading must not create the database: the file is absent afterwards only where it was
        // absent before.
        EXPECT_EQ(c.sql.empty(), !qeltest::fileExists(file)) << c.name;
    }
}

// Each rule-set write replaces the tasks and the version, and always stores
// the security level, so a later read keeps it.
TEST_F(TaskDatabaseTest, WriteReplacesTheRuleSetAndKeepsTheLevel) {
    seed(std::string(kTaskSchema) +
         "insert into tasks (id, task) values (30, 'old');"
         "insert into version values ('version', 4);"
         "insert into version values ('seclevel', 1);");
    qel::TTaskList written = updateTasks(2);
    LogCapture log;
    ASSERT_TRUE(database.writeTasks(written, 6, 3));
    // The old row 30 is gone, yet numbering continues at 31 instead of starting again at 1, so a
    // record id is not reused by the next rule set.
    EXPECT_EQ((std::vector<std::string>{
                  "31|{\"taskType\":\"update\",\"id\":0,\"enabled\":1,\"securityLevel\":0,"
                  "\"maxRunCount\":-1,\"settings\":{}}",
                  "32|{\"taskType\":\"update\",\"id\":0,\"enabled\":1,\"securityLevel\":0,"
                  "\"maxRunCount\":-1,\"settings\":{}}"}),
              rows(file, "select id, task from tasks order by id;"));
    EXPECT_EQ((std::vector<std::string>{"seclevel|3", "version|6"}),
              rows(file, "select paramkey, paramval from version order by paramkey;"));
    // The order is part of the check: the version goes in before the tasks, all inside one
    // transaction. Size 89 is the length of one task's JSON as listed above.
    const std::vector<std::string> expected = {
        "Writing tasks to '" + file + "'", "Prepare tables.", "BEGIN TRANSACTION",
        "Insert version number.", "Write tasks one-by-one.", "Write task of size 89",
        "Write task of size 89", "Complete. Commit.", "Commit transaction",
        "DB closed. Tasks written."};
    std::vector<std::string> debug;
    for (const std::string& m : log.messages(DLOG_DEBUG)) {
        // Comparing find with 0 tests for a prefix. Messages about opening, closing and deleting
        // are left out, so the remaining sequence can be compared exactly.
        if (m.find("Opened ") != 0 && m.find("Closed ") != 0 && m.find("Delete ") != 0) {
            debug.push_back(m);
        }
    }
    EXPECT_EQ(expected, debug);

    qel::TTaskList list;
    uint32_t version = 0;
    ASSERT_TRUE(database.readTasks(list, version));
    EXPECT_EQ(6u, version);
    // The global level was 0 until this read, so the 3 can only have come from the file.
    EXPECT_EQ(3, qel::currentSecurityLevel.load());
}

TEST_F(TaskDatabaseTest, FailedTaskWriteKeepsThePreviousRuleSet) {
    // The write removes the old row first, so its first insert counts 0 rows and passes, while the
    // second counts 1 and is refused. The failure thus comes after the old tasks were deleted and
    // a new one added. In SQLite, raise(abort) undoes only the failing statement and leaves the
    // transaction open, so the old rule set returns only through the rollback.
    seed(std::string(kTaskSchema) +
         "insert into tasks (task) values ('{\"taskType\":\"update\",\"id\":1}');"
         "insert into version values ('version', 4);"
         "insert into version values ('seclevel', 2);"
         // Refuses the second row of any write.
         "create trigger second_row before insert on tasks "
         "when (select count(*) from tasks) >= 1 begin select raise(abort, 'refused'); end;");
    const std::vector<std::string> before = rows(file, "select id, task from tasks;");
    LogCapture log;
    EXPECT_FALSE(database.writeTasks(updateTasks(3), 9, 5));
    EXPECT_EQ(before, rows(file, "select id, task from tasks;"));
    EXPECT_EQ((std::vector<std::string>{"seclevel|2", "version|4"}),
              rows(file, "select paramkey, paramval from version order by paramkey;"));
    EXPECT_TRUE(log.has(DLOG_WARN,
                        "Rollback transaction since it has not been commited directly..."));
    EXPECT_FALSE(log.has(DLOG_DEBUG, "DB closed. Tasks written."));
}

TEST_F(TaskDatabaseTest, WriteToALockedFileFailsAndKeepsTheRuleSet) {
    seed(std::string(kTaskSchema) + "insert into version values ('version', 4);");
    RawConnection holder(file);
    // An exclusive lock shuts out every other connection, so the write cannot get at the file.
    holder.exec("BEGIN EXCLUSIVE;");
    LogCapture log;
    EXPECT_FALSE(database.writeTasks(updateTasks(1), 9, 5));
    // The lock has to go before the rows below can be read.
    holder.exec("ROLLBACK;");
    // No seclevel row appears either: the level passed to the failed write was not stored on its
    // own.
    EXPECT_EQ(std::vector<std::string>{"version|4"},
              rows(file, "select paramkey, paramval from version;"));
}

// A reader that holds the file when the write commits only delays it: the
// write waits for it instead of failing and losing the update.
TEST_F(TaskDatabaseTest, WriteWaitsForAReaderAtCommit) {
    seed(std::string(kTaskSchema) + "insert into version values ('version', 4);");
    // A plain BEGIN takes no lock in SQLite; the select after it does, so both are needed to make
    // this connection a reader.
    RawConnection reader(file);
    // The read transaction keeps its shared lock until it ends.
    reader.exec("BEGIN; select count(*) from version;");
    LogCapture log;
    std::atomic<bool> done(false);
    std::thread release([&] {
        // The done flag ends the wait if the write returns without ever logging its commit;
        // otherwise the join below would hang.
        while (!done && !log.has(DLOG_DEBUG, "Commit transaction")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Long enough for the commit to meet the lock, well inside the
        // write's busy time-out.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reader.exec("COMMIT;");
    });
    const bool written = database.writeTasks(updateTasks(2), 6, 3);
    done = true;
    // The thread uses reader, log and done by reference, so it must finish before they go out of
    // scope, and the reader's transaction must have ended before the rows are checked.
    release.join();
    EXPECT_TRUE(written);
    EXPECT_EQ((std::vector<std::string>{"seclevel|3", "version|6"}),
              rows(file, "select paramkey, paramval from version order by paramkey;"));
    EXPECT_EQ(2u, rows(file, "select id from tasks;").size());
}

// The version text is signed decimal; a 64-bit read keeps every 32-bit
// version apart from a query that failed.
TEST_F(TaskDatabaseTest, VersionsKeepTheir32BitsThroughTheSignedText) {
    // Versions above 2147483647 are stored as the value minus 2^32: 4294967295 - 4294967296 gives
    // -1, and the read turns it back into 4294967295.
    const struct {
        uint32_t version;
        const char* stored;
    } cases[] = {
        {0, "version|0"},
        {2147483647u, "version|2147483647"},
        {2147483648u, "version|-2147483648"},
        {4294967295u, "version|-1"},
    };
    for (const auto& c : cases) {
        // Nothing is seeded here, so the first write also has to create the file and its tables.
        ASSERT_TRUE(database.writeTasks(updateTasks(1), c.version, 0)) << c.version;
        EXPECT_EQ(std::vector<std::string>{c.stored},
                  rows(file, "select paramkey, paramval from version where paramkey='version';"))
            << c.version;
        qel::TTaskList list;
        // Seven is none of the tested versions, so a read that leaves the variable alone is
        // noticed.
        uint32_t version = 7;
        EXPECT_TRUE(database.readTasks(list, version)) << c.version;
        EXPECT_EQ(c.version, version);
    }
}

// The signed floor is written in the rule set's transaction as unsigned
// decimal text (4294967295 is not -1 here), only when it is above 0, and a
// later write without one drops it with the rest of the version table.
TEST_F(TaskDatabaseTest, SignedFloorIsWrittenWithTheRuleSet) {
    const struct {
        uint32_t floor;
        std::vector<std::string> stored;  // the signedfloor row, as text
    } writes[] = {
        {9, {"signedfloor|9|text"}},
        {4294967295u, {"signedfloor|4294967295|text"}},
        {0, {}},
    };
    for (const auto& w : writes) {
        ASSERT_TRUE(database.writeTasks(updateTasks(1), 12, 0, w.floor)) << w.floor;
        EXPECT_EQ(w.stored, rows(file, "select paramkey, paramval, typeof(paramval) from version "
                                       "where paramkey='signedfloor';"))
            << w.floor;
        qel::TTaskList list;
        qel::TQelDatabase::Contents contents;
        EXPECT_TRUE(database.readTasks(list, contents)) << w.floor;
        EXPECT_EQ(w.floor, contents.signedFloor);
        EXPECT_EQ(12u, contents.version);
    }
    // A write that fails leaves the floor as it was.
    ASSERT_TRUE(database.writeTasks(updateTasks(1), 12, 0, 9));
    seed("create trigger refuse before insert on tasks begin select raise(abort, 'refused'); end;");
    EXPECT_FALSE(database.writeTasks(updateTasks(1), 13, 0, 13));
    EXPECT_EQ(std::vector<std::string>{"signedfloor|9"},
              rows(file, "select paramkey, paramval from version where paramkey='signedfloor';"));
}

// A floor row that is no unsigned 32-bit decimal number makes the whole
// file unreadable, as a missing version table does: taken as 0 it would let
// any old signed rule set in.  A file without the row reads as floor 0.
TEST_F(TaskDatabaseTest, SignedFloorRowForms) {
    const struct {
        const char* name;
        const char* value;  // SQL literal; null: no row
        bool read;
        uint32_t floor;
    } cases[] = {
        {"no row", nullptr, true, 0},
        {"0", "'0'", true, 0},
        {"9", "'9'", true, 9},
        {"an integer, kept as text", "9", true, 9},
        {"leading zeros", "'0009'", true, 9},
        {"highest", "'4294967295'", true, 4294967295u},
        {"above 2^32-1", "'4294967296'", false, 0},
        {"far above", "'99999999999999999999999'", false, 0},
        {"signed -1", "'-1'", false, 0},
        {"plus sign", "'+9'", false, 0},
        {"empty", "''", false, 0},
        {"blank after", "'9 '", false, 0},
        {"blank before", "' 9'", false, 0},
        {"fraction", "'9.0'", false, 0},
        {"hexadecimal", "'0x9'", false, 0},
        {"letters", "'nine'", false, 0},
        {"null", "NULL", false, 0},
        {"blob of digits", "x'39'", true, 9},
        {"blob with a NUL", "x'3900'", false, 0},
    };
    for (const auto& c : cases) {
        unlink(file.c_str());
        seed(std::string(kTaskSchema) + "insert into version values ('version', 12);" +
             (c.value != nullptr
                  ? std::string("insert into version values ('signedfloor', ") + c.value + ");"
                  : std::string()) +
             "insert into tasks (task) values ('{\"taskType\":\"update\"}');");
        qel::TTaskList list;
        qel::TQelDatabase::Contents contents;
        LogCapture log;
        EXPECT_EQ(c.read, database.readTasks(list, contents)) << c.name;
        EXPECT_EQ(c.read ? 1u : 0u, list.size()) << c.name;
        EXPECT_EQ(c.floor, contents.signedFloor) << c.name;
        EXPECT_EQ(!c.read, contents.badSignedFloor) << c.name;
        EXPECT_EQ(c.read, contents.complete) << c.name;
        EXPECT_EQ(!c.read, log.has(DLOG_WARN, "Version row signedfloor of '" + file +
                                                  "' is not an unsigned 32-bit decimal number"))
            << c.name;
    }
}

// A page that cannot be read ends the read of the tasks early; the rows
// before it are only part of the rule set and are dropped.
TEST_F(TaskDatabaseTest, DamagedTasksTableReadsAsAFailure) {
    // With 500 rows the table spans many pages, so the damaged one in the middle lies behind rows
    // that still read well.
    seed(std::string(kTaskSchema) + "insert into version values ('version', 4);" +
         qeltest::manyTaskRows(500));
    qeltest::damageMiddlePage(file);
    // The list already holds a task, and the failed read must leave that very object in place: the
    // pointer is compared, not just the count.
    qel::TTaskList list = updateTasks(1);
    const qel::TTaskPtr before = list.front();
    qel::TQelDatabase::Contents contents;
    LogCapture log;
    EXPECT_FALSE(database.readTasks(list, contents));
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(before, list.front());
    EXPECT_FALSE(contents.complete);
    EXPECT_TRUE(log.has(DLOG_WARN, "Can't read all tasks from '" + file +
                                       "': database disk image is malformed 11"))
        << testing::PrintToString(log.messages(DLOG_WARN));
}

// A rule-set write replaces everything in the file, so a file SQLite finds
// damaged is made anew, as one that is no database at all.
TEST_F(TaskDatabaseTest, WriteIntoADamagedFileCreatesItAnew) {
    // The second kind of damage keeps only the first 4196 bytes of the file, so most of what its
    // header describes is gone.
    const struct {
        const char* name;
        void (*damage)(const std::string& file);
    } cases[] = {
        {"damaged page", [](const std::string& f) { qeltest::damageMiddlePage(f); }},
        {"cut short",
         [](const std::string& f) { qeltest::writeFile(f, readFile(f).substr(0, 4096 + 100)); }},
    };
    for (const auto& c : cases) {
        unlink(file.c_str());
        seed(std::string(kTaskSchema) + "insert into version values ('version', 4);" +
             qeltest::manyTaskRows(500));
        c.damage(file);
        LogCapture log;
        EXPECT_TRUE(database.writeTasks(updateTasks(2), 6, 3)) << c.name;
        EXPECT_TRUE(log.has(DLOG_WARN, "Database " + file + " is damaged; it is created anew"))
            << c.name;
        // Ids start at 1 because the file is new; a write into a sound file would have continued
        // after the 500 old rows.
        EXPECT_EQ((std::vector<std::string>{"1", "2"}), rows(file, "select id from tasks;"))
            << c.name;
        EXPECT_EQ((std::vector<std::string>{"seclevel|3", "version|6"}),
                  rows(file, "select paramkey, paramval from version order by paramkey;"))
            << c.name;
    }
}

// A writer that died inside a transaction leaves a hot journal beside the
// file, with part of its changes already in the file; a read-only open
// cannot roll it back.  Only the writable copy is opened for writing to do
// so; the installed copy is never changed.
TEST_F(TaskDatabaseTest, HotJournalIsRolledBackInTheWritableCopyOnly) {
    seed(std::string(kTaskSchema) +
         "insert into version values ('version', 4);"
         "insert into tasks (task) values ('{\"taskType\":\"update\",\"id\":1}');"
         "insert into tasks (task) values ('{\"taskType\":\"update\",\"id\":2}');");
    // The file and its journal as a crash in the middle of a large
    // transaction leaves them: a cache of one page spills the changes into
    // the file early.
    std::string crashedFile;
    std::string crashedJournal;
    {
        // The block closes the writer before the copies are read. The copies are taken under other
        // names, so its rollback affects only the original file.
        RawConnection writer(file);
        writer.exec("PRAGMA journal_mode=DELETE; PRAGMA cache_size=1; BEGIN; delete from tasks;" +
                    qeltest::manyTaskRows(2000));
        // Both files must be read while the transaction is open: the rollback restores the
        // database and, in DELETE mode, removes the journal.
        crashedFile = readFile(file);
        crashedJournal = readFile(file + "-journal");
        writer.exec("ROLLBACK;");
    }
    ASSERT_FALSE(crashedJournal.empty());
    // After the rollback the file holds its old contents again. If the copy were equal to it, no
    // change would have spilled early and the test would prove nothing.
    ASSERT_NE(readFile(file), crashedFile) << "no change reached the file before the crash";

    for (bool writable : {true, false}) {
        SCOPED_TRACE(writable ? "writable" : "installed");
        const std::string copy = dir.path(writable ? "writable.db" : "installed.db");
        qeltest::writeFile(copy, crashedFile);
        // SQLite looks for a journal under the database's own name plus "-journal", so the copy's
        // journal must be named after the copy.
        qeltest::writeFile(copy + "-journal", crashedJournal);
        qel::TQelDatabase handle(writable);
        handle.setFileName(copy);
        qel::TTaskList list;
        uint32_t version = 0;
        LogCapture log;
        // The expected result is the flag itself: the writable copy can be read, the installed one
        // cannot.
        EXPECT_EQ(writable, handle.readTasks(list, version));
        if (writable) {
            EXPECT_EQ(4u, version);
            std::vector<int32_t> ids;
            for (const qel::TTaskPtr& task : list) ids.push_back(task->getId());
            // Both tasks show id 0 although their JSON says 1 and 2, so it is the record ids below
            // that prove the two seeded rows are back.
            EXPECT_EQ((std::vector<int32_t>{0, 0}), ids);
            std::vector<int64_t> records;
            for (const qel::TTaskPtr& task : list) records.push_back(task->getRecordId());
            EXPECT_EQ((std::vector<int64_t>{1, 2}), records);
            EXPECT_TRUE(log.has(DLOG_INFO, "Rolling back the hot journal of " + copy));
            // A finished rollback removes the journal, so later read-only opens no longer meet it.
            EXPECT_FALSE(qeltest::fileExists(copy + "-journal"));
        } else {
            EXPECT_TRUE(list.empty());
            EXPECT_TRUE(log.has(DLOG_WARN, "Cannot open '" + copy + "' for read."));
            // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary files.
            EXPECT_TRUE(readFile(copy) == crashedFile);
            EXPECT_TRUE(readFile(copy + "-journal") == crashedJournal);
        }
    }
}

TEST_F(TaskDatabaseTest, StoresTheLevelAlone) {
    // There is no file yet, so storing the level must create the version table as well. Negative
    // levels are kept as they are.
    ASSERT_TRUE(database.storeSecurityLevel(-4));
    EXPECT_EQ(std::vector<std::string>{"seclevel|-4"},
              rows(file, "select paramkey, paramval from version;"));
    // SQLite creates a missing file but not missing directories, so this open fails and the call
    // returns false.
    database.setFileName(dir.path("missing/dir/file"));
    EXPECT_FALSE(database.storeSecurityLevel(1));
}

}  // namespace
