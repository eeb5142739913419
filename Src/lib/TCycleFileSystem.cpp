#include "lib/TCycleFileSystem.h"

#include "observer/TErrorSimpleConsoleMsg.h"
#include "utils/QelLog.h"

namespace qel {

TCycleFileSystem::TCycleFileSystem(Carried& carried, TFileSystem& calls)
    : carried(carried), callBudget(carried.spent), guarded(calls) {
    guarded.adoptUnclosed(carried.unclosed);
    carried.unclosed.clear();
    guarded.startCycle(&callBudget);
    logUnread();
}

TCycleFileSystem::~TCycleFileSystem() {
    // Last served first: an observer served twice gets its first file
    // system back.
    for (auto it = served.rbegin(); it != served.rend(); ++it) {
        it->first->setFileSystem(it->second);
        it->first->setCycleBudget(nullptr);
    }
    served.clear();
    guarded.startCycle(nullptr);
    carried.spent = callBudget.spent();
    carried.unclosed = guarded.takeUnclosed();
}

void TCycleFileSystem::serve(const TObserverPtr& observer) {
    if (!observer) {
        return;
    }
    for (const auto& entry : served) {
        if (entry.first == observer) {
            return;
        }
    }
    served.emplace_back(observer, &observer->fileSystem());
    observer->setFileSystem(&guarded);
    observer->setCycleBudget(&callBudget);
}

void TCycleFileSystem::report(int32_t taskId, TErrorList& errors) {
    logUnread();
    for (const std::string& record : callBudget.takeRecords()) {
        if (TCallBudget::isWarning(record)) {
            QEL_WARN(record);
        }
        TErrorSimpleConsoleMsg::add(errors, taskId, record);
    }
}

void TCycleFileSystem::logUnread() {
    for (const std::string& path : guarded.takeUnread()) {
        QEL_WARN("Cannot read " << path);
    }
}

}  // namespace qel
