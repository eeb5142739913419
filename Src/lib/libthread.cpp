// The worker thread: one check cycle per thread.
#include <pthread.h>

#include <exception>
#include <string>

#include <boost/thread/lock_guard.hpp>
#include <boost/weak_ptr.hpp>
#include <json/value.h>

#include "QelGlobals.h"
#include "observer/FastWriter2.h"
#include "observer/TError.h"
#include "observer/TObserver.h"
#include "tasks/TTaskManager.h"
#include "tasks/TTaskUpdate.h"
#include "utils/QelLog.h"
#include "utils/TThreadPriority.h"

namespace qel {

namespace {

const size_t kWorkerStackSize = 131072;
// Kind of the check-cycle report.
const int kReportKind = 602;

// Clears threadStarted when the worker ends, however it ends: a flag left
// raised would refuse every later qelCheck.
class RunningFlagReset {
public:
    RunningFlagReset() {}
    ~RunningFlagReset() { threadStarted = false; }

private:
    RunningFlagReset(const RunningFlagReset&) = delete;
    RunningFlagReset& operator=(const RunningFlagReset&) = delete;
};

// Runs the tasks, lets the error records report themselves and sends the
// report.  Sets `updateReceived` when the update task stored a rule set, and
// `ran` to the manager whose list ran.  The locals are released in reverse
// order: errors, report, observer, then the manager, which may be the last
// reference to it.
void runCycle(bool& updateReceived, boost::weak_ptr<TTaskManager>& ran) {
    TTaskManagerPtr manager = boost::atomic_load(&taskManager);
    if (!manager) {
        return;
    }
    ran = manager;
    TObserverPtr observer = getObserver();
    Json::Value report(Json::objectValue);
    report["43"] = Json::UInt(manager->version);
    report["35"] = Json::Value(Json::arrayValue);
    TErrorList errors;

    for (const TTaskPtr& task : manager->tasks) {
        if (!task) {
            continue;
        }
        Json::Value fragment;
        QEL_DEBUG("Execute the task #" << task->getId() << " " << task->type());
        int r = task->run(fragment, errors);
        if (r == 0) {
            QEL_DEBUG("successfully completed.");
            if (!fragment.empty()) {
                report["35"].append(fragment);
            }
            task->setMaxRunCount(task->getMaxRunCount() - 1);
            if (task->getMaxRunCount() == 0) {
                QEL_DEBUG("Max run count reached. Disable");
                task->setEnabled(false);
            }
        } else if (r == TTaskUpdate::kRestartCode &&
                   std::string(task->type()).compare(0, 6, "update") == 0) {
            QEL_INFO("Update received.");
            updateReceived = true;
        }
    }

    for (const TErrorPtr& error : errors) {
        Json::Value fragment;
        QEL_DEBUG("Execute the error report obj");
        error->onError(observer.get(), fragment);
        if (!fragment.empty()) {
            report["35"].append(fragment);
        } else {
            QEL_DEBUG("Error reported without return.");
        }
    }

    if (report["35"].empty()) {
        QEL_DEBUG("Nothing to send. The report is empty.");
    } else {
        const std::string text = Json::FastWriter2().write(report) + "\n";
        QEL_DEBUG("Report is ready for send. [" << text.size() << "] bytes.");
        if (observer && observer->sendReport(text, kReportKind) != 0) {
            QEL_INFO("Report sent");
        } else {
            QEL_WARN("Cannot send the report");
        }
    }
    if (observer) {
        observer->releaseClient();
    }
}

// Rebuilds the list of the manager that ran the cycle from the database the
// update task has just written, but only while the library still holds that
// manager.  After qelShutdown the library holds none, or, after a new
// qelInit, one that the host's thread has built and owns.
void rebuildAfterUpdate(const boost::weak_ptr<TTaskManager>& ran) {
    TTaskManagerPtr manager = ran.lock();
    if (manager && manager == boost::atomic_load(&taskManager)) {
        buildTaskList(*manager);
    }
}

// Runs one phase of the worker; whatever it throws is logged and goes no
// further.
template <class Phase>
void runLogged(const Phase& phase) {
    try {
        phase();
    } catch (const Json::Exception& e) {
        QEL_WARN_JSON("qelThread_execute", e);
    } catch (const std::exception& e) {
        QEL_WARN("Exception (\"" << e.what() << "\").");
    } catch (...) {
        QEL_WARN("Exception (\"unknown\").");
    }
}

// The entry of the thread startThread creates: a background agent's
// worker first lowers its own CPU and I/O priority, so that the device's
// own work goes first; the host's threads keep theirs.
void* workerEntry(void* argument) {
    try {
        TThreadPriority().lowerCallingThread();
    } catch (...) {
        // Only a log line that could not be written gets here.
    }
    return qelThread_execute(argument);
}

}  // namespace

void* qelThread_execute(void*) {
    RunningFlagReset reset;
    // A detached thread must let nothing escape, of whatever type: it would
    // end the host process.
    try {
        bool updateReceived = false;
        boost::weak_ptr<TTaskManager> ran;
        runLogged([&] { runCycle(updateReceived, ran); });
        if (updateReceived) {
            runLogged([&] { rebuildAfterUpdate(ran); });
        }
        QEL_DEBUG("I'm finishing!");
    } catch (...) {
        // Only a log line that could not be written (out of memory) gets
        // here; the cycle is over all the same.
    }
    return nullptr;
}

bool startThread() {
    if (threadStarted) {
        QEL_WARN("qelThread already started.");
        return true;
    }
    QEL_INFO("Starting qelThread..");
    boost::lock_guard<boost::mutex> lock(*libMutex);
    // Two host threads may both have passed the test above.
    if (threadStarted) {
        QEL_WARN("qelThread already started.");
        return true;
    }
    pthread_attr_t attributes;
    bool created = false;
    if (pthread_attr_init(&attributes) == 0) {
        // The flag is raised before the thread exists: a cycle that ends
        // before pthread_create returns must find it set, or its final
        // clearing would be overwritten and no cycle would ever start again.
        threadStarted = true;
        created = pthread_attr_setstacksize(&attributes, kWorkerStackSize) == 0 &&
                  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                  pthread_create(&threadHandle, &attributes, workerEntry, nullptr) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (!created) {
        threadStarted = false;
        QEL_ERROR("Cannot start qelThread");
    }
    return threadStarted;
}

}  // namespace qel
