// Scan texts of the scan task, read and compared: one line per file with a
// finding, its path (with the library's escapes \012, \015, \134; blanks as
// they are), a blank and the code of the finding in decimal.  A finding is
// its file; one whose code changed is one change of its "code".  Plain
// values.
#ifndef TOOLS_QEL_REPORT_SCANTEXTCHANGES_H_
#define TOOLS_QEL_REPORT_SCANTEXTCHANGES_H_

#include <string>
#include <utility>
#include <vector>

#include "TextChange.h"

namespace qelreport {

// (decoded path, code) in text order.
typedef std::vector<std::pair<std::string, std::string>> ScanFindings;

class ScanTextChanges {
public:
    // False with a reason naming the line (from 1) when one does not end in
    // a blank and a decimal code after a path.
    static bool parse(const std::string& text, ScanFindings& findings, std::string& error);

    // Appends the findings added, those removed, then those whose code
    // changed.  A file named twice counts once, with its first code.
    static void compare(const ScanFindings& before, const ScanFindings& after,
                        std::vector<TextChange>& changes);
};

}  // namespace qelreport

#endif  // TOOLS_QEL_REPORT_SCANTEXTCHANGES_H_
