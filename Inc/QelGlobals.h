// Process-wide state of the library, shared by the entry points, the worker
// thread and the tasks.
#ifndef QEL_INC_QELGLOBALS_H_
#define QEL_INC_QELGLOBALS_H_

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "utils/QelLog.h"

namespace qel {

class TTaskManager;
class TObserver;

// The mangled name of T that its Deleter logs.  Written out, since the
// shipped library is built without run-time type information.
template <class T>
struct DeletedName;
template <>
struct DeletedName<TTaskManager> {
    static constexpr const char* kText = "N3qel12TTaskManagerE";
};
template <>
struct DeletedName<TObserver> {
    static constexpr const char* kText = "N3qel9TObserverE";
};

// Deleter of the library-wide task manager and observer: logs the mangled
// type name before deleting, so the log shows when each one goes away.
template <class T>
struct Deleter {
    void operator()(T* object) const {
        QEL_DEBUG("Delete " << DeletedName<T>::kText);
        delete object;
    }
};

// The task manager.  Written on the host's thread by qelInit and
// qelShutdown and read by the worker, always through boost::atomic_load and
// boost::atomic_store, since both threads touch the handle itself.  Never
// destroyed: it lasts until the process ends, when a manager still held is
// left as it is.
extern boost::shared_ptr<TTaskManager>& taskManager;
// Serialises the start of the worker; qelCheck also holds it for its look
// at the task list, which no worker can rebuild meanwhile.  Null before the
// first qelInit, which creates it; never destroyed, since a qelCheck on
// another thread may be locking it while qelShutdown runs.  Never held
// while a cycle runs.
extern std::atomic<boost::mutex*> libMutex;
// True from a qelInit that has the mutex until qelShutdown: qelCheck starts
// no worker while it is false.
extern std::atomic<bool> libReady;
// True while a worker thread exists; cleared by the worker as its last step.
extern std::atomic<bool> threadStarted;
// Handle of the last worker created (detached; nothing joins it).
extern pthread_t threadHandle;
// The library-wide security level; tasks above it do not run.
extern std::atomic<int32_t> currentSecurityLevel;
// Weak reference to the shared observer; see getObserver.  Read and
// written only by getObserver, under its own lock.  Never destroyed.
extern boost::weak_ptr<TObserver>& observerRef;
// Builds a manager's task list (its initTaskList).  qelInit calls it before
// the manager is published, the worker after a rule-set update; tests put
// another function here to watch or to fail a build.
extern void (*buildTaskList)(TTaskManager& manager);
// Names the worker from the thread that started it (pthread_setname_np);
// tests put another function here to delay that naming.
extern int (*nameStartedWorker)(pthread_t thread, const char* name);

// The shared observer, created when none lives.  Never empty.  Safe to call
// from several threads at once.
boost::shared_ptr<TObserver> getObserver();

// Starts the worker unless one runs.  Returns whether a worker runs now.
bool startThread();

// The worker's entry: runs one check cycle.  `argument` is not read.  Lets
// no exception escape and clears threadStarted however it ends.
void* qelThread_execute(void* argument);

}  // namespace qel

#endif  // QEL_INC_QELGLOBALS_H_
