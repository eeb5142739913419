/*
 * Checks a transaction guard against a real SQLite file by comparing the SQL that reaches the
 * connection, the log lines and the rows left behind. Constructing the guard sends BEGIN, commit
 * and rollBack end the transaction, and the destructor rolls back what is still open. Most tests
 * therefore put the guard in an inner block and check the outcome after it closes. The fixture's
 * recorder, log capture and database are shared by the helpers and the test bodies.
 */
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "LogCapture.h"
#include "database/TDbTransactionGuard.h"
#include "dlog.h"

namespace {

using qel::TDbTransactionGuard;
using qeltest::LogCapture;
using qeltest::ProbeDatabase;
using qeltest::StatementRecorder;
using qeltest::TempDir;

// Compared as a whole string, so the spelling has to match the guard's message exactly.
const char kImplicitRollback[] = "Rollback transaction since it has not been commited directly...";

// An open database with one row "before" in t, whose statements are recorded
// from then on.
class TransactionGuardTest : public ::testing::Test {
protected:
    // The recorder needs the handle of an open database, and the log is cleared last so that tests
    // compare only lines they caused themselves.
    void SetUp() override {
        db.setFileName(dir.path("guard.db"));
        ASSERT_TRUE(db.openDb());
        ASSERT_TRUE(db.executeQuery("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL);"));
        ASSERT_TRUE(db.executeQuery("INSERT INTO t (v) VALUES ('before');"));
        recorder.reset(new StatementRecorder(db.handle()));
        log.clear();
    }

    // Reads on the guard's own connection, which also sees uncommitted rows, so a rollback shows
    // only once the guard is gone.
    std::vector<std::string> values() {
        std::vector<std::string> result;
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db.handle(), "SELECT v FROM t ORDER BY id;", -1,
                                                &stmt, nullptr));
        // The loop also stops on an error, which sqlite3_finalize then returns. The NOT NULL on v
        // keeps a null pointer out of the string.
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            result.push_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        }
        EXPECT_EQ(SQLITE_OK, sqlite3_finalize(stmt));
        return result;
    }

    // SQLite turns autocommit off at BEGIN and on again once the transaction ends, so 0 means one
    // is open.
    bool inTransaction() { return sqlite3_get_autocommit(db.handle()) == 0; }

    // Members are destroyed in reverse order: the recorder before the database whose handle it was
    // given, and the database before the directory holding its file.
    TempDir dir;
    LogCapture log;
    ProbeDatabase db;
    std::unique_ptr<StatementRecorder> recorder;
};

TEST_F(TransactionGuardTest, GuardDroppedWithoutCommitRollsBack) {
    {
        TDbTransactionGuard guard(db);
        EXPECT_TRUE(guard.isStarted());
        EXPECT_TRUE(db.executeQuery("INSERT INTO t (v) VALUES ('inside');"));
    }
    // The extra parentheses keep the commas of the braced list from splitting the macro's
    // arguments.
    EXPECT_EQ((std::vector<std::string>{"BEGIN TRANSACTION;", "INSERT INTO t (v) VALUES ('inside');",
                                        "ROLLBACK;"}),
              recorder->statements);
    EXPECT_EQ(std::vector<std::string>{kImplicitRollback}, log.messages(DLOG_WARN));
    EXPECT_EQ(std::vector<std::string>{"before"}, values());
    EXPECT_FALSE(inTransaction());
}

TEST_F(TransactionGuardTest, CommittedGuardKeepsTheWrites) {
    {
        TDbTransactionGuard guard(db);
        EXPECT_TRUE(db.executeQuery("INSERT INTO t (v) VALUES ('inside');"));
        EXPECT_TRUE(guard.commit());
    }
    EXPECT_EQ((std::vector<std::string>{"BEGIN TRANSACTION;", "INSERT INTO t (v) VALUES ('inside');",
                                        "COMMIT;"}),
              recorder->statements);
    EXPECT_EQ((std::vector<std::string>{"BEGIN TRANSACTION", "Commit transaction"}),
              log.messages());
    EXPECT_EQ((std::vector<std::string>{"before", "inside"}), values());
}

