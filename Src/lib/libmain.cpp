#include "lib/libmain.h"

#include <exception>
#include <mutex>
#include <new>

#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/lock_guard.hpp>

#include "QelGlobals.h"
#include "observer/TObserver.h"
#include "tasks/TTaskManager.h"
#include "utils/sha256.h"

namespace qel {

namespace {

void initTaskList(TTaskManager& manager) {
    manager.initTaskList();
}

// Holds an object that is constant-initialised and never destroyed.  The
// library state is kept in these: a cycle may still run while the host
// process exits and destroys its static objects, and a manager released
// then would be deleted (and logged) after the thread's log stream is gone.
template <class T>
union Lasting {
    constexpr Lasting() : object() {}
    ~Lasting() {}
    T object;
};

Lasting<boost::shared_ptr<TTaskManager>> lastingManager;
Lasting<boost::weak_ptr<TObserver>> lastingObserverRef;

// Guards observerRef: the host's thread (qelInit building tasks) and the
// worker (a cycle's start, a rebuild after an update) may ask at once.
// Constant-initialised and trivially destructible, so it is usable until the
// process ends.
std::mutex observerMutex;

}  // namespace

boost::shared_ptr<TTaskManager>& taskManager = lastingManager.object;
std::atomic<boost::mutex*> libMutex(nullptr);
std::atomic<bool> libReady(false);
std::atomic<bool> threadStarted(false);
pthread_t threadHandle;
std::atomic<int32_t> currentSecurityLevel(0);
boost::weak_ptr<TObserver>& observerRef = lastingObserverRef.object;
void (*buildTaskList)(TTaskManager& manager) = initTaskList;

boost::shared_ptr<TObserver> getObserver() {
    std::lock_guard<std::mutex> lock(observerMutex);
    boost::shared_ptr<TObserver> observer = observerRef.lock();
    if (!observer) {
        observer.reset(new TObserver(), Deleter<TObserver>());
        observerRef = observer;
    }
    return observer;
}

}  // namespace qel

using namespace qel;

// No exception of any kind may leave an entry point: the host is C code and
// would be terminated.  Failures are logged and the call returns.

void qelInit() {
    try {
        QEL_DEBUG("QEL init start");
        // Before anything else of OpenSSL, so that its state lives as long
        // as the process: a cycle may still run while the host exits.
        initCrypto();
        if (libMutex == nullptr) {
            try {
                libMutex = new (std::nothrow) boost::mutex();
            } catch (const boost::thread_resource_error& e) {
                QEL_ERROR("Cannot create the library mutex: " << e.what());
            }
        }
        libReady = libMutex != nullptr;
        TTaskManagerPtr manager(new TTaskManager(), Deleter<TTaskManager>());
        // The manager is published only once its list is built: a cycle of
        // the manager before (still finishing after qelShutdown) looks at
        // the library's manager when it ends and must never find one that
        // is being built here.
        try {
            buildTaskList(*manager);
        } catch (...) {
            boost::atomic_store(&taskManager, manager);
            throw;
        }
        boost::atomic_store(&taskManager, manager);
        QEL_DEBUG("QEL init completed");
    } catch (const std::exception& e) {
        QEL_ERROR("Exception in qelInit: " << e.what());
    } catch (...) {
        QEL_ERROR("Unknown exception in qelInit");
    }
}

void qelCheck() {
    try {
        QEL_DEBUG("QEL check call");
        TTaskManagerPtr manager = boost::atomic_load(&taskManager);
        boost::mutex* mutex = libMutex;
        if (manager && libReady && mutex != nullptr) {
            // A running worker may be rebuilding the list, so the list is
            // only looked at when no worker runs, and under the mutex, which
            // no worker can be started without.
            bool runnable = false;
            {
                boost::lock_guard<boost::mutex> lock(*mutex);
                runnable = threadStarted || !manager->tasks.empty();
            }
            if (runnable) {
                startThread();
            }
        }
        QEL_DEBUG("QEL check proceed with new thread");
    } catch (const std::exception& e) {
        QEL_ERROR("Exception in qelCheck: " << e.what());
    } catch (...) {
        QEL_ERROR("Unknown exception in qelCheck");
    }
}

void qelShutdown() {
    try {
        QEL_DEBUG("QEL shutdown start");
        // No check starts a worker from here on; one that is starting one
        // is waited for.
        const bool ready = libReady.exchange(false);
        boost::mutex* mutex = libMutex;
        if (ready && mutex != nullptr) {
            mutex->lock();
            mutex->unlock();
        }
        boost::atomic_store(&taskManager, TTaskManagerPtr());
        QEL_DEBUG("QEL shutdown completed");
    } catch (const std::exception& e) {
        QEL_ERROR("Exception in qelShutdown: " << e.what());
    } catch (...) {
        QEL_ERROR("Unknown exception in qelShutdown");
    }
}
