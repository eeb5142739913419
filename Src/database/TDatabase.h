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
// journal or WAL left beside it) and created anew, empty.  Every failure is
// reported through the result, getLastResult() and the log; nothing is
// raised to callers.  A handle is used by one thread at a time; the
// connection itself runs in SQLite's serialized mode with a private cache,
// and other handles or processes may use the same file.
class TDatabase {
public:
    TDatabase();
    // Closes an open connection.
    virtual ~TDatabase();

    // Opens fileName in the mode set by setReadOnly.  False when the name is
    // empty, a connection is already open (it stays open, lastResult 0), the
    // file cannot be opened, or it is not a usable database; lastResult then
    // holds SQLite's code.
    virtual bool openDb();
    // Switches to read mode and opens, but only an existing file: a missing
    // one gives false with lastResult SQLITE_CANTOPEN and is not created.
    bool openForRead();
    // Closes the connection, if any.  Always true: a connection that stays
    // busy (a statement of it is still held) is handed to SQLite, which frees
    // it once its last statement is finalized.  lastResult is kept.
    bool closeDb();

    void setReadOnly(bool value);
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

    int getLastResult() const { return lastResult; }
    bool isOpened() const { return db != nullptr && opened; }
    bool isReadOnly() const { return readOnly; }
    const std::string& getFileName() const { return fileName; }
    unsigned int getClientId() const { return clientId; }

protected:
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
    // Opens the connection in `db`, stores the code in lastResult and logs it.
    bool openConnection(int flags);
    // Deletes the file that turned out not to be a database, with whatever
    // journal or WAL was left beside it.
    bool deleteWithLeftovers();
    // Prepares `query` and binds `items`.  `forResult` selects the log texts
    // of executeQueryWithResult and copies the texts, since its statement
    // outlives the call.  Raises execute_query_exception after logging.
    TSqliteStmtPtr prepareAndBind(const std::string& query, const TBlobItemList& items,
                                  bool forResult);

    TDatabase(const TDatabase&) = delete;
    TDatabase& operator=(const TDatabase&) = delete;
};

}  // namespace qel

#endif  // QEL_DATABASE_TDATABASE_H_
