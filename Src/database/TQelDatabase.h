#ifndef QEL_DATABASE_TQELDATABASE_H_
#define QEL_DATABASE_TQELDATABASE_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <boost/shared_ptr.hpp>

#include "database/TEncryptedDatabase.h"
#include "tasks/TTask.h"

namespace qel {

class TTaskFactory;
class TTaskRecordReader;

// The SQLite file that holds the rule set: the task records, the rule-set
// version, the signed floor and the library-wide security level.  Every
// operation opens the file, works and closes it again.  A handle is used by
// one thread at a time; SQLite's locking protects the file against other
// processes.
class TQelDatabase : public TEncryptedDatabase {
public:
    // The copy written by rule-set updates, and the copy installed with the
    // library.
    static const char kWritableDir[];
    static const char kInstalledDir[];

    // Points the handle at the writable or the installed copy; tests move
    // it elsewhere with setFileName.
    explicit TQelDatabase(bool writable);
    ~TQelDatabase() override;

    // The built-in path of the writable or installed copy.
    static std::string defaultFileName(bool writable);

    // What a read found in the file besides its tasks.
    struct Contents {
        // The file was read to its end without an error: whatever it holds
        // besides tasks can be trusted.
        bool complete = false;
        // The version table was read; then the version row, and the
        // seclevel row.
        bool versionRead = false;
        bool hasVersion = false;
        uint32_t version = 0;
        bool hasLevel = false;
        int32_t level = 0;
        // The signedfloor row: the highest signed version of a rule set
        // stored here (0 without the row).  A row that is no unsigned
        // 32-bit decimal number makes the whole read fail, with
        // `badSignedFloor` set.
        uint32_t signedFloor = 0;
        bool badSignedFloor = false;
    };

    // Appends the stored tasks to `list` and sets `version`.  Also sets the
    // library-wide security level from the stored one (0 when none is
    // stored; left as it is when it cannot be read).  False when the file
    // cannot be opened, has no version table, holds a signedfloor row that
    // is no number, or yields no task.
    bool readTasks(TTaskList& list, uint32_t& version);

    // As readTasks, but leaves the library-wide security level alone and
    // tells in `contents` what the file holds.  A read that fails half-way
    // (a damaged page) appends nothing.
    bool readTasks(TTaskList& list, Contents& contents);

    // Replaces the stored rule set with `list`, `version`, the security
    // level `level` and the signed floor `signedFloor` (0 writes no
    // signedfloor row), in one transaction.  False, with the previous rule
    // set left in place, when any step fails.  A file that SQLite finds
    // damaged is replaced by a new one first.
    bool writeTasks(const TTaskList& list, uint32_t version, int32_t level,
                    uint32_t signedFloor = 0);

    // Stores only the security level.  False when it was not written.
    bool storeSecurityLevel(int32_t level);

private:
    // Reads the version row into `contents`.  False when the query fails
    // (no version table, for one).
    bool readRulesSetVersion(Contents& contents);
    // Appends the tasks of the tasks table, if there is one, to `list`.
    // False when the table cannot be read to its end; `list` is then
    // unchanged.
    bool readAndCreateTasks(TTaskList& list, uint32_t version);
    // Appends the tasks that the stored record `text` describes to `list`,
    // as the factory's getTasks makes them.  False (logged) when it
    // describes no task.
    static bool makeTasks(const TTaskFactory& factory, TTaskRecordReader& reader,
                          const char* text, size_t length, uint32_t version,
                          TTaskList& list);
    // Reads the seclevel row into `contents`.  False when the query fails.
    bool readSecurityLevel(Contents& contents);
    // Reads the signedfloor row into `contents`.  False (logged) when the
    // query fails or the row holds no unsigned 32-bit decimal number.
    bool readSignedFloor(Contents& contents);
    bool prepareTables(bool clear);
    // Stores one task with the prepared insert statement, its text bound to
    // `parameter`.  The new row id, or -1.
    int64_t writeTask(const TSqliteStmtPtr& insert, int parameter, TTask& task);
    bool writeSecurityLevel(int32_t level);
    // Runs the whole write in a transaction: 1 when it committed, 0 when the
    // commit failed, kTaskNotWritten when a task could not be stored.
    // Raises std::exception when the tables or the version cannot be
    // written; the transaction is then rolled back.  The code of the
    // statement that failed is kept in writeFailure.
    static constexpr int kTaskNotWritten = -1;
    int writeAll(const TTaskList& list, uint32_t version, int32_t level, uint32_t signedFloor);
    // writeAll with its exception caught (logged): its result, or 0.
    int tryWriteAll(const TTaskList& list, uint32_t version, int32_t level,
                    uint32_t signedFloor);

    bool versionRequired;
    int writeFailure;
};

typedef boost::shared_ptr<TQelDatabase> TQelDatabasePtr;

}  // namespace qel

#endif  // QEL_DATABASE_TQELDATABASE_H_
