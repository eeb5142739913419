#ifndef QEL_TASKS_TTASKLISTROOTPROCESSES_H_
#define QEL_TASKS_TTASKLISTROOTPROCESSES_H_

#include <boost/shared_ptr.hpp>

#include "tasks/TTaskListProcesses.h"

namespace qel {

// The "list_root_proc" task: the process list of "list_proc", restricted to
// the processes whose real user id is 0.  Built on one thread, then run on
// the worker only.
class TTaskListRootProcesses : public TTaskListProcesses {
public:
    TTaskListRootProcesses();
    ~TTaskListRootProcesses() override;

    const char* type() override;
    // Makes a TObjectProcesses over root's processes.
    void createObject() override;
};

typedef boost::shared_ptr<TTaskListRootProcesses> TTaskListRootProcessesPtr;

}  // namespace qel

#endif  // QEL_TASKS_TTASKLISTROOTPROCESSES_H_
