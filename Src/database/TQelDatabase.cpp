#include "database/TQelDatabase.h"

#include <exception>
#include <sstream>

#include <boost/make_shared.hpp>

#include "QelGlobals.h"
#include "database/TDbTransactionGuard.h"
#include "database/TTaskRecordReader.h"
#include "executor/TExecutor.h"
#include "tasks/TRulesetVersion.h"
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

TQelDatabase::TQelDatabase(bool writable) : versionRequired(true), writeFailure(SQLITE_OK) {
    setFileName(defaultFileName(writable));
    setClientId(TExecutor::kClientId);
    // Only the copy that updates write may be written by a read; the
    // installed copy stays as it was installed.
    setRollsBackHotJournal(writable);
}

TQelDatabase::~TQelDatabase() {}

std::string TQelDatabase::defaultFileName(bool writable) {
    // ".qeldfl" + client id + "0", built once: every update task makes a
    // handle, by the thousand when a large rule set is read.
    static const std::string* const names[2] = {
        new std::string(std::string(kInstalledDir) + ".qeldfl" +
                        std::to_string(TExecutor::kClientId) + "0"),
        new std::string(std::string(kWritableDir) + ".qeldfl" +
                        std::to_string(TExecutor::kClientId) + "0"),
    };
    return *names[writable ? 1 : 0];
}

bool TQelDatabase::readTasks(TTaskList& list, uint32_t& version) {
    Contents contents;
    const bool result = readTasks(list, contents);
    if (contents.versionRead) {
        version = contents.version;
    }
    // A level that could not be read (the query failed) is not level 0:
    // taking it as 0 would stop every task above level 0, so the level in
    // force stays.
    if (result && contents.complete) {
        currentSecurityLevel = contents.hasLevel ? contents.level : 0;
    }
    return result;
}

bool TQelDatabase::readTasks(TTaskList& list, Contents& contents) {
    contents = Contents();
    QEL_DEBUG("Reading tasks from '" << fileName << "'");
    if (!openForRead()) {
        QEL_WARN("Cannot open '" << fileName << "' for read.");
        return false;
    }
    bool result = false;
    const bool versionRead = readRulesSetVersion(contents);
    // A floor that cannot be read could only be taken as 0, which would let
    // any old signed rule set in: the file is not read at all instead.
    if ((versionRead || !versionRequired) && (!versionRead || readSignedFloor(contents))) {
        if (readAndCreateTasks(list, contents.version)) {
            result = !list.empty();
            contents.complete = readSecurityLevel(contents) && contents.versionRead;
        }
    }
    closeDb();
    QEL_DEBUG("Read complete. DB closed.");
    return result;
}

bool TQelDatabase::readRulesSetVersion(Contents& contents) {
    QEL_DEBUG("Reading version from " << fileName);
    TSqliteStmtPtr stmt =
        executeQueryWithResult("select paramval from version where paramkey='version';");
    if (!stmt) {
        return false;
    }
    contents.versionRead = true;
    contents.hasVersion = lastResult == SQLITE_ROW;
    // Stored as signed decimal text; a 64-bit read keeps every 32-bit
    // version, 4294967295 (stored as -1) too, apart from a failed query.
    contents.version =
        contents.hasVersion ? static_cast<uint32_t>(sqlite3_column_int64(stmt.get(), 0)) : 0;
    QEL_DEBUG("Read version = " << contents.version);
    return true;
}

