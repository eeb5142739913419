// The command line of "qel-report changes": --db DATABASE [--json]
// [--task ID] [--rows FIRST[-LAST]] [--cycles FIRST[-LAST]]
// [--threshold PERCENT].  Only parses; ChangesCommand acts on it.
#ifndef TOOLS_QEL_REPORT_CHANGESCOMMANDLINE_H_
#define TOOLS_QEL_REPORT_CHANGESCOMMANDLINE_H_

#include <stdint.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qelreport {

// FIRST-LAST, both ends included; "N" is N-N, "N-" has no end.
struct NumberRange {
    int64_t first = 0;
    int64_t last = std::numeric_limits<int64_t>::max();
    bool contains(int64_t n) const { return n >= first && n <= last; }
};

class ChangesCommandLine {
public:
    ChangesCommandLine();

    // Parses the words after "changes".  False with a one-line usage error
    // in `error`.
    bool parse(const std::vector<std::string>& args, std::string& error);

    bool help() const { return help_; }
    bool json() const { return json_; }
    const std::string& database() const { return database_; }
    const std::optional<int64_t>& task() const { return task_; }
    const std::optional<NumberRange>& rows() const { return rows_; }
    const std::optional<NumberRange>& cycles() const { return cycles_; }
    double thresholdPercent() const { return threshold_; }

    static const char* usage();

private:
    bool help_;
    bool json_;
    std::string database_;
    std::optional<int64_t> task_;
    std::optional<NumberRange> rows_;
    std::optional<NumberRange> cycles_;
    double threshold_;
};

}  // namespace qelreport

#endif  // TOOLS_QEL_REPORT_CHANGESCOMMANDLINE_H_
