// Shows reports one after the other, as tables or as JSON lines; a record
// that is no report gets a one-line message on the error stream instead
// ("qel-report: FILE:LINE: not a report: REASON") and the next record is
// shown as usual.
#ifndef TOOLS_QEL_REPORT_REPORTVIEWER_H_
#define TOOLS_QEL_REPORT_REPORTVIEWER_H_

#include <ostream>
#include <vector>

#include "InputRecord.h"

namespace qelreport {

class ReportViewer {
public:
    ReportViewer(bool json, bool fullHashes);

    // Shows `record` on `out`.  False when it is no report.
    bool show(const InputRecord& record, std::ostream& out, std::ostream& errors);

    // Shows every record; false when one of them is no report.
    bool showAll(const std::vector<InputRecord>& records, std::ostream& out,
                 std::ostream& errors);

    // The message of a record that is no report, without the line feed.
    static std::string refusal(const InputRecord& record, const std::string& reason);

private:
    bool json_;
    bool fullHashes_;
    size_t shown_;
};

}  // namespace qelreport

#endif  // TOOLS_QEL_REPORT_REPORTVIEWER_H_
