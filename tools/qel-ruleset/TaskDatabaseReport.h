// What the library reads from a task database file: the rule-set version,
// the signed floor, the security level and the stored task records, each marked as made into
// a task or skipped.  The file is only opened for reading: it is never
// created, changed or, when it is no database, replaced.
#ifndef TOOLS_QEL_RULESET_TASKDATABASEREPORT_H_
#define TOOLS_QEL_RULESET_TASKDATABASEREPORT_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace qelruleset {

class TaskDatabaseReport {
public:
    struct Row {
        int64_t id;
        std::string text;
        bool read;           // the library made a task of it
        int32_t taskId = 0;  // that task's id, when it did
    };

    TaskDatabaseReport();

    // Reads the file at `path` through the library's database code.  False
    // with a one-line reason in `error` when it is missing, not a regular
    // file, not an SQLite database, or lacks the tasks or version table.
    // A file whose rows all fail still reads (see readsNoTask).
    bool read(const std::string& path, std::string& error);

    uint32_t version() const { return version_; }
    uint32_t signedFloor() const { return signedFloor_; }
    // The signedfloor row is no number: the library reads no task.
    bool signedFloorUnreadable() const { return signedFloorUnreadable_; }
    int32_t securityLevel() const { return securityLevel_; }
    const std::vector<Row>& rows() const { return rows_; }
    // The library would take no task from the file (and fall back to the
    // installed copy, or to the update task alone).
    bool readsNoTask() const;

    // "version N", "signed-floor N" (or "signed-floor unreadable"),
    // "security-level N", then one line per row in the
    // library's order: "task ROWID TEXT" or "skipped ROWID TEXT", where line
    // feeds, carriage returns, tabs and backslashes of TEXT are written as
    // \n, \r, \t and \\.
    std::string format() const;

private:
    uint32_t version_;
    uint32_t signedFloor_;
    bool signedFloorUnreadable_;
    int32_t securityLevel_;
    std::vector<Row> rows_;
};

}  // namespace qelruleset

#endif  // TOOLS_QEL_RULESET_TASKDATABASEREPORT_H_
