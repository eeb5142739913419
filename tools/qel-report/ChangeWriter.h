// Writes the changes of each cycle, as lines for a reader or as one JSON
// object per change for a log pipeline.  Texts from the device are escaped
// as every tool here prints them (TerminalText), in the JSON too, so that
// each value is well-formed UTF-8 and every escape can be undone.  One
// thread uses a writer.
//
// Lines: a heading per cycle, one per task with changes, then one per
// change: "+ ITEM KEY" added, "- ITEM KEY" removed, "~ ITEM KEY: ATTRIBUTE
// BEFORE → AFTER" changed (a listed entry's attributes on one line, after
// its change code), "! listing cut at FOLDER".
#ifndef TOOLS_QEL_REPORT_CHANGEWRITER_H_
#define TOOLS_QEL_REPORT_CHANGEWRITER_H_

#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

#include <json/value.h>

#include "TextChange.h"

namespace qelreport {

// Where a set of changes comes from.
struct ChangeContext {
    int64_t row = 0;      // the cycle report's row
    std::string recorded; // kov-sim's time of the row
    int64_t against = 0;  // the row of the cycle compared with
    int64_t taskId = 0;
    std::string type;
};

class ChangeWriter {
public:
    ChangeWriter(bool json, std::ostream& out);

    // Starts the cycle of `context` (its row, cycle and time).
    void beginCycle(const ChangeContext& context);
    // The changes of one task in the cycle begun; none writes nothing.
    void write(const ChangeContext& context, const std::vector<TextChange>& changes);
    // Ends the cycle: `compared` tells whether any task had a text to
    // compare with.  The lines then say "no change" or "nothing to compare
    // with" where the cycle had no change.
    void endCycle(bool compared);

    // The line of one change, or of consecutive changed attributes of one
    // item (`count` of them from `first`), without indentation.
    static std::string line(const std::vector<TextChange>& changes, size_t first, size_t count);
    static Json::Value json(const ChangeContext& context, const TextChange& change);

private:
    // "row ROW, recorded TIME" of the cycle begun.
    std::string heading() const;

    bool json_;
    std::ostream& out_;
    ChangeContext cycle_;
    bool cycleHasChanges_;
};

}  // namespace qelreport

#endif  // TOOLS_QEL_REPORT_CHANGEWRITER_H_
