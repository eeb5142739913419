// One SQLite database file: open for reading or writing, run statements with
// bound text parameters, read result rows, close.
#ifndef QEL_DATABASE_TDATABASE_H_
#define QEL_DATABASE_TDATABASE_H_

#include <sqlite3.h>

#include <string>

#include "database/TBlobItem.h"
#include "database/TSqliteStmtPtr.h"

namespace qel {

// A handle on one database file.  Opening checks that the file really is a
// database; in write mode a file that is not one is deleted (with any
// journal or WAL left beside it) and created anew, empty.  Only regular
// files are opened, under their name with every symbolic link resolved.
// Every failure is reported through the result, getLastResult() and the
// log; nothing is raised to callers.  A handle is used by one thread at a
// time; the connection itself runs in SQLite's serialized mode with a
// private cache, and other handles or processes may use the same file.
class TDatabase {
public:
    TDatabase();
    // Closes an open connection.
    virtual ~TDatabase();

    // Opens fileName in the mode set by setReadOnly.  False when the name is
    // empty, a connection is already open (it stays open, lastResult 0), the
    // file cannot be opened (a name that does not resolve, or that names
    // something other than a regular file, gives SQLITE_CANTOPEN), or it is
    // not a usable database; lastResult then holds SQLite's code.  A write
    // connection waits up to kBusyTimeoutMs for other users of the file.
    virtual bool openDb();
    // Switches to read mode and opens, but only an existing file: a missing
    // one gives false with lastResult SQLITE_CANTOPEN and is not created.
    bool openForRead();
    // Closes the connection, if any.  Always true: a connection that stays
    // busy (a statement of it is still held) is handed to SQLite, which frees
    // it once its last statement is finalized.  lastResult is kept.
    bool closeDb();

    void setReadOnly(bool value);
    // Whether a read that finds a hot journal (left by a writer that died
    // inside a transaction) may open the file for writing once, so that
    // SQLite rolls the journal back, and then read it.  Off by default: a
    // copy that is never written must not be changed by reading it.
    void setRollsBackHotJournal(bool value);
    // Both close an open connection when the value changes.
    void setFileName(const std::string& name);
    void setClientId(unsigned int id);

    // Runs `query` to its first step, with `items` bound in order.  False
    // when the handle is not open (silently) or preparing, binding or the
    // step fails (logged; lastResult holds the code).  The statement is
    // finalized before returning.
    bool executeQuery(const std::string& query);
    bool executeQuery(const std::string& query, const TBlobItemPtr& item);
    bool executeQuery(const std::string& query, const TBlobItemList& items);

    // Runs `query` and returns its statement positioned on the first row (or
    // past the end when there is none); an empty holder on any failure.  The
    // bound texts are copied, so `items` need not outlive the statement.
    // Further rows: sqlite3_step on the statement.
    TSqliteStmtPtr executeQueryWithResult(const std::string& query);
    TSqliteStmtPtr executeQueryWithResult(const std::string& query, const TBlobItemList& items);

    // Copies the bytes of `column` of the statement's current row into
    // `out`.  False, with `out` unchanged, when the statement is empty or
    // the column holds no byte (NULL, empty, out of range, no current row).
    static bool getBlob(const TSqliteStmtPtr& stmt, int column, std::string& out);

    // How long a write connection waits for a lock that another connection
    // holds before a statement fails with SQLITE_BUSY.
    static constexpr int kBusyTimeoutMs = 1500;

    int getLastResult() const { return lastResult; }
    bool isOpened() const { return db != nullptr && opened; }
    bool isReadOnly() const { return readOnly; }
    const std::string& getFileName() const { return fileName; }
    unsigned int getClientId() const { return clientId; }

protected:
    // Deletes the file (and whatever journal or WAL lies beside it) and
    // opens it anew, empty, for writing.  For a file whose contents are to
    // be replaced anyway and that SQLite cannot use.
    bool recreate();

    // For a statement run many times: prepared once, then run with
    // stepWithText for each value.  An empty holder (logged, lastResult set)
    // when the statement does not prepare.
    TSqliteStmtPtr prepareStatement(const std::string& query);
    // Binds `text` (not copied; it need only live through the call) to
    // parameter `index` of `stmt`, steps once and resets the statement for
    // the next run.  False (logged, lastResult set) when any of that fails.
    bool stepWithText(const TSqliteStmtPtr& stmt, int index, const std::string& text);

    // Has no effect on how the file is opened or read.
    bool encrypted;
    sqlite3* db;
    std::string fileName;
    bool readOnly;
    bool opened;
    // Code of the last SQLite call whose result matters to the caller;
    // callers that step a returned statement store the step's code here.
    int lastResult;
    unsigned int clientId;

private:
    // Resolves fileName into `path`, the name SQLite is given, and checks
    // that it names a regular file (or, for writing, nothing yet).  False
    // (logged, lastResult SQLITE_CANTOPEN) otherwise.
    bool usablePath(std::string& path);
    // Opens `path` into `db` with `flags`, stores the code in lastResult and
    // logs it.
    bool openConnection(const std::string& path, int flags);
    // Runs the validity check on the open connection.
    bool isDatabase();
    // Opens `path` for writing on a connection of its own and reads it, so
    // that SQLite rolls back its hot journal.
    bool rollBackHotJournal(const std::string& path);
    // Deletes `path`, with whatever journal or WAL was left beside it.
    bool deleteWithLeftovers(const std::string& path);
    // Prepares `query` and binds `items`.  `forResult` selects the log texts
    // of executeQueryWithResult and copies the texts, since its statement
    // outlives the call.  Raises execute_query_exception after logging.
    TSqliteStmtPtr prepareAndBind(const std::string& query, const TBlobItemList& items,
                                  bool forResult);

    // The resolved name of the open connection's file.
    std::string openedPath;
    bool rollsBackHotJournal;

    TDatabase(const TDatabase&) = delete;
    TDatabase& operator=(const TDatabase&) = delete;
};

}  // namespace qel

#endif  // QEL_DATABASE_TDATABASE_H_
