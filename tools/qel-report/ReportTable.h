// A decoded cycle report as a table for people:
//
//   FILE:LINE: rule-set version 1, 3 fragments
//     kind   task  type         start                 end                   took  hash / error
//     task      1  list_mounts  2024-05-01T12:00:00Z  2024-05-01T12:00:00Z   0 s  9F86D081884C
//     error    11                2024-05-01T12:00:01Z                              code 0: Not found /x
//
// A database row is headed "DATABASE row ID, recorded TIME".  Members not
// decoded are shown as "KEY": VALUE lines under their fragment, or under the
// heading for the report's own.
#ifndef TOOLS_QEL_REPORT_REPORTTABLE_H_
#define TOOLS_QEL_REPORT_REPORTTABLE_H_

#include <string>

#include "CycleReport.h"
#include "InputRecord.h"

namespace qelreport {

class ReportTable {
public:
    static std::string format(const InputRecord& record, const CycleReport& report,
                              bool fullHashes);

    // The first kShortHash characters of each ":"-separated part of `hash`
    // (a check_file fragment holds one text per file).
    static constexpr size_t kShortHash = 12;
    static std::string shortHash(const std::string& hash);
};

}  // namespace qelreport

#endif  // TOOLS_QEL_REPORT_REPORTTABLE_H_
