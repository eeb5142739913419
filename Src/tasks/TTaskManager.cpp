#include "tasks/TTaskManager.h"

#include "utils/QelLog.h"

namespace qel {

TTaskManager::TTaskManager() : version(0) {}

TTaskManager::~TTaskManager() {}

void TTaskManager::initTaskList() {
    QEL_DEBUG("Build tasks..");
    tasks.clear();
    QEL_DEBUG("..tasks read..");
}

}  // namespace qel
