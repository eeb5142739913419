#include "ChangesCommandLine.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace qelreport {

namespace {

const char kUsage[] =
    "Usage: qel-report changes --db DATABASE [--json] [--task ID]\n"
    "           [--rows FIRST[-LAST] | --cycles FIRST[-LAST]] [--threshold PERCENT]\n"
    "       qel-report changes --help\n"
    "Shows what changed in each task's text from one cycle to the next, in the\n"
    "order the cycles ran, from kov-sim's records database (one device):\n"
    "processes and environments added and removed, listed entries added,\n"
    "removed or changed (each changed attribute as before -> after, with a\n"
    "change code), mounts added and removed, scan findings added, removed or\n"
    "with another code, file checks whose verdict or hash changed, file\n"
    "systems and processes' memory that moved by more than the threshold.\n"
    "\n"
    "Options:\n"
    "  --db DATABASE        kov-sim's records database (the file is only read)\n"
    "  --json               one JSON object per change, for a log pipeline\n"
    "  --task ID            only the task with this id\n"
    "  --rows FIRST[-LAST]  only the cycles whose report is in these rows\n"
    "                       (\"N\": that row alone, \"N-\": from it on)\n"
    "  --cycles FIRST[-LAST]  only these cycle reports, counted from 1 in the\n"
    "                       order of their rows (a cycle that sent no report\n"
    "                       is not counted)\n"
    "  --threshold PERCENT  free space and resident memory count as changed\n"
    "                       when they moved by more than this (default 1)\n"
    "  --help               show this text\n"
    "Earlier cycles are still read, so that the first cycle shown is compared\n"
    "with the one before it.  A hash that no stored text has is named on\n"
    "standard error; so is a text that cannot be read as its kind, which is\n"
    "then passed over.\n"
    "Exit status: 0, 1 when a report or a text could not be read or the\n"
    "database cannot be, 2 on a usage error.\n";

bool parseNumber(const std::string& text, int64_t& value) {
    if (text.empty() || text.size() > 18) {
        return false;
    }
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return true;
}

bool parseRange(const std::string& text, NumberRange& range) {
    const size_t dash = text.find('-');
    if (dash == std::string::npos) {
        if (!parseNumber(text, range.first)) {
            return false;
        }
        range.last = range.first;
        return true;
    }
    if (!parseNumber(text.substr(0, dash), range.first)) {
        return false;
    }
    if (dash + 1 == text.size()) {
        return true;
    }
    return parseNumber(text.substr(dash + 1), range.last) && range.last >= range.first;
}

}  // namespace

ChangesCommandLine::ChangesCommandLine() : help_(false), json_(false), threshold_(1.0) {}

const char* ChangesCommandLine::usage() {
    return kUsage;
}

bool ChangesCommandLine::parse(const std::vector<std::string>& args, std::string& error) {
    const std::string see = " (see qel-report changes --help)";
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            help_ = true;
            return true;
        }
        if (arg == "--json") {
            json_ = true;
            continue;
        }
        if (arg != "--db" && arg != "--task" && arg != "--rows" && arg != "--cycles" &&
            arg != "--threshold") {
            error = (arg.empty() || arg[0] != '-' ? "unexpected word " : "unknown option ") +
                    arg + see;
            return false;
        }
        if (i + 1 >= args.size() || args[i + 1].empty()) {
            error = arg + " needs a value" + see;
            return false;
        }
        const std::string& value = args[++i];
        if (arg == "--db") {
            if (!database_.empty()) {
                error = "--db given twice" + see;
                return false;
            }
            database_ = value;
        } else if (arg == "--task") {
            int64_t id = 0;
            if (!parseNumber(value, id)) {
                error = "--task needs a task id, not " + value + see;
                return false;
            }
            task_ = id;
        } else if (arg == "--rows" || arg == "--cycles") {
            NumberRange range;
            if (!parseRange(value, range)) {
                error = arg + " needs FIRST, FIRST- or FIRST-LAST, not " + value + see;
                return false;
            }
            (arg == "--rows" ? rows_ : cycles_) = range;
        } else {
            char* end = nullptr;
            errno = 0;
            const double percent = std::strtod(value.c_str(), &end);
            if (errno != 0 || end != value.c_str() + value.size() || !std::isfinite(percent) ||
                percent < 0) {
                error = "--threshold needs a percentage, not " + value + see;
                return false;
            }
            threshold_ = percent;
        }
    }
    if (database_.empty()) {
        error = "changes needs --db DATABASE" + see;
        return false;
    }
    if (rows_ && cycles_) {
        error = "give either --rows or --cycles" + see;
        return false;
    }
    return true;
}

}  // namespace qelreport
