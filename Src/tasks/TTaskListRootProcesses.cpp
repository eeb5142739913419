/*
 * Reuses the settings, comparison and object building of the full process list, changing the type
 * name and root flag.
 */
#include "tasks/TTaskListRootProcesses.h"

namespace qel {

TTaskListRootProcesses::TTaskListRootProcesses() {}

TTaskListRootProcesses::~TTaskListRootProcesses() {}

const char* TTaskListRootProcesses::type() {
    return "list_root_proc";
}

void TTaskListRootProcesses::createObject() {
    createProcessesObject(true);
}

}  // namespace qel
