/*
 * Checks the SQLite handle through its return values, its last result code, the exact lines it
 * logs and what it leaves on disk. The fixture gives each test a fresh folder, a file name in it,
 * a log capture and an unopened handle, and tests clear the log after set-up where the expected
 * lines should begin at the step under test. Row counts are read over a separate raw connection,
 * so they do not rely on the handle being tested. The closing tests hold a statement open, or
 * release it midway, to drive the retries of a busy close.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <random>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "LogCapture.h"
#include "SmallStack.h"
#include "database/TBlobItem.h"
#include "database/TDatabase.h"
#include "database/TSqliteStmtPtr.h"
#include "dlog.h"

namespace {

using qel::TBlobItem;
using qel::TBlobItemList;
using qel::TDatabase;
using qel::TSqliteStmtPtr;
using qeltest::fileExists;
using qeltest::LogCapture;
using qeltest::ProbeDatabase;
using qeltest::RawConnection;
using qeltest::readFile;
using qeltest::TempDir;
using qeltest::threadTag;
using qeltest::writeFile;

// The text of what() is left to the standard library, so it is asked for here rather than written
// out.
const std::string kException = std::string("EXCEPTION: ") + std::exception().what();
// The query the handle prepares while opening; the tests expect it word for word in the log when a
// file is not a database.
const char kValidityCheck[] = "SELECT count(ROWID) FROM sqlite_master;";

// A list of one item; `name` carries its "@" just as the statement spells the parameter.
TBlobItemList itemsOf(const std::string& name, const std::string& text) {
    return TBlobItemList(
        1, boost::make_shared<TBlobItem>(name, boost::make_shared<std::string>(text)));
}

std::string openedLine(const std::string& file, int result, const char* mode) {
    return "Opened " + file + " with result " + std::to_string(result) + "=" +
           (result == 0 ? "OK" : "ERROR") + " [thread:" + threadTag() + "] [" + mode + "]";
}

std::string closedLine(const std::string& file, bool readOnly) {
    return "Closed " + file + " [ " + (readOnly ? "1" : "0") + " ][" + threadTag() + "]";
}

// A database of `rows` rows, large enough to span several pages.
void makeDatabase(const std::string& file, int rows) {
    RawConnection raw(file);
    raw.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL);");
    for (int i = 0; i < rows; ++i) {
        // Each row holds 200 equal letters, starting again at 'a' after 26 rows; 100 rows make
        // 20000 bytes of text, more than four pages of 4096 bytes.
        raw.exec("INSERT INTO t (v) VALUES ('" + std::string(200, 'a' + i % 26) + "');");
    }
}

// Needs a table t in the file and counts over a connection of its own, so it sees only what was
// really committed.
int rowCount(const std::string& file) {
    RawConnection raw(file);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(raw.handle(), "SELECT count(*) FROM t;", -1, &stmt,
                                            nullptr));
    EXPECT_EQ(SQLITE_ROW, sqlite3_step(stmt));
    const int n = sqlite3_column_int(stmt, 0);
    EXPECT_EQ(SQLITE_OK, sqlite3_finalize(stmt));
    return n;
}

class DatabaseTest : public ::testing::Test {
protected:
    // `file` is built from `dir`, so `dir` must stay declared before it. Members go away in
    // reverse order: the handle first, then the log capture, and the folder last.
    DatabaseTest() : file(dir.path("test.db")) {}

    // Opens `file` for writing with a table t and forgets the log so far.
    void openWithTable() {
        db.setFileName(file);
        ASSERT_TRUE(db.openDb());
        ASSERT_TRUE(db.executeQuery("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL);"));
        // Lets a test compare the whole log without the lines of this set-up.
        log.clear();
    }

    TempDir dir;
    const std::string file;
    LogCapture log;
    ProbeDatabase db;
};

TEST_F(DatabaseTest, OpensForWriteAndForReadInTheirModes) {
    db.setFileName(file);
    ASSERT_TRUE(db.openDb());
    EXPECT_TRUE(db.executeQuery("CREATE TABLE t (v TEXT);"));
    EXPECT_TRUE(db.closeDb());
    EXPECT_FALSE(db.isOpened());

    // The same handle is opened again under the name it already has; only the mode differs.
    ASSERT_TRUE(db.openForRead());
    EXPECT_FALSE(db.executeQuery("INSERT INTO t VALUES ('x');"));
    EXPECT_EQ(SQLITE_READONLY, db.getLastResult());
    EXPECT_TRUE(db.closeDb());

    const std::vector<std::string> expected = {
        openedLine(file, 0, "write"),
        closedLine(file, false),
        openedLine(file, 0, "read"),
        "Unexpected result of sql statement execution. INSERT INTO t VALUES ('x'); "
        "attempt to write a readonly database 8 8",
        kException,
        closedLine(file, true),
    };
    // The whole list is compared, so a missing, extra or reordered line fails too.
    EXPECT_EQ(expected, log.messages());
    EXPECT_EQ(0, rowCount(file));
}

// A file that is not a database is replaced by an empty one for writing and
// left alone for reading.
TEST_F(DatabaseTest, NonDatabaseFileIsRecreatedForWriteOnly) {
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 generator(20240611);
    std::string randomBytes(8192, '\0');
    for (char& c : randomBytes) {
        c = static_cast<char>(generator() & 0xFF);
    }
    struct Case {
        const char* name;
        std::string bytes;
        bool readOnly;
    };
    const Case cases[] = {
        {"text-read", "tasks: none\n", true},
        {"text-write", "tasks: none\n", false},
        {"random-read", randomBytes, true},
        {"random-write", randomBytes, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path(c.name);
        writeFile(path, c.bytes);
        log.clear();
        {
            // The handle lives in an inner block so that it is gone before rowCount opens the
            // file.
            ProbeDatabase handle;
            handle.setFileName(path);
            handle.setReadOnly(c.readOnly);
            const char* mode = c.readOnly ? "read" : "write";
            // These lines are common to both modes. SQLite opens a file without reading its
            // content, so the first line reports success and the damage shows only when the
            // validity query is prepared.
            std::vector<std::string> expected = {
                openedLine(path, 0, mode),
                std::string("Failed to prepare an SQL statement for query ") + kValidityCheck +
                    " file is not a database 26 26",
                kException,
                "DB structure is invalid (" + path + ") Code is SQLITE_NOTADB=26",
                closedLine(path, c.readOnly),
            };
            if (c.readOnly) {
                EXPECT_FALSE(handle.openDb());
                EXPECT_EQ(SQLITE_NOTADB, handle.getLastResult());
                // Reading must leave even a useless file byte for byte as it was.
                EXPECT_EQ(c.bytes, readFile(path));
            } else {
                EXPECT_TRUE(handle.openDb());
                EXPECT_EQ(SQLITE_OK, handle.getLastResult());
                // For writing, the file is deleted and opened a second time, and the last result
                // is that of the new file. No second close line is expected, as the handle is
                // still open when the log is compared.
                expected.push_back("unlink the file " + path);
                expected.push_back(openedLine(path, 0, "write"));
                // The table is needed by rowCount below, and making it shows that the new file can
                // be written.
                EXPECT_TRUE(handle.executeQuery("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"));
            }
            EXPECT_EQ(expected, log.messages());
        }
        if (!c.readOnly) {
            EXPECT_EQ(0, rowCount(path));
        }
    }
}

// SQLite itself keeps a journal whose header is zeroed (as journal_mode
// PERSIST leaves it) and an index without its WAL through the failing
// first open; both must go with the file they belonged to.
TEST_F(DatabaseTest, RecreationRemovesLeftoversOfTheDeletedFile) {
    const char* const suffixes[] = {"-journal", "-shm"};
    for (const char* suffix : suffixes) {
        SCOPED_TRACE(suffix);
        const std::string path = dir.path(std::string("leftover") + suffix);
        // SQLite names these companion files by adding the suffix to the database's name, so a
        // leftover would be taken as belonging to the new file.
        const std::string leftover = path + suffix;
        writeFile(path, "not a database");
        writeFile(leftover, std::string(4096, '\0'));
        ProbeDatabase handle;
        handle.setFileName(path);
        ASSERT_TRUE(handle.openDb());
        // Checked before the first write, since SQLite may make a journal of its own while
        // writing.
        EXPECT_FALSE(fileExists(leftover));
        EXPECT_TRUE(handle.executeQuery("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"));
        EXPECT_TRUE(handle.executeQuery("INSERT INTO t (v) VALUES ('new');"));
        EXPECT_TRUE(handle.closeDb());
        // Counted after the close, over a new connection: the one new row must have survived
        // without the leftover disturbing it.
        EXPECT_EQ(1, rowCount(path));
    }
}

// Files that cannot be used are reported through the result and lastResult
// and are never deleted, whatever the mode.
TEST_F(DatabaseTest, UnusableFilesFailWithoutBeingTouched) {
    const std::string truncated = dir.path("truncated.db");
    makeDatabase(truncated, 100);
    const std::string whole = readFile(truncated);
    ASSERT_GT(whole.size(), 3 * 4096u);
    // Keeps 4196 bytes: with pages of 4096 bytes, the first page whole and 100 bytes of the
    // second. The header still names a database, so the result is SQLITE_CORRUPT and not
    // SQLITE_NOTADB, and the file must not be replaced.
    writeFile(truncated, whole.substr(0, 4096 + 100));

    const std::string locked = dir.path("locked.db");
    makeDatabase(locked, 3);
    RawConnection holder(locked);
    // An exclusive lock keeps out readers as well as writers, so both modes get SQLITE_BUSY.
    holder.exec("BEGIN EXCLUSIVE;");

    struct Case {
        // Only a reference; the two path strings above outlive the table.
        const std::string& path;
        bool readOnly;
        int lastResult;
    };
    const Case cases[] = {
        {truncated, true, SQLITE_CORRUPT},
        {truncated, false, SQLITE_CORRUPT},
        {locked, true, SQLITE_BUSY},
        {locked, false, SQLITE_BUSY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.readOnly ? " read" : " write"));
        // Taken anew for each case, so a change is charged to the open that made it.
        const std::string before = readFile(c.path);
        log.clear();
        ProbeDatabase handle;
        handle.setFileName(c.path);
        handle.setReadOnly(c.readOnly);
        EXPECT_FALSE(handle.openDb());
        EXPECT_FALSE(handle.isOpened());
        EXPECT_EQ(c.lastResult, handle.getLastResult());
        EXPECT_TRUE(log.has(DLOG_DEBUG,
                            "Error (" + c.path + ") " + std::to_string(c.lastResult)));
        EXPECT_EQ(0, log.count("unlink the file " + c.path));
        EXPECT_EQ(before, readFile(c.path));
    }
    // Ends the lock so that rowCount can read the file; the three rows show that the failed opens
    // cost nothing.
    holder.exec("COMMIT;");
    EXPECT_EQ(3, rowCount(locked));
}

TEST_F(DatabaseTest, FileThatCannotBeCreatedFails) {
    // The folder "missing" does not exist, so the name cannot be resolved and no file can be made
    // there.
    const std::string path = dir.path("missing/test.db");
    db.setFileName(path);
    EXPECT_FALSE(db.openDb());
    EXPECT_FALSE(db.isOpened());
    EXPECT_EQ(SQLITE_CANTOPEN, db.getLastResult());
    // The reason comes first and the general failure second; no "Opened" line appears, because the
    // open stops at the name.
    const std::vector<std::string> expected = {
        "Cannot resolve " + path + ": No such file or directory",
        "Unable to open database at " + path + " for write",
    };
    EXPECT_EQ(expected, log.messages());
}

// SQLite follows links itself, recursively with a large buffer per link, and
// would overflow the worker's stack on a long chain or a loop; the handle
// hands it a name without links.  Run on a stack of the worker's size.
TEST_F(DatabaseTest, SymbolicLinksAreResolvedOnTheWorkerStack) {
    makeDatabase(file, 3);
    // A chain of `length` links ending at `target`; returns its first link.
    auto chain = [this](const std::string& name, int length, const std::string& target) {
        // Built from the end: for length 35, link 35 points to the target, link 34 to link 35, and
        // so on down to link 1, which is returned.
        std::string next = target;
        for (int i = length; i > 0; --i) {
            const std::string link = dir.path(name + std::to_string(i));
            EXPECT_EQ(0, symlink(next.c_str(), link.c_str())) << link;
            next = link;
        }
        return next;
    };
    // Linux follows at most 40 links in one lookup, so 35 lies below the limit and 45 above it.
    const std::string longChain = chain("long", 35, file);
    // Relative links, to a file that does not exist yet.
    const std::string toNewFile = chain("new", 35, "created.db");
    const std::string tooLong = chain("over", 45, file);
    const std::string loop = dir.path("loop1");
    // The two links point at each other, so following them never ends at a file.
    ASSERT_EQ(0, symlink(dir.path("loop2").c_str(), loop.c_str()));
    ASSERT_EQ(0, symlink(loop.c_str(), dir.path("loop2").c_str()));

    struct Case {
        const char* name;
        std::string path;
        bool readOnly;
        bool opens;
    };
    const Case cases[] = {
        {"35 links, read", longChain, true, true},
        {"35 links, write", longChain, false, true},
        {"35 links to a new file", toNewFile, false, true},
        {"45 links, write", tooLong, false, false},
        {"loop, read", loop, true, false},
        {"loop, write", loop, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        bool opened = false;
        int lastResult = 0;
        bool inserted = false;
        // The handle is made, used and destroyed on the small stack, so its close is covered too.
        // The results come out through captured variables, which can be read afterwards because
        // the thread has been joined.
        ASSERT_TRUE(qeltest::runOnSmallStack([&] {
            ProbeDatabase handle;
            handle.setFileName(c.path);
            handle.setReadOnly(c.readOnly);
            opened = handle.openDb();
            lastResult = handle.getLastResult();
            // Stops at the first failure. The table exists already in `file` but not in the new
            // file, hence IF NOT EXISTS.
            inserted = opened && !c.readOnly &&
                       handle.executeQuery("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, "
                                           "v TEXT NOT NULL);") &&
                       handle.executeQuery("INSERT INTO t (v) VALUES ('linked');");
        }));
        EXPECT_EQ(c.opens, opened);
        if (!c.opens) {
            EXPECT_EQ(SQLITE_CANTOPEN, lastResult);
            // The message names the path as the test gave it, not the link at which the lookup
            // stopped.
            EXPECT_EQ((std::vector<std::string>{
                          "Cannot resolve " + c.path + ": Too many levels of symbolic links",
                          std::string("Unable to open database at ") + c.path + " for " +
                              (c.readOnly ? "read" : "write")}),
                      log.messages());
        }
        // Read-only cases never try the insert, so only a writable open may report one.
        EXPECT_EQ(c.opens && !c.readOnly, inserted);
    }
    // The writes went into the files at the ends of the chains.
    EXPECT_EQ(4, rowCount(file));
    EXPECT_EQ(1, rowCount(dir.path("created.db")));
}

// A FIFO would block the open until a writer comes; nothing but a regular
// file is handed to SQLite.
TEST_F(DatabaseTest, OnlyRegularFilesAreOpened) {
    const std::string fifo = dir.path("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // Keeps a faulty open from blocking: the FIFO has a writer and bytes.
    const int keeper = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_LE(0, keeper);
    ASSERT_EQ(14, write(keeper, "not a database", 14));
    const std::string folder = dir.path("folder");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    const std::string linkToFifo = dir.path("fifo-link");
    // A link to a FIFO must be judged by what it leads to, while the log names the link itself.
    ASSERT_EQ(0, symlink(fifo.c_str(), linkToFifo.c_str()));

    struct Case {
        std::string path;
        bool readOnly;
    };
    const Case cases[] = {
        {fifo, true}, {fifo, false}, {linkToFifo, true}, {folder, true}, {folder, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.readOnly ? " read" : " write"));
        log.clear();
        ProbeDatabase handle;
        handle.setFileName(c.path);
        handle.setReadOnly(c.readOnly);
        EXPECT_FALSE(handle.openDb());
        // The same code as for a file that cannot be opened at all; only the first log line tells
        // the reason.
        EXPECT_EQ(SQLITE_CANTOPEN, handle.getLastResult());
        EXPECT_EQ((std::vector<std::string>{"Not a regular file: " + c.path,
                                            std::string("Unable to open database at ") + c.path +
                                                " for " + (c.readOnly ? "read" : "write")}),
                  log.messages());
    }
    char left[32];
    // All 14 bytes are still there, so none of the opens read from the FIFO. The descriptor does
    // not block, so an emptied FIFO would fail the check instead of hanging the test.
    EXPECT_EQ(14, read(keeper, left, sizeof left));
    EXPECT_EQ(0, close(keeper));
}

TEST_F(DatabaseTest, ReadingMissingFileFailsWithoutCreatingIt) {
    db.setFileName(file);
    EXPECT_FALSE(db.openForRead());
    EXPECT_EQ(SQLITE_CANTOPEN, db.getLastResult());
    // openForRead switches the handle to read-only even when the open then fails.
    EXPECT_TRUE(db.isReadOnly());
    EXPECT_FALSE(fileExists(file));
    // Only warnings are compared here; lines at other levels are left open.
    EXPECT_EQ(std::vector<std::string>{"No file " + file + " to read from."},
              log.messages(DLOG_WARN));
}

TEST_F(DatabaseTest, SecondOpenIsRefusedAndKeepsTheConnection) {
    db.setFileName(file);
    ASSERT_TRUE(db.openDb());
    // A broken statement leaves an error code behind, so that the SQLITE_OK expected below must
    // have been set by the refused open.
    ASSERT_FALSE(db.executeQuery("SELEKT;"));
    ASSERT_NE(SQLITE_OK, db.getLastResult());
    log.clear();

    EXPECT_FALSE(db.openDb());
    EXPECT_EQ(SQLITE_OK, db.getLastResult());
    EXPECT_EQ(std::vector<std::string>{"Already opened " + file + " [" + threadTag() + "]"},
              log.messages(DLOG_ERROR));
    // Together with the check above, this rules out further lines at other levels.
    EXPECT_EQ(1u, log.messages().size());
    EXPECT_TRUE(db.isOpened());
    // The first connection must still work after the refusal.
    EXPECT_TRUE(db.executeQuery("CREATE TABLE t (v TEXT);"));
}

TEST_F(DatabaseTest, ClosedHandleRunsNothing) {
    EXPECT_FALSE(db.executeQuery("CREATE TABLE t (v TEXT);"));
    EXPECT_FALSE(db.executeQuery("INSERT INTO t VALUES (@v);", itemsOf("@v", "x")));
    // An empty file name is refused without a log line, just like the two queries before it.
    db.setFileName("");
    EXPECT_FALSE(db.openDb());
    EXPECT_TRUE(log.messages().empty());

    // Unlike executeQuery, this call warns when the handle is closed.
    EXPECT_FALSE(db.executeQueryWithResult("SELECT 1;"));
    EXPECT_EQ(std::vector<std::string>{"data base is not opened"}, log.messages(DLOG_WARN));
    EXPECT_EQ(1u, log.messages().size());
}

// Each failing step logs its detail line and then the exception's line, and
// leaves SQLite's (extended) code in lastResult.
TEST_F(DatabaseTest, FailedStatementsLogTheirDetailThenTheException) {
    openWithTable();
    const TBlobItemList none;
    struct Case {
        bool withResult;
        const char* query;
        TBlobItemList items;
        std::string detail;
        int lastResult;
    };
    // "@w" does not occur in the statements, so binding it fails with SQLITE_RANGE, 25. The code
    // 1299 is the extended form of SQLITE_CONSTRAINT, 19 + 5 * 256. RETURNING turns the insert
    // into a statement that would give a row, so its failure is met while fetching the result.
    const Case cases[] = {
        {false, "SELEKT 1;", none,
         "Failed to prepare an SQL statement for query SELEKT 1; "
         "near \"SELEKT\": syntax error 1 1",
         SQLITE_ERROR},
        {true, "SELEKT 1;", none,
         "Failed to prepare an SQL statement. SELEKT 1; near \"SELEKT\": syntax error 1 1",
         SQLITE_ERROR},
        {false, "INSERT INTO t (v) VALUES (@v);", itemsOf("@w", "x"),
         "Failed to bind data into the BLOB field. INSERT INTO t (v) VALUES (@v); "
         "column index out of range 25 25",
         SQLITE_RANGE},
        {true, "SELECT v FROM t WHERE v = @v;", itemsOf("@w", "x"),
         "Failed to bind data into the BLOB field. (25) SELECT v FROM t WHERE v = @v; "
         "column index out of range 25 25",
         SQLITE_RANGE},
        {false, "INSERT INTO t (v) VALUES (NULL);", none,
         "Unexpected result of sql statement execution. INSERT INTO t (v) VALUES (NULL); "
         "NOT NULL constraint failed: t.v 1299 1299",
         SQLITE_CONSTRAINT_NOTNULL},
        {true, "INSERT INTO t (v) VALUES (NULL) RETURNING id;", none,
         "No SQL result. INSERT INTO t (v) VALUES (NULL) RETURNING id; "
         "NOT NULL constraint failed: t.v 1299 1299",
         SQLITE_CONSTRAINT_NOTNULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        log.clear();
        if (c.withResult) {
            EXPECT_FALSE(db.executeQueryWithResult(c.query, c.items));
        } else {
            EXPECT_FALSE(db.executeQuery(c.query, c.items));
        }
        EXPECT_EQ(c.lastResult, db.getLastResult());
        EXPECT_EQ((std::vector<std::string>{c.detail, kException}), log.messages());
        // With two lines in all, this means that both are warnings.
        EXPECT_EQ(2u, log.messages(DLOG_WARN).size());
    }
}

// Texts are bound, never spliced into the statement: quotes cannot end the
// literal, NUL bytes do not end the text.
TEST_F(DatabaseTest, BoundTextsRoundTripUnchanged) {
    openWithTable();
    // The length 13 counts "before", "after" and two NUL bytes; without it the string would end at
    // the first NUL.
    const std::string texts[] = {
        "plain",
        std::string("before\0after\0", 13),
        "x'); DROP TABLE t; --",
        "\"double\" and 'single' quotes",
        "\xFF\xFE not UTF-8",
    };
    for (const std::string& text : texts) {
        EXPECT_TRUE(db.executeQuery(
            "INSERT INTO t (v) VALUES (@v);",
            boost::make_shared<TBlobItem>("@v", boost::make_shared<std::string>(text))));
    }

    TSqliteStmtPtr stmt = db.executeQueryWithResult("SELECT v FROM t ORDER BY id;");
    ASSERT_TRUE(stmt);
    for (const std::string& text : texts) {
        // executeQueryWithResult has already stepped to the first row, so each pass reads the
        // current row and steps on afterwards. That step bypasses the handle, so its last result
        // stays at SQLITE_ROW.
        ASSERT_EQ(SQLITE_ROW, db.getLastResult());
        std::string read;
        EXPECT_TRUE(TDatabase::getBlob(stmt, 0, read));
        EXPECT_EQ(text, read);
        // The byte count shows that SQLite itself holds the full length, NUL bytes included.
        EXPECT_EQ(static_cast<int>(text.size()), sqlite3_column_bytes(stmt.get(), 0));
        sqlite3_step(stmt.get());
    }
    stmt.reset();

    // Text that would widen the condition if it were spliced in.
    stmt = db.executeQueryWithResult("SELECT count(*) FROM t WHERE v = @v;",
                                     itemsOf("@v", "' OR '1'='1"));
    ASSERT_TRUE(stmt);
    // As a plain value the text matches no row; spliced in, its OR part would be true for all
    // five.
    EXPECT_EQ(0, sqlite3_column_int(stmt.get(), 0));
    stmt.reset();
    EXPECT_TRUE(log.messages(DLOG_WARN).empty());
}

// The returned statement outlives the call and the caller's items.
TEST_F(DatabaseTest, ResultStatementKeepsItsOwnCopyOfBoundTexts) {
    openWithTable();
    // The item list is a temporary that is gone after this line, so the read below relies on the
    // statement's copy.
    TSqliteStmtPtr stmt = db.executeQueryWithResult("SELECT @v;", itemsOf("@v", "held text"));
    ASSERT_TRUE(stmt);
    ASSERT_EQ(SQLITE_ROW, db.getLastResult());
    std::string read;
    EXPECT_TRUE(TDatabase::getBlob(stmt, 0, read));
    EXPECT_EQ("held text", read);
}

TEST_F(DatabaseTest, StatementWithoutRowIsStillReturned) {
    openWithTable();
    TSqliteStmtPtr stmt = db.executeQueryWithResult("SELECT v FROM t;");
    ASSERT_TRUE(stmt);
    // An empty result is not an error: the holder is valid, and only the last result tells it from
    // one with a row.
    EXPECT_EQ(SQLITE_DONE, db.getLastResult());
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(DatabaseTest, GetBlobFailsWithoutBytes) {
    openWithTable();
    ASSERT_TRUE(db.executeQuery("CREATE TABLE n (a TEXT, b TEXT);"));
    ASSERT_TRUE(db.executeQuery("INSERT INTO n VALUES (NULL, '');"));
    TSqliteStmtPtr row = db.executeQueryWithResult("SELECT a, b FROM n;");
    ASSERT_TRUE(row);
    // The table t is empty, so this statement has already run to its end and has no current row.
    TSqliteStmtPtr pastEnd = db.executeQueryWithResult("SELECT v FROM t;");
    ASSERT_TRUE(pastEnd);
    struct Case {
        const char* name;
        // A reference, so the table shares the holders declared around it instead of adding owners
        // of the statements.
        const TSqliteStmtPtr& stmt;
        int column;
    };
    const TSqliteStmtPtr empty;
    const Case cases[] = {
        {"empty holder", empty, 0},       {"NULL value", row, 0},    {"empty text", row, 1},
        {"no such column", row, 2},       {"no such column", row, -1}, {"no current row", pastEnd, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A preset text shows that a failed read leaves the output alone instead of clearing it.
        std::string out = "unchanged";
        EXPECT_FALSE(TDatabase::getBlob(c.stmt, c.column, out));
        EXPECT_EQ("unchanged", out);
    }
}

TEST_F(DatabaseTest, ChangingFileNameOrClientIdClosesTheConnection) {
    struct Case {
        const char* name;
        void (*change)(TDatabase& handle, const std::string& file);
        bool staysOpen;
    };
    // Setting the value a handle already has must not cost the connection. A fresh handle has
    // client id 0, so 0 is the "same id" here and 602 stands for another.
    const Case cases[] = {
        {"same name", [](TDatabase& h, const std::string& f) { h.setFileName(f); }, true},
        {"other name", [](TDatabase& h, const std::string& f) { h.setFileName(f + "2"); }, false},
        {"same id", [](TDatabase& h, const std::string&) { h.setClientId(0); }, true},
        {"other id", [](TDatabase& h, const std::string&) { h.setClientId(602); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeDatabase handle;
        handle.setFileName(file);
        ASSERT_TRUE(handle.openDb());
        log.clear();
        c.change(handle, file);
        EXPECT_EQ(c.staysOpen, handle.isOpened());
        // Exactly one close line when the connection goes, none when it stays.
        EXPECT_EQ(c.staysOpen ? 0 : 1, log.count(closedLine(file, false)));
    }
}

// Copies share one statement; only the last one to go finalizes it.
TEST(SqliteStmtPtr, CopiesFinalizeTheStatementOnce) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr));
    sqlite3_stmt* raw = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "SELECT 1;", -1, &raw, nullptr));
    {
        TSqliteStmtPtr first(raw);
        {
            TSqliteStmtPtr copy(first);
            TSqliteStmtPtr assigned;
            assigned = copy;
            // Self-assignment, through a reference so that compilers do not
            // take it for a slip.
            TSqliteStmtPtr& same = assigned;
            // Must not drop the statement: a holder that released its own before taking the
            // other's would finalize it here.
            assigned = same;
            EXPECT_EQ(raw, assigned.get());
            first.reset();
            EXPECT_FALSE(first);
            // sqlite3_next_stmt with a null second argument gives the connection's first statement
            // not yet finalized, or null when there is none.
            EXPECT_EQ(raw, sqlite3_next_stmt(db, nullptr));
            copy.reset();
            EXPECT_EQ(raw, sqlite3_next_stmt(db, nullptr));
            // The last holder left must still have a statement that can run.
            EXPECT_EQ(SQLITE_ROW, sqlite3_step(assigned.get()));
        }
        // `assigned` went away with the inner block, and the statement with it, although the
        // emptied `first` is still in scope.
        EXPECT_EQ(nullptr, sqlite3_next_stmt(db, nullptr));
    }
    // sqlite3_close answers SQLITE_BUSY while a statement is left, so SQLITE_OK confirms that none
    // is.
    EXPECT_EQ(SQLITE_OK, sqlite3_close(db));
}

// Counts the calls of sqlite3_close on a connection; `onCall` runs inside
// the call numbered `when`.
struct CloseCounter {
    int calls = 0;
    // `calls` is already 1 at the first comparison, so 0 never matches and `release` may then stay
    // null.
    int when = 0;
    TSqliteStmtPtr* release = nullptr;

    // SQLite calls this at the start of a close, before it looks for open statements, so a
    // statement released here no longer blocks that same close.
    static int onTrace(unsigned, void* context, void*, void*) {
        CloseCounter* counter = static_cast<CloseCounter*>(context);
        if (++counter->calls == counter->when) {
            counter->release->reset();
        }
        return 0;
    }
};

// sqlite3_close is busy while a statement of the connection is held.
TEST_F(DatabaseTest, CloseThatStaysBusyGivesUpAfterBoundedRetries) {
    openWithTable();
    TSqliteStmtPtr held = db.executeQueryWithResult("SELECT 1;");
    ASSERT_TRUE(held);
    CloseCounter counter;
    // Set on the handle's own connection, so each close attempt made by the handle is counted.
    ASSERT_EQ(SQLITE_OK, sqlite3_trace_v2(db.handle(), SQLITE_TRACE_CLOSE, &CloseCounter::onTrace,
                                          &counter));
    EXPECT_TRUE(db.closeDb());
    // The first call, 10000 repetitions, then the hand-over to SQLite.
    EXPECT_EQ(1 + 10000 + 1, counter.calls);
    EXPECT_FALSE(db.isOpened());
    // Still the code of the SELECT above: closing does not change the last result.
    EXPECT_EQ(SQLITE_ROW, db.getLastResult());
    // No busy line is logged when the retries run out, only the usual close line.
    EXPECT_EQ(std::vector<std::string>{closedLine(file, false)}, log.messages());
    // The handed-over connection is still good for the held statement.
    EXPECT_EQ(SQLITE_DONE, sqlite3_step(held.get()));
    // Finalizing the last statement lets SQLite free the connection it took over, before the same
    // file is opened again.
    held.reset();

    ASSERT_TRUE(db.openDb());
    EXPECT_TRUE(db.executeQuery("INSERT INTO t (v) VALUES ('after');"));
}

TEST_F(DatabaseTest, CloseThatTurnsFreeLogsTheBusyState) {
    openWithTable();
    TSqliteStmtPtr held = db.executeQueryWithResult("SELECT 1;");
    ASSERT_TRUE(held);
    CloseCounter counter;
    // Calls 1 and 2 find the connection busy; the third releases `held` on entry and succeeds, so
    // no further call follows.
    counter.when = 3;
    counter.release = &held;
    ASSERT_EQ(SQLITE_OK, sqlite3_trace_v2(db.handle(), SQLITE_TRACE_CLOSE, &CloseCounter::onTrace,
                                          &counter));
    EXPECT_TRUE(db.closeDb());
    EXPECT_EQ(3, counter.calls);
    EXPECT_FALSE(db.isOpened());
    // The busy state is logged once although two calls met it, and ahead of the close line.
    const std::vector<std::string> expected = {
        "SQLITE_BUSY [" + threadTag() + "]",
        closedLine(file, false),
    };
    EXPECT_EQ(expected, log.messages());
    EXPECT_TRUE(log.has(DLOG_ERROR, expected[0]));
}

}  // namespace
