// Helpers of the database tests: a temporary folder for real SQLite files,
// raw file access, and a database handle that exposes its connection so a
// test can watch what runs on it.
#ifndef QEL_TESTS_DBTESTSUPPORT_H_
#define QEL_TESTS_DBTESTSUPPORT_H_

#include <pthread.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "database/TDatabase.h"

namespace qeltest {

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The two tables of a task database, as a test seeds them.
const char kTaskSchema[] =
    "create table tasks (id integer primary key autoincrement, task text);"
    "create table version (paramkey VARCHAR(32) UNIQUE ON CONFLICT REPLACE, paramval "
    "VARCHAR(128));";

inline bool fileExists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// "<thread>:<process>" as the database's log lines write it.
inline std::string threadTag() {
    std::ostringstream out;
    out << static_cast<unsigned long>(pthread_self()) << ':' << static_cast<long>(getpid());
    return out.str();
}

// Overwrites the middle page of the database file at `path` (4096-byte
// pages) with bytes that are no valid page, as a damaged disk leaves it.
// The file must span several pages.
inline void damageMiddlePage(const std::string& path) {
    std::string bytes = readFile(path);
    const size_t page = 4096;
    ASSERT_GE(bytes.size(), 8 * page) << path;
    const size_t middle = bytes.size() / page / 2;
    bytes.replace(middle * page, page, page, '\xFF');
    writeFile(path, bytes);
}

// A connection of the test's own, beside the one under test.
class RawConnection {
public:
    explicit RawConnection(const std::string& path) : db(nullptr) {
        EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), &db,
                                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr));
    }
    ~RawConnection() { EXPECT_EQ(SQLITE_OK, sqlite3_close(db)); }

    void exec(const std::string& sql) {
        char* error = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error))
            << sql << ": " << (error != nullptr ? error : "");
        sqlite3_free(error);
    }
    sqlite3* handle() const { return db; }

private:
    sqlite3* db;

    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
};

// One insert of `count` task records of about 250 bytes each: enough rows
// for a tasks table of many pages, in one transaction of its own.
inline std::string manyTaskRows(int count) {
    std::string sql = "insert into tasks (task) values ";
    for (int i = 0; i < count; ++i) {
        sql += std::string(i ? "," : "") + "('{\"taskType\":\"update\",\"id\":" +
               std::to_string(i) + ",\"padding\":\"" + std::string(200, 'p') + "\"}')";
    }
    return sql + ";";
}

// Every row of `query` on the file at `path`, its columns joined by "|".
inline std::vector<std::string> rows(const std::string& path, const std::string& query) {
    RawConnection raw(path);
    std::vector<std::string> result;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(raw.handle(), query.c_str(), -1, &stmt, nullptr))
        << query;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            const unsigned char* text = sqlite3_column_text(stmt, i);
            row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "");
        }
        result.push_back(row);
    }
    sqlite3_finalize(stmt);
    return result;
}

// Reaches the connection of the handle under test.
class ProbeDatabase : public qel::TDatabase {
public:
    sqlite3* handle() const { return db; }
};

// Records the text of every statement run on a connection.
class StatementRecorder {
public:
    explicit StatementRecorder(sqlite3* db) : db(db) {
        EXPECT_EQ(SQLITE_OK, sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &StatementRecorder::onTrace,
                                              this));
    }
    ~StatementRecorder() { sqlite3_trace_v2(db, 0, nullptr, nullptr); }

    std::vector<std::string> statements;

private:
    static int onTrace(unsigned, void* context, void*, void* sql) {
        static_cast<StatementRecorder*>(context)->statements.push_back(
            static_cast<const char*>(sql));
        return 0;
    }

    sqlite3* db;

    StatementRecorder(const StatementRecorder&) = delete;
    StatementRecorder& operator=(const StatementRecorder&) = delete;
};

}  // namespace qeltest

#endif  // QEL_TESTS_DBTESTSUPPORT_H_
