// Reading the cycle reports of kov-sim's records database: one written by
// kov-sim's own recorder, and small ones made by hand.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "DatabaseInput.h"
#include "Recorder.h"
#include "SqliteFileTest.h"

namespace {

using qelreport::DatabaseInput;
using qelreport::InputRecord;

// Tests work on the base class's path, which names no file until a test makes one. The check for a
// missing file relies on that.
class DatabaseInputTest : public qeltest::SqliteFileTest {
protected:
    DatabaseInputTest() : SqliteFileTest("kov-sim.db") {}

    // "ID|TIME|TEXT" per record read.
    std::vector<std::string> read() {
        // Every record is also checked for its source and its database mark, so the rows returned
        // need to carry just what differs between them.
        std::vector<InputRecord> records;
        std::string error;
        EXPECT_TRUE(DatabaseInput::read(path, records, error)) << error;
        std::vector<std::string> rows;
        for (const InputRecord& record : records) {
            EXPECT_EQ(path, record.source);
            EXPECT_TRUE(record.fromDatabase);
            rows.push_back(std::to_string(record.position) + "|" + record.recorded + "|" +
                           record.text);
        }
        return rows;
    }

    // Expects the read to fail and to add no record, and returns the reason for the caller to
    // compare.
    std::string refusal() {
        std::vector<InputRecord> records;
        std::string error;
        EXPECT_FALSE(DatabaseInput::read(path, records, error));
        EXPECT_TRUE(records.empty());
        return error;
    }
};

// Kind 602 marks a cycle report. The row of kind 8 in the middle is skipped but keeps its number,
// so the two reports are at positions 1 and 3. Their texts come back unchanged, with the newline
// at the end.
TEST_F(DatabaseInputTest, ReportsRecordedByKovSim) {
    {
        // The block ends the recorder's life before the fixture is torn down, while the read
        // inside it still happens with the recorder alive.
        kovsim::Recorder recorder;
        std::string error;
        ASSERT_TRUE(recorder.open(path, error)) << error;
        const std::string stat = "disk usage:\n/ ext4 sid:1";
        const std::string first = "{\"35\":[],\"43\":1}\n";
        const std::string second = "{\"35\":[{\"5\":0}],\"43\":2}\n";
        const kovsim::Recorder::Origin origin{1, true, 7};
        ASSERT_TRUE(recorder.record(kovsim::Recorder::kReports, origin,
                                    {kovsim::Recorder::Field::number(602),
                                     kovsim::Recorder::Field::string(first)},
                                    error))
            << error;
        ASSERT_TRUE(recorder.record(kovsim::Recorder::kReports, origin,
                                    {kovsim::Recorder::Field::number(8),
                                     kovsim::Recorder::Field::string(stat)},
                                    error))
            << error;
        ASSERT_TRUE(recorder.record(kovsim::Recorder::kReports, origin,
                                    {kovsim::Recorder::Field::number(602),
                                     kovsim::Recorder::Field::string(second)},
                                    error))
            << error;
        // Read while the recorder still holds the file open, as while kov-sim runs.
        std::vector<InputRecord> records;
        ASSERT_TRUE(DatabaseInput::read(path, records, error)) << error;
        ASSERT_EQ(2u, records.size());
        EXPECT_EQ(1, records[0].position);
        EXPECT_EQ(first, records[0].text);
        EXPECT_EQ(3, records[1].position);
        EXPECT_EQ(second, records[1].text);
        for (const InputRecord& record : records) {
            // kov-sim's time: ISO 8601 in UTC with milliseconds.
            EXPECT_EQ(24u, record.recorded.size()) << record.recorded;
            // Index 10 follows the ten characters of the date, as in "2024-05-01T".
            EXPECT_EQ('T', record.recorded[10]) << record.recorded;
            EXPECT_EQ('Z', record.recorded.back()) << record.recorded;
        }
        // The source is the full path with its temporary directory, so the text is cut after the
        // last slash before it is compared.
        EXPECT_EQ("kov-sim.db row 3", records[1].where().substr(records[1].where().rfind('/') + 1));
    }
}

// Rows go in as 9, 4, 5, 7, 8 and must come out by id, whatever the order of insertion.
TEST_F(DatabaseInputTest, OnlyCycleReportsInRowOrder) {
    execute("create table reports (id integer primary key, time text, connection integer, "
            "client integer, kind integer, text text);"
            "insert into reports values (9, '2024-05-01T12:00:09.000Z', 1, 1, 602, 'c');"
            "insert into reports values (4, '2024-05-01T12:00:04.000Z', 1, 1, 602, 'a');"
            "insert into reports values (5, '2024-05-01T12:00:05.000Z', 1, 1, 8, 'stat');"
            "insert into reports values (7, '2024-05-01T12:00:07.000Z', 1, 1, 603, 'other');"
            "insert into reports values (8, '2024-05-01T12:00:08.000Z', 1, 1, 602, '');");
    // Rows 5 and 7 are of other kinds and drop out. Row 8 has an empty text but is still a record:
    // judging the text is not the reader's task.
    EXPECT_EQ((std::vector<std::string>{"4|2024-05-01T12:00:04.000Z|a",
                                        "8|2024-05-01T12:00:08.000Z|",
                                        "9|2024-05-01T12:00:09.000Z|c"}),
              read());
}

// Without an id column the position falls back to SQLite's own row number, 1 and 2 here, and
// without a time column the recorded time is empty.
TEST_F(DatabaseInputTest, TablesWithoutTimeOrId) {
    execute("create table reports (kind integer, text text);"
            "insert into reports values (602, 'x');"
            "insert into reports values (602, 'y');");
    EXPECT_EQ((std::vector<std::string>{"1||x", "2||y"}), read());
}

// A table with the needed columns but no rows is a good database. The read succeeds, as read()
// checks, and gives nothing.
TEST_F(DatabaseInputTest, NoCycleReport) {
    execute("create table reports (id integer primary key, time text, kind integer, text text);");
    EXPECT_TRUE(read().empty());
}

// The steps build on one another: the file is first missing, then filled with other bytes, then
// replaced by databases that lack something.
TEST_F(DatabaseInputTest, FilesThatAreNoRecordsDatabase) {
    EXPECT_EQ(std::strerror(ENOENT), refusal());
    struct stat info;
    // SQLite creates a missing file when it opens one with its default flags, so a reader must not
    // leave an empty database behind.
    EXPECT_NE(0, stat(path.c_str(), &info)) << "a missing file was created";

    // The stream is a temporary that is closed at the end of the statement, so all bytes are in
    // the file before the next read.
    std::ofstream(path) << "not a database, but long enough to be read as one........."
                        << std::string(1000, 'x');
    EXPECT_EQ("file is not a database", refusal());

    // The file of plain text has to go first, or SQLite would refuse to create a table in it.
    unlink(path.c_str());
    execute("create table calls (id integer primary key, name text);");
    EXPECT_EQ("no reports table (not a kov-sim records database)", refusal());

    unlink(path.c_str());
    // Only the text column is missing here; the one message covers either column.
    execute("create table reports (id integer primary key, kind integer);");
    EXPECT_EQ("the reports table has no kind or no text column", refusal());

    // From here on path names the directory, so this step comes after those that need it to name a
    // file.
    path = dir;
    EXPECT_EQ("a directory", refusal());
}

}  // namespace
