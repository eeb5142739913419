// The worker thread: one check cycle per thread.
#include <malloc.h>
#include <pthread.h>

#include <exception>
#include <set>
#include <mutex>
#include <string>

#include <boost/thread/lock_guard.hpp>
#include <boost/weak_ptr.hpp>
#include <json/value.h>

#include "QelGlobals.h"
#include "lib/TCycleFileSystem.h"
#include "lib/TCycleProgress.h"
#include "observer/FastWriter2.h"
#include "observer/TError.h"
#include "observer/TErrorSimpleConsoleMsg.h"
#include "observer/TObserver.h"
#include "tasks/TTaskManager.h"
#include "tasks/TTaskUpdate.h"
#include "utils/QelLog.h"
#include "utils/TThreadPriority.h"
#include "utils/ThreadName.h"

namespace qel {

namespace {

const size_t kWorkerStackSize = 131072;
// Kind of the check-cycle report.
const int kReportKind = 602;
// A cycle found running after this many seconds is said to hang: qelCheck
// then says where.
const int64_t kStuckCycleSeconds = 300;

// Where the running cycle is.  Constant-initialised and never destroyed.
TCycleProgress cycleProgress;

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

// Hands the memory the cycle freed back to the system.  The objects keep
// no text between cycles, but the allocator keeps the pages of what they
// held (their texts may be megabytes) for the next allocation, so the host
// would stay at its highest level for hours between cycles.
void returnFreedMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// Free memory glibc may keep at the top of a thread's heap.  By default it
// raises this as large blocks are freed, to twice the largest (up to 64 MiB
// on 64-bit systems, 1 MiB on 32-bit ones), and malloc_trim leaves the top
// of a thread's heap alone, so after a cycle of large texts the host would
// keep that much.  Fixing it also stops glibc raising the size above which
// it maps blocks of their own, which go back to the system when freed.
const int kTrimThreshold = 1024 * 1024;

// Fixes the trim threshold once per process, before the first cycle
// allocates.
void boundFreeMemoryKept() {
#ifdef __GLIBC__
    static std::once_flag fixed;
    std::call_once(fixed, [] { mallopt(M_TRIM_THRESHOLD, kTrimThreshold); });
#endif
}

// What a cycle leaves to the next of the file-system seam (the keys that
// spent their budget of waits, the descriptors not closed yet).  Only the
// worker touches it, and only one worker runs at a time.
TCycleFileSystem::Carried& carriedOver() {
    static TCycleFileSystem::Carried* const instance = new TCycleFileSystem::Carried();
    return *instance;
}

// A registration that failed in an earlier cycle pauses no call of this
// one: the shared observer and each task's own (a scan task's) register
// again at their first call that needs the service.
void resumeRegistrations(const TTaskManager& manager, TObserver& observer) {
    observer.resumeRegistration();
    for (const TTaskPtr& task : manager.tasks) {
        if (task && task->getTaskObserver()) {
            task->getTaskObserver()->resumeRegistration();
        }
    }
}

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
    // Where the mounts that may never answer are, for every call of this
    // cycle, and what the cycle may wait for them.
    TCycleFileSystem cycleFs(carriedOver());
    boundFreeMemoryKept();
    TObserverPtr observer = getObserver();
    resumeRegistrations(*manager, *observer);
    cycleFs.serve(observer);
    for (const TTaskPtr& task : manager->tasks) {
        if (task) {
            cycleFs.serve(task->getTaskObserver());
        }
    }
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
        cycleProgress.startTask(task->type(), task->getId());
        int r = task->run(fragment, errors);
        cycleFs.report(task->getId(), errors);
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

    cycleProgress.startStep("sending the error records and the report");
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
        cycleProgress.startStep("rebuilding the task list");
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

// Logs where the running cycle is when it runs for longer than a cycle
// should.
void warnIfStuck() {
    std::string where;
    if (cycleProgress.describeIfOlderThan(kStuckCycleSeconds, where)) {
        QEL_WARN(where);
    }
}

// The entry of the thread startThread creates.  The worker names itself
// first: it may run before the starting thread has named it, and whatever
// it reads of its own name (and whoever looks at it meanwhile) must see the
// worker's.  A background agent's worker then lowers its own CPU and I/O
// priority, so that the device's own work goes first; the host's threads
// keep theirs.
void* workerEntry(void* argument) {
    nameCallingThread(kWorkerThreadName);
    try {
        TThreadPriority().lowerCallingThread();
    } catch (...) {
        // Only a log line that could not be written gets here.
    }
    return qelThread_execute(argument);
}

}  // namespace

int (*nameStartedWorker)(pthread_t thread, const char* name) = pthread_setname_np;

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
        returnFreedMemory();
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
        warnIfStuck();
        return true;
    }
    QEL_INFO("Starting qelThread..");
    boost::lock_guard<boost::mutex> lock(*libMutex.load());
    // Two host threads may both have passed the test above.
    if (threadStarted) {
        QEL_WARN("qelThread already started.");
        warnIfStuck();
        return true;
    }
    pthread_attr_t attributes;
    bool created = false;
    if (pthread_attr_init(&attributes) == 0) {
        // The flag is raised before the thread exists: a cycle that ends
        // before pthread_create returns must find it set, or its final
        // clearing would be overwritten and no cycle would ever start again.
        threadStarted = true;
        cycleProgress.startCycle();
        created = pthread_attr_setstacksize(&attributes, kWorkerStackSize) == 0 &&
                  pthread_create(&threadHandle, &attributes, workerEntry, nullptr) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (created) {
        // Named here too, while the handle is sure to be valid (the thread
        // is joinable until detached, even if its cycle has already ended),
        // so that whoever looks at the process's threads once qelCheck
        // returns sees the worker under its name, even before it ran.  A
        // worker that has already ended cannot be named, and need not be.
        nameStartedWorker(threadHandle, kWorkerThreadName);
        if (pthread_detach(threadHandle) != 0) {
            QEL_ERROR("Cannot detach qelThread");
        }
    } else {
        threadStarted = false;
        QEL_ERROR("Cannot start qelThread");
    }
    return threadStarted;
}

}  // namespace qel
