#include "database/TDatabase.h"

#include <errno.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <exception>
#include <sstream>

#include "database/execute_query_exception.h"
#include "utils/QelLog.h"

namespace qel {

namespace {

const int kReadFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_PRIVATECACHE;
const int kWriteFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX |
                        SQLITE_OPEN_PRIVATECACHE;

// sqlite3_close only fails with SQLITE_BUSY while a statement or backup of the
// connection is unfinished; another thread may still finish it, so the close
// is repeated this many times before giving up.
const int kBusyCloseRetries = 10000;

// Files SQLite keeps beside a database: a rollback journal, or a WAL and its
// index.  Left over from a deleted file, they would be taken as the new one's.
const char* const kLeftoverSuffixes[] = {"-journal", "-wal", "-shm"};

// "<thread>:<process>", so that log lines of concurrent users of one file can
// be told apart.
std::string threadTag() {
    std::ostringstream out;
    out << static_cast<unsigned long>(pthread_self()) << ':' << static_cast<long>(getpid());
    return out.str();
}

const char* modeName(bool readOnly) {
    return readOnly ? "read" : "write";
}

// The connection's last error as "<message> <code> <extended code>".
std::string errorDetail(sqlite3* db) {
    std::ostringstream out;
    out << sqlite3_errmsg(db) << ' ' << sqlite3_errcode(db) << ' ' << sqlite3_extended_errcode(db);
    return out.str();
}

}  // namespace

TDatabase::TDatabase()
    : encrypted(true),
      db(nullptr),
      fileName(":memory:"),
      readOnly(false),
      opened(false),
      lastResult(SQLITE_OK),
      clientId(0) {}

TDatabase::~TDatabase() {
    closeDb();
}

bool TDatabase::openConnection(int flags) {
    lastResult = sqlite3_open_v2(fileName.c_str(), &db, flags, nullptr);
    QEL_DEBUG("Opened " << fileName << " with result " << lastResult << '='
                        << (lastResult == SQLITE_OK ? "OK" : "ERROR") << " [thread:" << threadTag()
                        << "] [" << modeName((flags & SQLITE_OPEN_READONLY) != 0) << ']');
    if (lastResult != SQLITE_OK) {
        return false;
    }
    // Only fails for a connection that is not valid, which this one is;
    // without it the logged codes are merely less precise.
    int rc = sqlite3_extended_result_codes(db, 1);
    if (rc != SQLITE_OK) {
        QEL_WARN("No extended result codes for " << fileName << ": " << rc);
    }
    return true;
}

bool TDatabase::openDb() {
    if (fileName.empty()) {
        return false;
    }
    if (db != nullptr && opened) {
        QEL_ERROR("Already opened " << fileName << " [" << threadTag() << ']');
        lastResult = SQLITE_OK;
        return false;
    }
    if (!openConnection(readOnly ? kReadFlags : kWriteFlags)) {
        QEL_INFO("Unable to open database at " << fileName << " for " << modeName(readOnly));
        closeDb();
        return false;
    }
    // SQLite opens lazily: only a first read shows whether the file is a
    // database at all.
    opened = true;
    if (executeQuery("SELECT count(ROWID) FROM sqlite_master;")) {
        return true;
    }
    if (lastResult != SQLITE_NOTADB) {
        // Locked, corrupt or unreadable: never recreated, the data may still
        // be good.
        QEL_DEBUG("Error (" << fileName << ") " << lastResult);
        closeDb();
        return false;
    }
    QEL_WARN("DB structure is invalid (" << fileName << ") Code is SQLITE_NOTADB=" << lastResult);
    closeDb();
    if (readOnly) {
        return false;
    }

    QEL_DEBUG("unlink the file " << fileName);
    if (!deleteWithLeftovers()) {
        QEL_INFO("Unable to open database at '" << fileName << "'!");
        return false;
    }
    // No second validity check: the file is new and empty.
    if (!openConnection(kWriteFlags)) {
        QEL_INFO("Unable to open database at '" << fileName << "'!");
        closeDb();
        return false;
    }
    opened = true;
    return true;
}

bool TDatabase::deleteWithLeftovers() {
    if (unlink(fileName.c_str()) != 0 && errno != ENOENT) {
        // Opening again would open the same file.
        QEL_WARN("Cannot delete " << fileName << " (errno " << errno << ')');
        return false;
    }
    for (const char* suffix : kLeftoverSuffixes) {
        const std::string leftover = fileName + suffix;
        if (unlink(leftover.c_str()) != 0 && errno != ENOENT) {
            QEL_WARN("Cannot delete " << leftover << " (errno " << errno << ')');
            return false;
        }
    }
    return true;
}

bool TDatabase::openForRead() {
    readOnly = true;
    struct stat info;
    if (stat(fileName.c_str(), &info) != 0) {
        QEL_WARN("No file " << fileName << " to read from.");
        lastResult = SQLITE_CANTOPEN;
        return false;
    }
    return openDb();
}

bool TDatabase::closeDb() {
    if (db == nullptr) {
        return true;
    }
    const int kept = lastResult;
    sqlite3* connection = db;
    db = nullptr;
    int rc = sqlite3_close(connection);
    if (rc == SQLITE_BUSY) {
        for (int i = 0; i < kBusyCloseRetries && rc == SQLITE_BUSY; ++i) {
            rc = sqlite3_close(connection);
        }
        if (rc != SQLITE_BUSY) {
            QEL_ERROR("SQLITE_BUSY [" << threadTag() << ']');
        } else {
            // Whoever holds the statement may still use it; SQLite frees the
            // connection when the last one is finalized instead of leaking it.
            rc = sqlite3_close_v2(connection);
        }
    }
    if (rc != SQLITE_OK) {
        QEL_WARN("Failed to close " << fileName << ": " << rc);
    }
    opened = false;
    QEL_DEBUG("Closed " << fileName << " [ " << (readOnly ? 1 : 0) << " ][" << threadTag() << ']');
    lastResult = kept;
    return true;
}

void TDatabase::setReadOnly(bool value) {
    readOnly = value;
}

void TDatabase::setFileName(const std::string& name) {
    if (name == fileName) {
        return;
    }
    if (db != nullptr && opened) {
        closeDb();
    }
    fileName = name;
}

void TDatabase::setClientId(unsigned int id) {
    if (id == clientId) {
        return;
    }
    if (db != nullptr && opened) {
        closeDb();
    }
    clientId = id;
}

TSqliteStmtPtr TDatabase::prepareAndBind(const std::string& query, const TBlobItemList& items,
                                         bool forResult) {
    sqlite3_stmt* raw = nullptr;
    lastResult = sqlite3_prepare_v2(db, query.c_str(), -1, &raw, nullptr);
    TSqliteStmtPtr stmt(raw);
    if (lastResult != SQLITE_OK) {
        QEL_WARN((forResult ? "Failed to prepare an SQL statement. "
                            : "Failed to prepare an SQL statement for query ")
                 << query << ' ' << errorDetail(db));
        throw execute_query_exception();
    }
    if (!stmt) {
        // Only blanks or comments: nothing to bind or run.
        return stmt;
    }
    for (const TBlobItemPtr& item : items) {
        if (item) {
            const int index = sqlite3_bind_parameter_index(stmt.get(), item->name.c_str());
            const std::string* text = item->data.get();
            // Index 0 (no such parameter) fails with SQLITE_RANGE.  A null
            // text binds SQL NULL.
            lastResult = sqlite3_bind_text64(stmt.get(), index,
                                             text != nullptr ? text->data() : nullptr,
                                             text != nullptr ? text->size() : 0,
                                             forResult ? SQLITE_TRANSIENT : SQLITE_STATIC,
                                             SQLITE_UTF8);
        } else {
            lastResult = SQLITE_MISUSE;
        }
        if (lastResult != SQLITE_OK) {
            if (forResult) {
                QEL_WARN("Failed to bind data into the BLOB field. (" << lastResult << ") " << query
                                                                      << ' ' << errorDetail(db));
            } else {
                QEL_WARN("Failed to bind data into the BLOB field. " << query << ' '
                                                                     << errorDetail(db));
            }
            throw execute_query_exception();
        }
    }
    return stmt;
}

bool TDatabase::executeQuery(const std::string& query) {
    return executeQuery(query, TBlobItemList());
}

bool TDatabase::executeQuery(const std::string& query, const TBlobItemPtr& item) {
    return executeQuery(query, TBlobItemList(1, item));
}

bool TDatabase::executeQuery(const std::string& query, const TBlobItemList& items) {
    if (db == nullptr || !opened) {
        return false;
    }
    try {
        TSqliteStmtPtr stmt = prepareAndBind(query, items, false);
        if (!stmt) {
            return true;
        }
        lastResult = sqlite3_step(stmt.get());
        switch (lastResult) {
            case SQLITE_ROW:
            case SQLITE_DONE:
            case SQLITE_OK:
            case SQLITE_EMPTY:
                return true;
            default:
                QEL_WARN("Unexpected result of sql statement execution. " << query << ' '
                                                                          << errorDetail(db));
                throw execute_query_exception();
        }
    } catch (const std::exception& e) {
        QEL_WARN("EXCEPTION: " << e.what());
    }
    return false;
}

TSqliteStmtPtr TDatabase::executeQueryWithResult(const std::string& query) {
    return executeQueryWithResult(query, TBlobItemList());
}

TSqliteStmtPtr TDatabase::executeQueryWithResult(const std::string& query,
                                                 const TBlobItemList& items) {
    TSqliteStmtPtr stmt;
    if (db == nullptr || !opened) {
        QEL_WARN("data base is not opened");
        return stmt;
    }
    try {
        stmt = prepareAndBind(query, items, true);
        if (!stmt) {
            return stmt;
        }
        lastResult = sqlite3_step(stmt.get());
        switch (lastResult) {
            case SQLITE_ROW:
            case SQLITE_DONE:
            case SQLITE_EMPTY:
                return stmt;
            default:
                QEL_WARN("No SQL result. " << query << ' ' << errorDetail(db));
                throw execute_query_exception();
        }
    } catch (const std::exception& e) {
        QEL_WARN("EXCEPTION: " << e.what());
        stmt.reset();
    }
    return stmt;
}

bool TDatabase::getBlob(const TSqliteStmtPtr& stmt, int column, std::string& out) {
    if (!stmt) {
        return false;
    }
    // Pointer before length, as SQLite documents: the length then describes
    // the bytes the pointer refers to.
    const void* bytes = sqlite3_column_blob(stmt.get(), column);
    const int length = sqlite3_column_bytes(stmt.get(), column);
    if (bytes == nullptr || length < 0) {
        return false;
    }
    out.assign(static_cast<const char*>(bytes), static_cast<size_t>(length));
    return true;
}

}  // namespace qel