// The guard is still alive at the checks, so they cover rollBack alone: it returns false and sends
// no ROLLBACK.
TEST_F(TransactionGuardTest, RollBackAfterCommitIsRefused) {
    TDbTransactionGuard guard(db);
    ASSERT_TRUE(guard.commit());
    log.clear();
    EXPECT_FALSE(guard.rollBack());
    EXPECT_EQ(std::vector<std::string>{"Transaction already committed."}, log.messages());
    EXPECT_EQ((std::vector<std::string>{"BEGIN TRANSACTION;", "COMMIT;"}), recorder->statements);
}

TEST_F(TransactionGuardTest, ExplicitRollBackIsNotRepeated) {
    {
        TDbTransactionGuard guard(db);
        EXPECT_TRUE(db.executeQuery("INSERT INTO t (v) VALUES ('inside');"));
        EXPECT_TRUE(guard.rollBack());
    }
    EXPECT_EQ(1, std::count(recorder->statements.begin(), recorder->statements.end(),
                            std::string("ROLLBACK;")));
    EXPECT_EQ((std::vector<std::string>{"BEGIN TRANSACTION", "Rollback transaction..."}),
              log.messages());
    EXPECT_EQ(std::vector<std::string>{"before"}, values());
}

// The write that fails is undone by SQLite alone; the guard must also undo
// the one before it.
TEST_F(TransactionGuardTest, FailedWriteLeavesEarlierRowsUntouched) {
    {
        TDbTransactionGuard guard(db);
        ASSERT_TRUE(guard.isStarted());
        EXPECT_TRUE(db.executeQuery("INSERT INTO t (v) VALUES ('first');"));
        // NULL breaks the NOT NULL constraint; SQLite undoes that statement only and keeps the
        // transaction open, with 'first' still pending.
        EXPECT_FALSE(db.executeQuery("INSERT INTO t (v) VALUES (NULL);"));
        EXPECT_TRUE(inTransaction());
    }
    EXPECT_EQ(std::vector<std::string>{"before"}, values());
    EXPECT_FALSE(inTransaction());
}

// A commit that fails leaves the transaction open; the guard then rolls it
// back instead of leaving it to whoever uses the connection next.
TEST_F(TransactionGuardTest, FailedCommitIsRolledBackOnDestruction) {
    ASSERT_TRUE(db.executeQuery("PRAGMA foreign_keys = ON;"));
    ASSERT_TRUE(db.executeQuery(
        "CREATE TABLE child (parent INTEGER REFERENCES t (id) DEFERRABLE INITIALLY DEFERRED);"));
    {
        TDbTransactionGuard guard(db);
        // t holds only id 1, so parent 42 is missing, but the deferred check lets the insert pass
        // and fails the COMMIT instead.
        EXPECT_TRUE(db.executeQuery("INSERT INTO child VALUES (42);"));
        EXPECT_FALSE(guard.commit());
        EXPECT_EQ(SQLITE_CONSTRAINT_FOREIGNKEY, db.getLastResult());
        EXPECT_TRUE(inTransaction());
        log.clear();
    }
    EXPECT_EQ(std::vector<std::string>{kImplicitRollback}, log.messages());
    EXPECT_FALSE(inTransaction());
    // Succeeds and stays without a guard, since no transaction is left open to hold it.
    EXPECT_TRUE(db.executeQuery("INSERT INTO t (v) VALUES ('after');"));
    EXPECT_EQ((std::vector<std::string>{"before", "after"}), values());
}

TEST_F(TransactionGuardTest, GuardOnClosedDatabaseDoesNothing) {
    ProbeDatabase closed;
    {
        TDbTransactionGuard guard(closed);
        EXPECT_FALSE(guard.isStarted());
        EXPECT_FALSE(guard.commit());
    }
    // The exact list also shows that the refused commit and the destructor log nothing when no
    // transaction was started.
    EXPECT_EQ((std::vector<std::string>{"BEGIN TRANSACTION", "Can't begin transaction!"}),
              log.messages());
}

}  // namespace
