#ifndef QEL_LIB_TCYCLEFILESYSTEM_H_
#define QEL_LIB_TCYCLEFILESYSTEM_H_

#include <stdint.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fs/TCallBudget.h"
#include "fs/TFileSystem.h"
#include "fs/TGuardedFileSystem.h"
#include "observer/TError.h"
#include "observer/TObserver.h"

namespace qel {

// What one check cycle owns of the file-system seam: the budget of its
// waits and the guard, with its notes on the descriptors open meanwhile,
// that every observer of the cycle reads through.  The worker makes one at
// the start of a cycle, on its own stack, and it goes at the cycle's end:
// it is never shared, and only the worker uses it and the observers it
// serves.  What the next cycle needs of it (the keys that spent their
// budget, the descriptors whose closing could not be made yet) it leaves
// in a Carried, which the worker keeps from one cycle to the next.
class TCycleFileSystem {
public:
    struct Carried {
        std::set<std::string> spent;
        TGuardedFileSystem::Unclosed unclosed;
    };

    // A cycle that starts from `carried` and leaves its own there when it
    // ends.  `calls` makes the guard's calls (the system's own unless a test
    // gives others); both must outlive it, and `calls` every call it left
    // behind.  What the guard could not read of its own as the cycle starts
    // is logged at once (see report).
    explicit TCycleFileSystem(Carried& carried, TFileSystem& calls = TFileSystem::system());
    ~TCycleFileSystem();

    // `observer` reads through the cycle's guard and charges its own bounded
    // calls to the cycle's budget until the cycle ends; then it reads
    // through what it read through before.  Held until then.  An observer
    // served twice is served once.
    void serve(const TObserverPtr& observer);

    // What the seam noted since the last call: each budget record becomes a
    // console record of `taskId`, the "Too slow: " ones also logged at WARN;
    // each file of its own the guard could not read (its mount table) is
    // logged at WARN as "Cannot read " + path.
    void report(int32_t taskId, TErrorList& errors);

    TCallBudget& budget() { return callBudget; }
    TGuardedFileSystem& guard() { return guarded; }

private:
    void logUnread();

    Carried& carried;
    TCallBudget callBudget;
    TGuardedFileSystem guarded;
    // The observers served, with the file system each read through before.
    std::vector<std::pair<TObserverPtr, TFileSystem*>> served;

    TCycleFileSystem(const TCycleFileSystem&) = delete;
    TCycleFileSystem& operator=(const TCycleFileSystem&) = delete;
};

}  // namespace qel

#endif  // QEL_LIB_TCYCLEFILESYSTEM_H_
