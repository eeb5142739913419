// One report as it came in, before it is decoded: where it came from, when
// kov-sim recorded it (when known) and its text.
#ifndef TOOLS_QEL_REPORT_INPUTRECORD_H_
#define TOOLS_QEL_REPORT_INPUTRECORD_H_

#include <stdint.h>

#include <string>

namespace qelreport {

struct InputRecord {
    // The file or database name as given; "<stdin>" for standard input.
    std::string source;
    // The line number (from 1) in a file, the row id in a database.
    int64_t position = 0;
    bool fromDatabase = false;
    // kov-sim's time of the row, as it recorded it; empty for lines.
    std::string recorded;
    std::string text;

    // "FILE:LINE" or "DATABASE row ID", for messages and headings.
    std::string where() const {
        return fromDatabase ? source + " row " + std::to_string(position)
                            : source + ":" + std::to_string(position);
    }
};

}  // namespace qelreport

#endif  // TOOLS_QEL_REPORT_INPUTRECORD_H_
