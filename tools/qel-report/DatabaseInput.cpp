/*
 * Reads the cycle reports out of a SQLite file in three steps: open it read-only, look up which
 * columns the reports table has, then run a SELECT built to suit them. Rows collect in a local
 * vector and reach the caller's only when the last one has been read, so a failure leaves the
 * caller's records as they were.
 */
#include "DatabaseInput.h"

#include <memory>
#include <set>

#include <sqlite3.h>

#include "RegularFile.h"
#include "SqliteStatement.h"

namespace qelreport {

namespace {

struct DatabaseCloser {
    // sqlite3_close refuses a connection that still has unfinalized statements, so in read the
    // statement is declared after the connection and destroyed before it.
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
typedef std::unique_ptr<sqlite3, DatabaseCloser> Database;

// The column names of the reports table; empty when there is no such table.
bool reportColumns(sqlite3* db, std::set<std::string>& columns, std::string& error) {
    Statement statement;
    if (!prepareStatement(db, "PRAGMA table_info(reports)", statement, error)) {
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        const unsigned char* name = sqlite3_column_text(statement.get(), 1);
        if (name != nullptr) {
            columns.insert(reinterpret_cast<const char*>(name));
        }
    }
    if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

std::string columnText(sqlite3_stmt* statement, int column) {
    // The text is fetched before its length, since fetching may convert the value and the byte
    // count must be that of the converted text. NULL becomes an empty string.
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text == nullptr ? std::string()
                           : std::string(reinterpret_cast<const char*>(text),
                                         static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

}  // namespace

bool DatabaseInput::read(const std::string& path, std::vector<InputRecord>& records,
                         std::string& error) {
    if (!qeltools::isRegularFile(path, error)) {
        return false;
    }
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // SQLite usually hands out a connection even when opening fails, and it must be closed too, so
    // it gets its owner before the result is checked. SQLite reads the content only later: a file
    // that is no database may open here and fail in reportColumns.
    Database db(raw);
    if (opened != SQLITE_OK) {
        error = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(opened);
        return false;
    }
    // kov-sim may be writing; wait for it rather than fail.
    sqlite3_busy_timeout(db.get(), 2000);

    std::set<std::string> columns;
    if (!reportColumns(db.get(), columns, error)) {
        return false;
    }
    if (columns.empty()) {
        error = "no reports table (not a kov-sim records database)";
        return false;
    }
    if (columns.count("kind") == 0 || columns.count("text") == 0) {
        error = "the reports table has no kind or no text column";
        return false;
    }
    // Only these fixed words and a number go into the SQL. Selecting NULL for a missing time keeps
    // the column positions the same, and columnText turns it into an empty string.
    const std::string id = columns.count("id") != 0 ? "id" : "rowid";
    const std::string time = columns.count("time") != 0 ? "time" : "NULL";
    Statement statement;
    if (!prepareStatement(db.get(),
                 "SELECT " + id + ", " + time + ", text FROM reports WHERE kind = " +
                     std::to_string(kCycleReportKind) + " ORDER BY " + id,
                 statement, error)) {
        return false;
    }
    std::vector<InputRecord> found;
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        InputRecord record;
        record.source = path;
        record.fromDatabase = true;
        record.position = sqlite3_column_int64(statement.get(), 0);
        record.recorded = columnText(statement.get(), 1);
        record.text = columnText(statement.get(), 2);
        found.push_back(record);
    }
    // The loop also ends on an error, such as a lock held beyond the timeout; only SQLITE_DONE
    // means that all rows were seen.
    if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db.get());
        return false;
    }
    records.insert(records.end(), found.begin(), found.end());
    return true;
}

}  // namespace qelreport
