#include "database/TQelDatabase.h"

#include <exception>
#include <sstream>

#include <boost/make_shared.hpp>

#include "QelGlobals.h"
#include "database/TDbTransactionGuard.h"
#include "executor/TExecutor.h"
#include "tasks/TTaskFactory.h"
#include "utils/QelLog.h"

namespace qel {

namespace {

const char kCreateTasks[] =
    "create table if not exists tasks (    id integer primary key autoincrement,  task text);";
const char kCreateVersion[] =
    "create table if not exists version (  paramkey   VARCHAR(32) UNIQUE ON CONFLICT REPLACE,   "
    "paramval   VARCHAR(128));";

}  // namespace

const char TQelDatabase::kWritableDir[] = "/opt/usr/apps/qel/";
const char TQelDatabase::kInstalledDir[] = "/usr/share/qel/";

TQelDatabase::TQelDatabase(bool writable) : versionRequired(true) {
    setFileName(defaultFileName(writable));
    setClientId(TExecutor::kClientId);
}

TQelDatabase::~TQelDatabase() {}

std::string TQelDatabase::defaultFileName(bool writable) {
    // ".qeldfl" + client id + "0": every update task makes a handle, so this
    // stays cheap.
    return std::string(writable ? kWritableDir : kInstalledDir) + ".qeldfl" +
           std::to_string(TExecutor::kClientId) + "0";
}

bool TQelDatabase::readTasks(TTaskList& list, uint32_t& version) {
    QEL_DEBUG("Reading tasks from '" << fileName << "'");
    if (!openForRead()) {
        QEL_WARN("Cannot open '" << fileName << "' for read.");
        return false;
    }
    bool result = false;
    int64_t stored = readRulesSetVersion();
    if (stored != -1 || !versionRequired) {
        version = static_cast<uint32_t>(stored == -1 ? 0 : stored);
        result = readAndCreateTasks(list, version);
        if (result) {
            readSecurityLevel();
        }
    }
    closeDb();
    QEL_DEBUG("Read complete. DB closed.");
    return result;
}

int64_t TQelDatabase::readRulesSetVersion() {
    QEL_DEBUG("Reading version from " << fileName);
    TSqliteStmtPtr stmt =
        executeQueryWithResult("select paramval from version where paramkey='version';");
    if (!stmt) {
        return -1;
    }
    int value = lastResult == SQLITE_ROW ? sqlite3_column_int(stmt.get(), 0) : 0;
    QEL_DEBUG("Read version = " << value);
    return value;
}

bool TQelDatabase::readAndCreateTasks(TTaskList& list, uint32_t version) {
    if (!isOpened()) {
        QEL_WARN("DB is not opened. Coding error.");
        return false;
    }
    QEL_DEBUG("Read and create tasks");
    TSqliteStmtPtr stmt = executeQueryWithResult("select id, task from tasks;");
    TTaskFactory factory;
    while (stmt && lastResult == SQLITE_ROW) {
        std::string text;
        if (!getBlob(stmt, 1, text)) {
            QEL_WARN("Can't get blob");
        } else if (!factory.getTasks(list, text, version)) {
            QEL_WARN("Can't parse task");
        } else {
            const int64_t id = sqlite3_column_int64(stmt.get(), 0);
            QEL_DEBUG("Set record id " << id << " to " << list.back()->type());
            list.back()->setRecordId(id);
        }
        lastResult = sqlite3_step(stmt.get());
    }
    return !list.empty();
}

void TQelDatabase::readSecurityLevel() {
    TSqliteStmtPtr stmt =
        executeQueryWithResult("select paramval from version where paramkey='seclevel';");
    if (stmt) {
        currentSecurityLevel = lastResult == SQLITE_ROW ? sqlite3_column_int(stmt.get(), 0) : 0;
    }
}

bool TQelDatabase::prepareTables(bool clear) {
    if (!isOpened()) {
        return false;
    }
    bool ok = executeQuery(kCreateTasks) && executeQuery(kCreateVersion);
    if (ok && clear) {
        ok = executeQuery("delete from tasks;") && executeQuery("delete from version;");
    }
    return ok;
}

int64_t TQelDatabase::writeTask(TTask& task) {
    if (!prepareTables(false)) {
        return -1;
    }
    boost::shared_ptr<std::string> text = boost::make_shared<std::string>(task.toJsonString());
    QEL_DEBUG("Write task of size " << text->size());
    if (!executeQuery("insert into tasks (task) values (@data);",
                      boost::make_shared<TBlobItem>("@data", text))) {
        return -1;
    }
    return sqlite3_last_insert_rowid(db);
}

bool TQelDatabase::writeSecurityLevel(int32_t level) {
    std::ostringstream query;
    query << "replace into version (paramkey,paramval) values ( 'seclevel', " << level << ");";
    return executeQuery(query.str());
}

bool TQelDatabase::writeTasks(const TTaskList& list, uint32_t version, bool levelChanged,
                              int32_t level) {
    // The security level is written with every rule set, changed or not:
    // the write empties the version table, and a level left out would read
    // back as 0 and stop every task above level 0 until the service is asked
    // again.
    (void)levelChanged;
    QEL_DEBUG("Writing tasks to '" << fileName << "'");
    setReadOnly(false);
    if (!openDb()) {
        QEL_WARN("Can't open database");
        return false;
    }
    int outcome = 0;
    try {
        outcome = writeAll(list, version, level);
    } catch (const std::exception& e) {
        QEL_WARN(e.what());
    }
    closeDb();
    if (outcome == kTaskNotWritten) {
        return false;
    }
    QEL_DEBUG("DB closed. Tasks written.");
    return outcome == 1;
}

int TQelDatabase::writeAll(const TTaskList& list, uint32_t version, int32_t level) {
    QEL_DEBUG("Prepare tables.");
    TDbTransactionGuard guard(*this);
    if (!guard.isStarted() || !prepareTables(true)) {
        QEL_WARN("Can't create table for tasks");
        throw std::exception();
    }
    QEL_DEBUG("Insert version number.");
    std::ostringstream query;
    query << "replace into version (paramkey,paramval) values ( 'version', "
          << static_cast<int32_t>(version) << ");";
    if (!executeQuery(query.str()) || !writeSecurityLevel(level)) {
        throw std::exception();
    }
    QEL_DEBUG("Write tasks one-by-one.");
    for (const TTaskPtr& task : list) {
        if (!task || writeTask(*task) == -1) {
            return kTaskNotWritten;  // the guard rolls back
        }
    }
    QEL_DEBUG("Complete. Commit.");
    return guard.commit() ? 1 : 0;
}

bool TQelDatabase::storeSecurityLevel(int32_t level) {
    setReadOnly(false);
    if (!openDb()) {
        return false;
    }
    bool ok = executeQuery(kCreateVersion) && writeSecurityLevel(level);
    closeDb();
    return ok;
}

}  // namespace qel
