/*
 * Runs a test's SQL on its file over a connection that lives only for the one call.
 */
#include "SqliteFileTest.h"

#include <sqlite3.h>

namespace qeltest {

SqliteFileTest::SqliteFileTest(const std::string& name)
    : dir(temp.folder()), path(temp.path(name)) {}

void SqliteFileTest::execute(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    // Not an ASSERT, so a failing statement still reaches the free and the close.
    EXPECT_EQ(SQLITE_OK, rc) << (message != nullptr ? message : "");
    sqlite3_free(message);
    ASSERT_EQ(SQLITE_OK, sqlite3_close(db));
}

}  // namespace qeltest
