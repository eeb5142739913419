#include "TaskDatabaseReport.h"

#include "TerminalText.h"
#include "RegularFile.h"

#include <map>
#include <set>

#include <sqlite3.h>

#include "database/TDatabase.h"
#include "database/TQelDatabase.h"

namespace qelruleset {

namespace {

// The library's own queries, so that rows come in the order it reads them.
const char kTasksQuery[] = "select id, task from tasks;";
const char kVersionQuery[] = "select paramval from version where paramkey='version';";

std::string sqliteReason(int code) {
    return std::string(sqlite3_errstr(code)) + " (SQLite code " + std::to_string(code) + ")";
}

// The stored rows, read with the library's SQLite wrapper in read mode.
bool readRows(const std::string& path, std::vector<TaskDatabaseReport::Row>& rows,
              std::string& error) {
    qel::TDatabase db;
    db.setFileName(path);
    if (!db.openForRead()) {
        const int code = db.getLastResult();
        error = code == SQLITE_NOTADB ? "not an SQLite database" : "cannot open: " + sqliteReason(code);
        return false;
    }
    if (!db.executeQueryWithResult(kVersionQuery)) {
        error = "no version table (not a task database)";
        return false;
    }
    qel::TSqliteStmtPtr stmt = db.executeQueryWithResult(kTasksQuery);
    if (!stmt) {
        error = "no tasks table (not a task database)";
        return false;
    }
    int code = db.getLastResult();
    while (code == SQLITE_ROW) {
        TaskDatabaseReport::Row row{sqlite3_column_int64(stmt.get(), 0), std::string(), false};
        // A NULL or empty record stays empty; the library skips it too.
        qel::TDatabase::getBlob(stmt, 1, row.text);
        rows.push_back(row);
        code = sqlite3_step(stmt.get());
    }
    if (code != SQLITE_DONE) {
        error = "reading the tasks failed: " + sqliteReason(code);
        return false;
    }
    return true;
}

}  // namespace

TaskDatabaseReport::TaskDatabaseReport()
    : version_(0), signedFloor_(0), signedFloorUnreadable_(false), securityLevel_(0) {}

bool TaskDatabaseReport::read(const std::string& path, std::string& error) {
    if (!qeltools::isRegularFile(path, error)) {
        return false;
    }
    std::vector<Row> rows;
    if (!readRows(path, rows, error)) {
        return false;
    }

    // What the library makes of it.  A file without a readable task leaves
    // the level as it was, so it reads as the level of a fresh library, 0.
    qel::TQelDatabase db(false);
    db.setFileName(path);
    qel::TTaskList tasks;
    qel::TQelDatabase::Contents contents;
    const bool tasksRead = db.readTasks(tasks, contents);
    std::map<int64_t, int32_t> read;  // row id -> task id
    for (const qel::TTaskPtr& task : tasks) {
        read[task->getRecordId()] = task->getId();
    }
    for (Row& row : rows) {
        const auto found = read.find(row.id);
        row.read = found != read.end();
        row.taskId = row.read ? found->second : 0;
    }
    version_ = contents.versionRead ? contents.version : 0;
    signedFloor_ = contents.signedFloor;
    signedFloorUnreadable_ = contents.badSignedFloor;
    securityLevel_ = tasksRead && contents.complete && contents.hasLevel ? contents.level : 0;
    rows_.swap(rows);
    return true;
}

bool TaskDatabaseReport::readsNoTask() const {
    for (const Row& row : rows_) {
        if (row.read) {
            return false;
        }
    }
    return true;
}

std::string TaskDatabaseReport::format() const {
    std::string out = "version " + std::to_string(version_) + "\n" + "signed-floor " +
                      (signedFloorUnreadable_ ? std::string("unreadable")
                                              : std::to_string(signedFloor_)) +
                      "\n" + "security-level " + std::to_string(securityLevel_) + "\n";
    // The database row first, then what the library made of it: the task
    // with its id, or nothing.
    for (const Row& row : rows_) {
        out += "row " + std::to_string(row.id) +
               (row.read ? " task " + std::to_string(row.taskId) : std::string(" skipped")) +
               " " + qeltools::terminalText(row.text) + "\n";
    }
    return out;
}

}  // namespace qelruleset
