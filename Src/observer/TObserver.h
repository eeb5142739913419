#ifndef QEL_OBSERVER_TOBSERVER_H_
#define QEL_OBSERVER_TOBSERVER_H_

#include <boost/shared_ptr.hpp>

#include "executor/TExecutor.h"

namespace qel {

// Reads the running system for the collected-data objects and, as an
// executor, talks to the remote service.  One shared instance serves all
// tasks (see getObserver); used by one thread at a time.
class TObserver : public TExecutor {
public:
    TObserver();
    ~TObserver() override;
};

typedef boost::shared_ptr<TObserver> TObserverPtr;

}  // namespace qel

#endif  // QEL_OBSERVER_TOBSERVER_H_
