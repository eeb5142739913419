#ifndef QEL_UTILS_THELPERTHREAD_H_
#define QEL_UTILS_THELPERTHREAD_H_

#include <functional>
#include <memory>

#include "utils/TThreadWait.h"

namespace qel {

// A thread of its own that makes calls for one owner, one at a time and in
// the order given, while the owner waits: calls into code that may block on
// the inspected system (a plug-in, the service's client reading a file).
// The owner waits as long as the call runs and as long as it waits in a
// way that does not count (see TThreadWait), and gives up once the helper
// has waited in the kernel for the stuck time without running: the call is
// then left to its thread with everything it holds, and the helper takes no
// other call until it returned.  A call must therefore own what it touches.
//
// The thread runs on a stack of kStackSize bytes and ends when its owner
// goes and no call is pending; one that never returns keeps its thread for
// good.  Used by one owner thread at a time; the calls run on the helper.
class THelperThread {
public:
    enum class Outcome {
        kReturned,  // the call ran to its end (what it threw is rethrown)
        kStuck,     // it was left waiting; or an earlier one still waits
        kNoThread,  // no thread could be started: the call was not made
    };
    typedef std::function<void()> Call;

    static constexpr size_t kStackSize = 131072;
    // How long a thread may wait without running before it counts as stuck.
    static constexpr int kStuckMs = 2000;

    // `name` is the thread's name (at most 15 bytes are kept).
    explicit THelperThread(const char* name, int stuckMs = kStuckMs);
    // Lets the thread end once no call of it is pending; never waits.
    ~THelperThread();

    // Makes `call` on the helper and waits as described above.  `counts`, if
    // set, tells whether the helper's present wait counts (it is called on
    // the owner's thread with the helper's thread id).  Rethrows what the
    // call threw.
    Outcome run(const Call& call,
                const TThreadWait::WaitCounts& counts = TThreadWait::WaitCounts());

    // Whether a call that was given up on is still pending.
    bool stuck() const;

    // Sets `action` to run on the helper once the call left pending has
    // returned, before the helper takes another, in place of an action set
    // before.  False, setting nothing, when no call is pending.
    bool deferUntilReturned(const std::function<void()>& action);

    // Helper threads that exist now, in the whole process, and how many of
    // them hold a call that was given up on.
    static int threads();
    static int stuckThreads();

    struct State;

private:
    bool start();

    std::shared_ptr<State> state;
    const char* name;
    const int stuckMs;

    THelperThread(const THelperThread&) = delete;
    THelperThread& operator=(const THelperThread&) = delete;
};

}  // namespace qel

#endif  // QEL_UTILS_THELPERTHREAD_H_
