// Mount lines of the list_mounts task, read and compared: one line of the
// mount table per mount (device, mount point, type, options, two numbers),
// names written with the table's octal escapes (\040 a blank).  A mount is
// its whole line, so a mount whose options changed is one line removed and
// one added.  Plain values.
#ifndef TOOLS_QEL_REPORT_MOUNTLINESCHANGES_H_
#define TOOLS_QEL_REPORT_MOUNTLINESCHANGES_H_

#include <string>
#include <vector>

#include "TextChange.h"

namespace qelreport {

class MountLinesChanges {
public:
    // The lines of a mount text, as written.  False with a reason naming
    // the line (from 1) when one is empty or has fewer than three words.
    static bool parse(const std::string& text, std::vector<std::string>& lines,
                      std::string& error);

    // Appends the lines added, then those removed (decoded), counting a
    // line written twice twice.
    static void compare(const std::vector<std::string>& before,
                        const std::vector<std::string>& after, std::vector<TextChange>& changes);
};

}  // namespace qelreport

#endif  // TOOLS_QEL_REPORT_MOUNTLINESCHANGES_H_
