#include "database/TDatabase.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <sstream>
#include <vector>

#include "database/execute_query_exception.h"
#include "fs/LinkTarget.h"
#include "fs/TFileSystem.h"
#include "utils/QelLog.h"

namespace qel {

namespace {

// SQLite is only ever given a name without symbolic links (see
// resolveName); NOFOLLOW makes it refuse one that became a link since.
const int kReadFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_PRIVATECACHE |
                       SQLITE_OPEN_NOFOLLOW;
const int kWriteFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX |
                        SQLITE_OPEN_PRIVATECACHE | SQLITE_OPEN_NOFOLLOW;
// Rolling back a hot journal needs write access to an existing file only.
const int kRollbackFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX |
                           SQLITE_OPEN_PRIVATECACHE | SQLITE_OPEN_NOFOLLOW;

const char kValidityCheck[] = "SELECT count(ROWID) FROM sqlite_master;";

// The name SQLite takes for a database in memory rather than a file.
const char kMemoryName[] = ":memory:";

// As many links as the kernel follows in one path before it gives ELOOP.
const int kMaxLinks = 40;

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
    out << static_cast<unsigned long>(pthread_self()) << ':' << static_cast<long long>(getpid());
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

std::string realPath(const std::string& name, int& error) {
    std::unique_ptr<char, decltype(&free)> real(realpath(name.c_str(), nullptr), &free);
    if (!real) {
        error = errno;
        return std::string();
    }
    return real.get();
}

// SQLite resolves symbolic links itself, recursively and with a path buffer
// on the stack for every link: a loop or a long chain of links overflows the
// worker's small stack.  The kernel resolves them iteratively and stops at
// loops and over-long chains, so the name is resolved here and SQLite only
// sees a path without links.  A file that does not exist yet, or that a
// dangling link names, resolves to where it would be created.  Returns ""
// and sets `error` to the errno of the failure.
std::string resolveName(const std::string& name, int& error) {
    std::string resolved = realPath(name, error);
    if (!resolved.empty() || error != ENOENT) {
        return resolved;
    }
    std::string path = name;
    for (int links = 0; links <= kMaxLinks; ++links) {
        const size_t slash = path.rfind('/');
        const std::string folder =
            slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
        const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        std::string candidate = realPath(folder, error);
        if (candidate.empty()) {
            return candidate;
        }
        if (candidate.back() != '/') {
            candidate += '/';
        }
        candidate += base;
        struct stat info;
        if (lstat(candidate.c_str(), &info) != 0) {
            if (errno != ENOENT) {
                error = errno;
                return std::string();
            }
            return candidate;
        }
        if (!S_ISLNK(info.st_mode)) {
            // Created since realpath looked.
            return candidate;
        }
        std::string link;
        if (!readLinkTarget(TFileSystem::system(), AT_FDCWD, candidate.c_str(), PATH_MAX, link)) {
            error = errno;
            return std::string();
        }
        if (link.size() >= PATH_MAX) {
            error = ENAMETOOLONG;
            return std::string();
        }
        path = link[0] == '/' ? link : candidate.substr(0, candidate.rfind('/') + 1) + link;
    }
    error = ELOOP;
    return std::string();
}

}  // namespace

TDatabase::TDatabase()
    : encrypted(true),
      db(nullptr),
      fileName(":memory:"),
      readOnly(false),
      opened(false),
      lastResult(SQLITE_OK),
      clientId(0),
      rollsBackHotJournal(false) {}

TDatabase::~TDatabase() {
    closeDb();
}

bool TDatabase::usablePath(std::string& path) {
    if (fileName == kMemoryName) {
        path = fileName;
        return true;
    }
    int error = 0;
    path = resolveName(fileName, error);
    if (path.empty()) {
        QEL_WARN("Cannot resolve " << fileName << ": " << strerror(error));
        lastResult = SQLITE_CANTOPEN;
        return false;
    }
    // Checked before SQLite opens it: opening a FIFO blocks until a writer
    // comes, and a device or socket is no database either.
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        QEL_WARN("Not a regular file: " << fileName);
        lastResult = SQLITE_CANTOPEN;
        return false;
    }
    return true;
}

bool TDatabase::openConnection(const std::string& path, int flags) {
    lastResult = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    const bool read = (flags & SQLITE_OPEN_READONLY) != 0;
    QEL_DEBUG("Opened " << fileName << " with result " << lastResult << '='
                        << (lastResult == SQLITE_OK ? "OK" : "ERROR") << " [thread:" << threadTag()
                        << "] [" << modeName(read) << ']');
    if (lastResult != SQLITE_OK) {
        return false;
    }
    openedPath = path;
    // Only fails for a connection that is not valid, which this one is;
    // without it the logged codes are merely less precise.
    int rc = sqlite3_extended_result_codes(db, 1);
    if (rc != SQLITE_OK) {
        QEL_WARN("No extended result codes for " << fileName << ": " << rc);
    }
    if (!read) {
        // Without it a write fails at once when a reader holds the file at
        // COMMIT, and the update it carried is lost.
        rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
        if (rc != SQLITE_OK) {
            QEL_WARN("No busy time-out for " << fileName << ": " << rc);
        }
    }
    return true;
}

