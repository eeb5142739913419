// Columns of text lined up with blanks, as a terminal shows them: each
// column as wide as its widest cell, two blanks between columns, no blanks
// at the ends of lines.  A note is a line of its own under the row before
// it, starting where the second column starts.
#ifndef TOOLS_QEL_REPORT_TEXTTABLE_H_
#define TOOLS_QEL_REPORT_TEXTTABLE_H_

#include <string>
#include <vector>

namespace qelreport {

class TextTable {
public:
    // `rightAligned` marks the columns whose cells are lined up on the right
    // (numbers); the others on the left.
    explicit TextTable(const std::vector<bool>& rightAligned);

    // A row of cells; missing cells at the end are empty.
    void addRow(const std::vector<std::string>& cells);
    void addNote(const std::string& text);

    // Every line prefixed by `indent`, each ended by a line feed.
    std::string format(const std::string& indent) const;

private:
    struct Line {
        bool note;
        std::vector<std::string> cells;
    };

    std::vector<bool> rightAligned_;
    std::vector<Line> lines_;
};

}  // namespace qelreport

#endif  // TOOLS_QEL_REPORT_TEXTTABLE_H_
