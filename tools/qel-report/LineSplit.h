// The lines of a text that ends each line with a line feed, as the
// library's texts do; a last line without one counts too.
#ifndef TOOLS_QEL_REPORT_LINESPLIT_H_
#define TOOLS_QEL_REPORT_LINESPLIT_H_

#include <string>
#include <vector>

namespace qelreport {

std::vector<std::string> splitLines(const std::string& text);

}  // namespace qelreport

#endif  // TOOLS_QEL_REPORT_LINESPLIT_H_
