// Process lists of the list_proc and list_root_proc tasks, read and
// compared.  A list is {"processes":[record, ...]} with, when the task
// reports environments, ,"xenv":[{"0":TEXT}, ...]; each record holds the
// members its task's filter selects (name, exe, cmd, parent, uid, xenv,
// pid, ppid, threads).  A process is its pid with its name and command
// line, or, where the filter leaves the pid out, its name, command line and
// parent; so a pid whose program or command line changed is one process
// removed and one added.  A field cut to the list's bounds ("<cut>", alone
// or after the first bytes) matches whatever the other list holds there.
// Plain values.
#ifndef TOOLS_QEL_REPORT_PROCESSLISTCHANGES_H_
#define TOOLS_QEL_REPORT_PROCESSLISTCHANGES_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "TextChange.h"

namespace qelreport {

struct ProcessList {
    struct Process {
        std::optional<int64_t> pid;
        std::string name, cmd, parent;
    };
    std::vector<Process> processes;     // in text order
    std::vector<std::string> environments;  // the "xenv" table, in order
};

class ProcessListChanges {
public:
    // Reads a process list.  False with a reason when the text is no JSON
    // object with a "processes" array of objects, a member of a record is
    // not of its type, or "xenv" is not an array of one-member objects.
    static bool parse(const std::string& text, ProcessList& list, std::string& error);

    // Appends the processes added, those removed, then the environment
    // texts added and removed.
    static void compare(const ProcessList& before, const ProcessList& after,
                        std::vector<TextChange>& changes);

    // "PID NAME: CMD", or "NAME: CMD (parent PARENT)" without a pid.
    static std::string key(const ProcessList::Process& process);
};

}  // namespace qelreport

#endif  // TOOLS_QEL_REPORT_PROCESSLISTCHANGES_H_
