/*
 * Turns the words after the program name into the flags and the one input that the getters return.
 * parse goes through the words once, setting flags and collecting everything that is no option as
 * a file, then checks the rules that span several words. It adds to the members and resets none of
 * them, so an object is meant for one call. The getters are meaningful only once parse has
 * returned true.
 */
#include "CommandLine.h"

namespace qelreport {

namespace {

const char kUsage[] =
    "Usage: qel-report [--json] [--full] --db DATABASE\n"
    "       qel-report [--json] [--full] [FILE | -]\n"
    "       qel-report changes --db DATABASE [OPTION...]   (see qel-report changes --help)\n"
    "       qel-report --help\n"
    "Shows the cycle reports of the inspection library as tables: the rule-set\n"
    "version, then one row per fragment with the task id, the task type, the\n"
    "start and end of the run (ISO 8601, UTC), how long it took and the hash\n"
    "of the collected text, or, for an error record, its code and message.\n"
    "\n"
    "Reports come from kov-sim's records database (--db: the rows of kind 602\n"
    "of its reports table, with the time kov-sim recorded them), or from FILE\n"
    "or standard input, one report per line (blank lines are passed over).\n"
    "\n"
    "Members the viewer does not know are shown as \"KEY\": VALUE under their\n"
    "fragment (or under the report's first line), never dropped.  A line that\n"
    "is no report is named on standard error as\n"
    "  qel-report: FILE:LINE: not a report: REASON\n"
    "and the other lines are still shown.\n"
    "\n"
    "\"changes\" is a command word: a file named changes is given as ./changes.\n"
    "\n"
    "Options:\n"
    "  --db DATABASE  read the reports recorded by kov-sim (the file is only read)\n"
    "  --json         one JSON object per report, with named keys, instead of tables\n"
    "  --full         whole hashes; tables otherwise show their first 12 digits\n"
    "                 (of each file's text for check_file); JSON always has them whole\n"
    "  --help         show this text\n"
    "Exit status: 0 when every report was read, 1 when a line is no report or\n"
    "the input cannot be read, 2 on a usage error.\n";

}  // namespace

CommandLine::CommandLine() : help_(false), json_(false), fullHashes_(false) {}

const char* CommandLine::usage() {
    return kUsage;
}

bool CommandLine::parse(const std::vector<std::string>& args, std::string& error) {
    const std::string see = " (see qel-report --help)";
    std::vector<std::string> files;
    bool optionsEnd = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty word goes in with the files so that it is refused below as an empty file name,
        // not as an unknown option. A lone "-" is a file too, and after "--" even "--json" is one.
        if (optionsEnd || arg.empty() || arg[0] != '-' || arg == "-") {
            files.push_back(arg);
        } else if (arg == "--") {
            optionsEnd = true;
        } else if (arg == "--help" || arg == "-h") {
            // Help ends the parse at once: later words are not looked at, the checks after the
            // loop are skipped and file_ stays empty. An error in an earlier word still wins.
            help_ = true;
            return true;
        } else if (arg == "--json") {
            json_ = true;
        } else if (arg == "--full") {
            fullHashes_ = true;
        } else if (arg == "--db") {
            if (i + 1 >= args.size()) {
                error = "--db needs a file" + see;
                return false;
            }
            // An empty database_ stands for "not given yet". That works because an empty value is
            // refused just below.
            if (!database_.empty()) {
                error = "--db given twice" + see;
                return false;
            }
            // The next word is taken as it stands, even with a leading "-", and ++i keeps the loop
            // from reading it again.
            database_ = args[++i];
            if (database_.empty()) {
                error = "--db needs a file" + see;
                return false;
            }
        } else {
            error = "unknown option " + arg + see;
            return false;
        }
    }
    if (files.size() > 1) {
        error = "more than one file given" + see;
        return false;
    }
    if (!database_.empty() && !files.empty()) {
        error = "give either --db DATABASE or a file" + see;
        return false;
    }
    if (!files.empty() && files[0].empty()) {
        error = "an empty file name" + see;
        return false;
    }
    // With a database file_ stays empty, so after a successful parse without help exactly one of
    // the two is set.
    if (database_.empty()) {
        file_ = files.empty() ? "-" : files[0];
    }
    return true;
}

}  // namespace qelreport
