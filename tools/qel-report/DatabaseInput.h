// Reports recorded by kov-sim: the rows of kind 602 (cycle reports) of the
// reports table of its records database, with the time of each row.  The
// file is opened read-only, so it is never created or changed, and it may
// be read while kov-sim runs.
#ifndef TOOLS_QEL_REPORT_DATABASEINPUT_H_
#define TOOLS_QEL_REPORT_DATABASEINPUT_H_

#include <string>
#include <vector>

#include "InputRecord.h"

namespace qelreport {

class DatabaseInput {
public:
    // The report kind of the cycle reports.
    static const int kCycleReportKind = 602;

    // Appends the cycle reports of the database at `path` to `records`,
    // oldest first.  A table without a time column (rows then carry none)
    // or an id column (its row ids are used) still reads.  False with a
    // one-line reason in `error` when the file is missing, is no SQLite
    // database or has no reports table with kind and text columns.
    static bool read(const std::string& path, std::vector<InputRecord>& records,
                     std::string& error);
};

}  // namespace qelreport

#endif  // TOOLS_QEL_REPORT_DATABASEINPUT_H_
