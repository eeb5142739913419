// Reports given as lines of text: a file or standard input read whole, then
// cut into one record per line.
#ifndef TOOLS_QEL_REPORT_LINEINPUT_H_
#define TOOLS_QEL_REPORT_LINEINPUT_H_

#include <string>
#include <vector>

#include "InputRecord.h"

namespace qelreport {

class LineInput {
public:
    // One record per line of `text`, numbered from 1, with `source` as their
    // source.  A line ends at a line feed (a carriage return before it is
    // dropped); the last line needs none.  Lines holding only blanks are
    // passed over, but still counted.
    static std::vector<InputRecord> split(const std::string& source, const std::string& text);

    // Reads the whole file at `path`, or standard input for "-".  False with
    // a one-line reason in `error`.
    static bool read(const std::string& path, std::string& text, std::string& error);

    // The name that records of `path` carry: "<stdin>" for "-".
    static std::string sourceName(const std::string& path);
};

}  // namespace qelreport

#endif  // TOOLS_QEL_REPORT_LINEINPUT_H_
