// "qel-report changes": builds each task's series of texts from kov-sim's
// records database (TextSeries), reads each text as its kind, compares it
// with the same task's text of its previous cycle and writes what changed
// (ChangeWriter).  A text that is the same as before (the same hash) is not
// read again.  It holds at most two texts of a task at a time, read.  One
// thread runs it.
#ifndef TOOLS_QEL_REPORT_CHANGESCOMMAND_H_
#define TOOLS_QEL_REPORT_CHANGESCOMMAND_H_

#include <ostream>
#include <string>

#include "ChangesCommandLine.h"

namespace qelreport {

class ChangesCommand {
public:
    explicit ChangesCommand(const ChangesCommandLine& line);

    // Writes the changes to `out` and what could not be read to `errors`
    // ("qel-report: DATABASE row ROW: task ID TYPE: REASON").  Returns the
    // exit status: 0, or 1 when the database, a report or a text could not
    // be read.
    int run(std::ostream& out, std::ostream& errors);

private:
    const ChangesCommandLine& line_;
};

}  // namespace qelreport

#endif  // TOOLS_QEL_REPORT_CHANGESCOMMAND_H_
