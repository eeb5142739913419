// The command line of qel-report: [--db DATABASE | FILE] [--json] [--full].
// Only parses; main.cpp acts on it.
#ifndef TOOLS_QEL_REPORT_COMMANDLINE_H_
#define TOOLS_QEL_REPORT_COMMANDLINE_H_

#include <string>
#include <vector>

namespace qelreport {

class CommandLine {
public:
    CommandLine();

    // Parses the words after the program name.  False with a one-line
    // usage error in `error`.
    bool parse(const std::vector<std::string>& args, std::string& error);

    bool help() const { return help_; }
    bool json() const { return json_; }
    bool fullHashes() const { return fullHashes_; }
    // The records database of kov-sim; empty when reports come as lines.
    const std::string& database() const { return database_; }
    // The file of report lines, "-" for standard input (also when neither a
    // file nor a database is given); empty with a database.
    const std::string& file() const { return file_; }

    static const char* usage();

private:
    bool help_;
    bool json_;
    bool fullHashes_;
    std::string database_;
    std::string file_;
};

}  // namespace qelreport

#endif  // TOOLS_QEL_REPORT_COMMANDLINE_H_
