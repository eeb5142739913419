#include "lib/libmain.h"

#include <exception>
#include <new>

#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>

#include "QelGlobals.h"
#include "observer/TObserver.h"
#include "tasks/TTaskManager.h"

namespace qel {

boost::shared_ptr<TTaskManager> taskManager;
boost::mutex* libMutex = nullptr;
std::atomic<bool> threadStarted(false);
pthread_t threadHandle;
std::atomic<int32_t> currentSecurityLevel(0);
boost::weak_ptr<TObserver> observerRef;

boost::shared_ptr<TObserver> getObserver() {
    boost::shared_ptr<TObserver> observer = observerRef.lock();
    if (!observer) {
        observer.reset(new TObserver(), Deleter<TObserver>());
        observerRef = observer;
    }
    return observer;
}

}  // namespace qel

using namespace qel;

// No exception may leave an entry point: the host is C code and would be
// terminated.  Failures are logged and the call returns.

void qelInit() {
    try {
        QEL_DEBUG("QEL init start");
        if (libMutex == nullptr) {
            try {
                libMutex = new (std::nothrow) boost::mutex();
            } catch (const boost::thread_resource_error& e) {
                QEL_ERROR("Cannot create the library mutex: " << e.what());
            }
        }
        TTaskManagerPtr manager(new TTaskManager(), Deleter<TTaskManager>());
        boost::atomic_store(&taskManager, manager);
        manager->initTaskList();
        QEL_DEBUG("QEL init completed");
    } catch (const std::exception& e) {
        QEL_ERROR("Exception in qelInit: " << e.what());
    }
}

void qelCheck() {
    try {
        QEL_DEBUG("QEL check call");
        TTaskManagerPtr manager = boost::atomic_load(&taskManager);
        // A running worker may be rebuilding the list, so the list is only
        // looked at when no worker runs; otherwise startThread refuses.
        if (manager && libMutex != nullptr && (threadStarted || !manager->tasks.empty())) {
            startThread();
        }
        QEL_DEBUG("QEL check proceed with new thread");
    } catch (const std::exception& e) {
        QEL_ERROR("Exception in qelCheck: " << e.what());
    }
}

void qelShutdown() {
    try {
        QEL_DEBUG("QEL shutdown start");
        if (libMutex != nullptr) {
            libMutex->lock();
            libMutex->unlock();
        }
        boost::atomic_store(&taskManager, TTaskManagerPtr());
        if (libMutex != nullptr) {
            delete libMutex;
            libMutex = nullptr;
        }
        QEL_DEBUG("QEL shutdown completed");
    } catch (const std::exception& e) {
        QEL_ERROR("Exception in qelShutdown: " << e.what());
    }
}
