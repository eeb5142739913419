#ifndef QEL_DATABASE_TQELDATABASE_H_
#define QEL_DATABASE_TQELDATABASE_H_

#include <stdint.h>

#include <string>

#include <boost/shared_ptr.hpp>

#include "database/TEncryptedDatabase.h"
#include "tasks/TTask.h"

namespace qel {

// The SQLite file that holds the rule set: the task records, the rule-set
// version and the library-wide security level.  Every operation opens the
// file, works and closes it again.  A handle is used by one thread at a
// time; SQLite's locking protects the file against other processes.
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

    // Appends the stored tasks to `list` and sets `version`.  Also sets the
    // library-wide security level from the stored one.  False when the file
    // cannot be opened, has no version table, or yields no task.
    bool readTasks(TTaskList& list, uint32_t& version);

    // Replaces the stored rule set with `list`, `version` and the security
    // level `level`, in one transaction.  False, with the previous rule set
    // left in place, when any step fails.
    bool writeTasks(const TTaskList& list, uint32_t version, bool levelChanged, int32_t level);

    // Stores only the security level.  False when it was not written.
    bool storeSecurityLevel(int32_t level);

private:
    // The stored version, 0 without a version row, -1 when the query fails.
    int64_t readRulesSetVersion();
    bool readAndCreateTasks(TTaskList& list, uint32_t version);
    void readSecurityLevel();
    bool prepareTables(bool clear);
    // The new row id, or -1.
    int64_t writeTask(TTask& task);
    bool writeSecurityLevel(int32_t level);
    // Runs the whole write in a transaction: 1 when it committed, 0 when the
    // commit failed, kTaskNotWritten when a task could not be stored.
    // Raises std::exception when the tables or the version cannot be
    // written; the transaction is then rolled back.
    static constexpr int kTaskNotWritten = -1;
    int writeAll(const TTaskList& list, uint32_t version, int32_t level);

    bool versionRequired;
};

typedef boost::shared_ptr<TQelDatabase> TQelDatabasePtr;

}  // namespace qel

#endif  // QEL_DATABASE_TQELDATABASE_H_