bool TQelDatabase::readAndCreateTasks(TTaskList& list, uint32_t version) {
    if (!isOpened()) {
        QEL_WARN("DB is not opened. Coding error.");
        return false;
    }
    QEL_DEBUG("Read and create tasks");
    // Only a table is read: a view (a recursive one yields rows without
    // end) or no table at all holds no stored task.
    TSqliteStmtPtr table = executeQueryWithResult(
        "select 1 from sqlite_master where type='table' and name='tasks' collate nocase;");
    if (!table) {
        return false;
    }
    if (lastResult != SQLITE_ROW) {
        return true;
    }
    table.reset();
    TSqliteStmtPtr stmt = executeQueryWithResult("select id, task from tasks;");
    if (!stmt) {
        return false;
    }
    // Collected apart: a read that breaks off half-way hands over nothing.
    TTaskList made;
    TTaskFactory factory;
    TTaskRecordReader reader;
    while (lastResult == SQLITE_ROW) {
        // Pointer before length, as SQLite documents.
        const char* bytes = static_cast<const char*>(sqlite3_column_blob(stmt.get(), 1));
        const int length = sqlite3_column_bytes(stmt.get(), 1);
        if (bytes == nullptr || length < 0) {
            QEL_WARN("Can't get blob");
        } else if (!makeTasks(factory, reader, bytes, static_cast<size_t>(length), version,
                              made)) {
            QEL_WARN("Can't parse task");
        } else {
            const int64_t id = sqlite3_column_int64(stmt.get(), 0);
            QEL_DEBUG("Set record id " << id << " to " << made.back()->type());
            made.back()->setRecordId(id);
        }
        lastResult = sqlite3_step(stmt.get());
    }
    if (lastResult != SQLITE_DONE) {
        // A damaged page: the rows before it are only part of the rule set.
        QEL_WARN("Can't read all tasks from '" << fileName << "': " << sqlite3_errmsg(db) << ' '
                                               << lastResult);
        return false;
    }
    list.splice(list.end(), made);
    return true;
}

bool TQelDatabase::makeTasks(const TTaskFactory& factory, TTaskRecordReader& reader,
                             const char* text, size_t length, uint32_t version,
                             TTaskList& list) {
    // The common record, one task of a named kind, is parsed here, once and
    // straight from SQLite's buffer; anything else (a "tasks" list, a text
    // that does not parse or nests too deeply) goes to the factory's own
    // text reader, which logs why it fails.
    const Json::Value* record = reader.read(text, length);
    if (record != nullptr && record->isObject() &&
        TTask::findMember(*record, "tasks") == nullptr) {
        const Json::Value* type = TTask::findMember(*record, "taskType");
        if (type != nullptr && type->isString()) {
            try {
                return factory.createAndStoreNewTask(type->asString(), *record, list, version);
            } catch (const std::exception& e) {
                QEL_WARN("Exception: " << e.what());
                return false;
            }
        }
    }
    return factory.getTasks(list, std::string(text, length), version);
}

bool TQelDatabase::readSecurityLevel(Contents& contents) {
    TSqliteStmtPtr stmt =
        executeQueryWithResult("select paramval from version where paramkey='seclevel';");
    if (!stmt) {
        return false;
    }
    contents.hasLevel = lastResult == SQLITE_ROW;
    contents.level = contents.hasLevel ? sqlite3_column_int(stmt.get(), 0) : 0;
    return true;
}

bool TQelDatabase::readSignedFloor(Contents& contents) {
    TSqliteStmtPtr stmt =
        executeQueryWithResult("select paramval from version where paramkey='signedfloor';");
    if (!stmt) {
        return false;
    }
    if (lastResult != SQLITE_ROW) {
        // Written before floors were kept.
        contents.signedFloor = 0;
        return true;
    }
    // Pointer before length, as SQLite documents.
    const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
    const int length = sqlite3_column_bytes(stmt.get(), 0);
    if (text == nullptr || length < 0 ||
        !TRulesetVersion::parseFloor(
            std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length)),
            contents.signedFloor)) {
        contents.signedFloor = 0;
        contents.badSignedFloor = true;
        QEL_WARN("Version row signedfloor of '" << fileName
                                                << "' is not an unsigned 32-bit decimal number");
        return false;
    }
    return true;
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

int64_t TQelDatabase::writeTask(const TSqliteStmtPtr& insert, int parameter, TTask& task) {
    const std::string text = task.toJsonString();
    QEL_DEBUG("Write task of size " << text.size());
    if (!stepWithText(insert, parameter, text)) {
        return -1;
    }
    return sqlite3_last_insert_rowid(db);
}

