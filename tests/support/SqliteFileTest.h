// A test of code that reads an SQLite file: the file's name in a fresh
// temporary folder, removed with everything in it after the test, and SQL
// run on the file through a connection of the test's own.
#ifndef QEL_TESTS_SQLITEFILETEST_H_
#define QEL_TESTS_SQLITEFILETEST_H_

#include <string>

#include <gtest/gtest.h>

#include "TempDir.h"

namespace qeltest {

class SqliteFileTest : public ::testing::Test {
protected:
    // `name`: the file's name in the folder; nothing is made yet.
    explicit SqliteFileTest(const std::string& name);

    // Runs `sql` on the file at `path`, making it when it is not there; a
    // test failure when it cannot be opened or closed or `sql` fails.
    void execute(const std::string& sql);

    TempDir temp;
    const std::string dir;
    // The file under test; a test may point it elsewhere.
    std::string path;
};

}  // namespace qeltest

#endif  // QEL_TESTS_SQLITEFILETEST_H_