bool TDatabase::isDatabase() {
    opened = true;
    return executeQuery(kValidityCheck);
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
    std::string path;
    if (!usablePath(path) || !openConnection(path, readOnly ? kReadFlags : kWriteFlags)) {
        QEL_INFO("Unable to open database at " << fileName << " for " << modeName(readOnly));
        closeDb();
        return false;
    }
    // SQLite opens lazily: only a first read shows whether the file is a
    // database at all.
    if (isDatabase()) {
        return true;
    }
    if (readOnly && rollsBackHotJournal && lastResult == SQLITE_READONLY_ROLLBACK) {
        // A read-only connection cannot roll the journal back, and until it
        // is, no read-only open succeeds.
        closeDb();
        if (!rollBackHotJournal(path) || !openConnection(path, kReadFlags)) {
            QEL_INFO("Unable to open database at " << fileName << " for read");
            closeDb();
            return false;
        }
        if (isDatabase()) {
            return true;
        }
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
    return recreate();
}

bool TDatabase::rollBackHotJournal(const std::string& path) {
    QEL_INFO("Rolling back the hot journal of " << fileName);
    sqlite3* writer = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &writer, kRollbackFlags, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_busy_timeout(writer, kBusyTimeoutMs);
    }
    if (rc == SQLITE_OK) {
        // The first read of a connection that may write rolls the journal
        // back.
        rc = sqlite3_exec(writer, kValidityCheck, nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        QEL_WARN("Cannot roll back the hot journal of " << fileName << ": "
                 << (writer != nullptr ? sqlite3_errmsg(writer) : sqlite3_errstr(rc)) << ' '
                 << rc);
    }
    // Nothing of the connection is left unfinished, so it closes at once.
    const int closed = sqlite3_close(writer);
    if (closed != SQLITE_OK) {
        QEL_WARN("Failed to close " << fileName << ": " << closed);
    }
    lastResult = rc;
    return rc == SQLITE_OK;
}

bool TDatabase::recreate() {
    std::string path = openedPath;
    closeDb();
    if (path.empty() && !usablePath(path)) {
        QEL_INFO("Unable to open database at '" << fileName << "'!");
        return false;
    }
    QEL_DEBUG("unlink the file " << fileName);
    if (!deleteWithLeftovers(path)) {
        QEL_INFO("Unable to open database at '" << fileName << "'!");
        return false;
    }
    // No validity check: the file is new and empty.
    if (!openConnection(path, kWriteFlags)) {
        QEL_INFO("Unable to open database at '" << fileName << "'!");
        closeDb();
        return false;
    }
    opened = true;
    return true;
}

bool TDatabase::deleteWithLeftovers(const std::string& path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        // Opening again would open the same file.
        QEL_WARN("Cannot delete " << fileName << " (errno " << errno << ')');
        return false;
    }
    for (const char* suffix : kLeftoverSuffixes) {
        const std::string leftover = path + suffix;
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
    openedPath.clear();
    QEL_DEBUG("Closed " << fileName << " [ " << (readOnly ? 1 : 0) << " ][" << threadTag() << ']');
    lastResult = kept;
    return true;
}

void TDatabase::setReadOnly(bool value) {
    readOnly = value;
}

void TDatabase::setRollsBackHotJournal(bool value) {
    rollsBackHotJournal = value;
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

TSqliteStmtPtr TDatabase::prepareStatement(const std::string& query) {
    TSqliteStmtPtr stmt;
    if (db == nullptr || !opened) {
        QEL_WARN("data base is not opened");
        return stmt;
    }
    sqlite3_stmt* raw = nullptr;
    lastResult = sqlite3_prepare_v2(db, query.c_str(), -1, &raw, nullptr);
    stmt.reset(raw);
    if (lastResult != SQLITE_OK) {
        QEL_WARN("Failed to prepare an SQL statement for query " << query << ' '
                                                                << errorDetail(db));
        stmt.reset();
    }
    return stmt;
}

bool TDatabase::stepWithText(const TSqliteStmtPtr& stmt, int index, const std::string& text) {
    if (!stmt || db == nullptr || !opened) {
        return false;
    }
    lastResult = sqlite3_bind_text64(stmt.get(), index, text.data(), text.size(), SQLITE_STATIC,
                                     SQLITE_UTF8);
    if (lastResult != SQLITE_OK) {
        QEL_WARN("Failed to bind data into the BLOB field. " << sqlite3_sql(stmt.get()) << ' '
                                                             << errorDetail(db));
        return false;
    }
    lastResult = sqlite3_step(stmt.get());
    const bool stepped = lastResult == SQLITE_DONE || lastResult == SQLITE_ROW;
    if (!stepped) {
        QEL_WARN("Unexpected result of sql statement execution. " << sqlite3_sql(stmt.get()) << ' '
                                                                  << errorDetail(db));
    }
    // After a failed step reset repeats the step's code, already reported.
    // The binding is left: a reset statement never reads it, and the next
    // run binds anew before it steps.
    const int reset = sqlite3_reset(stmt.get());
    if (stepped && reset != SQLITE_OK) {
        lastResult = reset;
        QEL_WARN("Cannot reset statement " << sqlite3_sql(stmt.get()) << ": " << lastResult);
        return false;
    }
    return stepped;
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
