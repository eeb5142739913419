#ifndef QEL_TASKS_TTASKMANAGER_H_
#define QEL_TASKS_TTASKMANAGER_H_

#include <stdint.h>

#include <boost/shared_ptr.hpp>

#include "tasks/TTask.h"

namespace qel {

// Owns the library's task list and the rule-set version that came with it.
// Built and rebuilt on one thread at a time (the host's inside qelInit, the
// worker after a rule-set update); the worker walks `tasks` directly.
class TTaskManager {
public:
    TTaskManager();
    virtual ~TTaskManager();

    // Rebuilds `tasks` and `version` from the stored rule set.
    void initTaskList();

    uint32_t version;
    TTaskList tasks;

private:
    TTaskManager(const TTaskManager&) = delete;
    TTaskManager& operator=(const TTaskManager&) = delete;
};

typedef boost::shared_ptr<TTaskManager> TTaskManagerPtr;

}  // namespace qel

#endif  // QEL_TASKS_TTASKMANAGER_H_