bool TQelDatabase::writeSecurityLevel(int32_t level) {
    std::ostringstream query;
    query << "replace into version (paramkey,paramval) values ( 'seclevel', " << level << ");";
    return executeQuery(query.str());
}

bool TQelDatabase::writeTasks(const TTaskList& list, uint32_t version, int32_t level,
                              uint32_t signedFloor) {
    // The security level is written with every rule set: the write empties
    // the version table, and a level left out would read back as 0 and stop
    // every task above level 0 until the service is asked again.
    QEL_DEBUG("Writing tasks to '" << fileName << "'");
    setReadOnly(false);
    bool open = openDb();
    // The whole contents are replaced, so a damaged file is worth nothing.
    const bool damaged = !open && (lastResult & 0xFF) == SQLITE_CORRUPT;
    if (damaged) {
        QEL_WARN("Database " << fileName << " is damaged; it is created anew");
        open = recreate();
    }
    if (!open) {
        QEL_WARN("Can't open database");
        return false;
    }
    writeFailure = SQLITE_OK;
    int outcome = tryWriteAll(list, version, level, signedFloor);
    if (outcome != 1 && !damaged && (writeFailure & 0xFF) == SQLITE_CORRUPT) {
        QEL_WARN("Database " << fileName << " is damaged; it is created anew");
        outcome = recreate() ? tryWriteAll(list, version, level, signedFloor) : 0;
    }
    closeDb();
    if (outcome == kTaskNotWritten) {
        return false;
    }
    QEL_DEBUG("DB closed. Tasks written.");
    return outcome == 1;
}

int TQelDatabase::tryWriteAll(const TTaskList& list, uint32_t version, int32_t level,
                              uint32_t signedFloor) {
    try {
        return writeAll(list, version, level, signedFloor);
    } catch (const std::exception& e) {
        QEL_WARN(e.what());
    }
    return 0;
}

int TQelDatabase::writeAll(const TTaskList& list, uint32_t version, int32_t level,
                           uint32_t signedFloor) {
    QEL_DEBUG("Prepare tables.");
    TDbTransactionGuard guard(*this);
    if (!guard.isStarted() || !prepareTables(true)) {
        writeFailure = lastResult;
        QEL_WARN("Can't create table for tasks");
        throw std::exception();
    }
    QEL_DEBUG("Insert version number.");
    std::ostringstream query;
    query << "replace into version (paramkey,paramval) values ( 'version', "
          << static_cast<int32_t>(version) << ");";
    if (!executeQuery(query.str()) || !writeSecurityLevel(level)) {
        writeFailure = lastResult;
        throw std::exception();
    }
    // In unsigned decimal, unlike the version row: the floor's form is
    // checked when it is read.  Text, so that SQLite keeps it as written.
    if (signedFloor != 0 &&
        !executeQuery("replace into version (paramkey,paramval) values ( 'signedfloor', '" +
                      TRulesetVersion::floorText(signedFloor) + "');")) {
        writeFailure = lastResult;
        throw std::exception();
    }
    QEL_DEBUG("Write tasks one-by-one.");
    {
        // Compiled once for all the rows; finalized before the commit.
        TSqliteStmtPtr insert = prepareStatement("insert into tasks (task) values (@data);");
        if (!insert) {
            writeFailure = lastResult;
            return kTaskNotWritten;
        }
        const int data = sqlite3_bind_parameter_index(insert.get(), "@data");
        for (const TTaskPtr& task : list) {
            if (!task || writeTask(insert, data, *task) == -1) {
                writeFailure = lastResult;
                return kTaskNotWritten;  // the guard rolls back
            }
        }
    }
    QEL_DEBUG("Complete. Commit.");
    if (!guard.commit()) {
        writeFailure = lastResult;
        return 0;
    }
    return 1;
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
