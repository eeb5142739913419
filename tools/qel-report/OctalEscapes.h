// The escapes of the inspection library's texts undone.  Listings, scan
// findings and memory lines write a line feed, carriage return and
// backslash inside a name as \012, \015 and \134; the mount table (and the
// mount points the statistics text copies from it) writes blanks, tabs and
// backslashes as \040, \011, \134.  Both are a backslash and three octal
// digits standing for one byte.
#ifndef TOOLS_QEL_REPORT_OCTALESCAPES_H_
#define TOOLS_QEL_REPORT_OCTALESCAPES_H_

#include <string>

namespace qelreport {

// `text` with every backslash followed by three octal digits (at most
// \377) replaced by the byte they stand for; any other backslash is kept.
std::string decodeOctalEscapes(const std::string& text);

}  // namespace qelreport

#endif  // TOOLS_QEL_REPORT_OCTALESCAPES_H_
