/*
 * Runs calls that may hang on a separate thread, so that the caller can give up on them. The first
 * run starts a detached thread; each run hands it a copy of the call and waits, looking at
 * intervals whether the thread is stuck. A call that returns in time passes its end or its
 * exception back to run. One judged stuck is left running, and further calls are refused until it
 * has returned and any deferred action has run. Owner and helper share one state object, so the
 * owner may go while a call still runs.
 */
#include "utils/THelperThread.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "utils/ThreadName.h"

namespace qel {

namespace {

// How often the owner looks at a helper whose call has not returned.
const int kLookMs = 50;

// Totals over all instances: each state has a mutex of its own, so only atomics keep these counts
// right.
std::atomic<int> helperThreads(0);
std::atomic<int> stuckHelpers(0);

}  // namespace

// Shared by the owner and the thread, which keeps it alive after its owner
// went; everything in it is guarded by `mutex`.
struct THelperThread::State {
    std::mutex mutex;
    std::condition_variable wake;      // a call was handed in, or the owner went
    std::condition_variable finished;  // the call returned
    Call call;
    bool hasCall = false;
    bool done = false;
    // Set by run when it gives up, cleared by the helper once the call is over.
    bool abandoned = false;
    bool ownerGone = false;
    std::exception_ptr thrown;
    std::function<void()> afterReturn;
    pid_t tid = 0;
    bool started = false;
    const char* name = "";
};

namespace {

void* helperEntry(void* argument) {
    std::shared_ptr<THelperThread::State>* handed =
        static_cast<std::shared_ptr<THelperThread::State>*>(argument);
    std::shared_ptr<THelperThread::State> state = std::move(*handed);
    delete handed;
    // Needs no lock: start sets the name before it creates the thread.
    nameCallingThread(state->name);
    std::unique_lock<std::mutex> lock(state->mutex);
    state->tid = TThreadWait::callingThread();
    state->started = true;
    state->finished.notify_all();
    for (;;) {
        state->wake.wait(lock, [&] { return state->hasCall || state->ownerGone; });
        if (!state->hasCall) {
            break;
        }
        THelperThread::Call call = std::move(state->call);
        state->call = nullptr;
        lock.unlock();
        std::exception_ptr thrown;
        try {
            call();
        } catch (...) {
            thrown = std::current_exception();
        }
        // What the call captured goes here, on the helper, whether or not
        // its owner still waits.
        call = nullptr;
        lock.lock();
        state->hasCall = false;
        // The owner already got kStuck, so an exception of the late call is dropped.
        if (state->abandoned) {
            std::function<void()> after = std::move(state->afterReturn);
            state->afterReturn = nullptr;
            lock.unlock();
            if (after) {
                try {
                    after();
                } catch (...) {
                    // Nobody is left to tell.
                }
            }
            lock.lock();
            // Cleared only after the action ran, so no new call is accepted while it is still at
            // work.
            state->abandoned = false;
            --stuckHelpers;
        } else {
            state->thrown = thrown;
            state->done = true;
            state->finished.notify_all();
        }
    }
    lock.unlock();
    --helperThreads;
    return nullptr;
}

}  // namespace

THelperThread::THelperThread(const char* name, int stuckMs) : name(name), stuckMs(stuckMs) {}

// Does not wait for the thread: an idle helper wakes and ends, a stuck one ends after its call
// returns.
THelperThread::~THelperThread() {
    if (!state) {
        return;
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    state->ownerGone = true;
    state->wake.notify_all();
}

bool THelperThread::start() {
    if (state) {
        return true;
    }
    std::shared_ptr<State> fresh = std::make_shared<State>();
    fresh->name = name;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    // The thread takes over this heap copy and deletes it; if no thread was created, it is deleted
    // here.
    auto* handed = new std::shared_ptr<State>(fresh);
    pthread_t thread;
    const bool created = pthread_attr_setstacksize(&attributes, kStackSize) == 0 &&
                         pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                         pthread_create(&thread, &attributes, helperEntry, handed) == 0;
    pthread_attr_destroy(&attributes);
    if (!created) {
        delete handed;
        return false;
    }
    ++helperThreads;
    std::unique_lock<std::mutex> lock(fresh->mutex);
    // Once this wait ends the helper's tid is set, which run needs for its watch.
    fresh->finished.wait(lock, [&] { return fresh->started; });
    state = fresh;
    return true;
}

THelperThread::Outcome THelperThread::run(const Call& call, const TThreadWait::WaitCounts& counts) {
    if (!start()) {
        return Outcome::kNoThread;
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->abandoned) {
        return Outcome::kStuck;
    }
    state->call = call;
    state->hasCall = true;
    state->done = false;
    state->thrown = nullptr;
    state->wake.notify_all();
    const pid_t tid = state->tid;
    TThreadWait watch(tid, TThreadWait::nowMs());
    // A call of 20 ms wakes the owner without a look; one of 120 ms is looked at after about 50
    // and 100 ms.
    while (!state->finished.wait_for(lock, std::chrono::milliseconds(kLookMs),
                                     [&] { return state->done; })) {
        // The look reads only this process's own /proc files; the helper
        // may go on meanwhile.
        lock.unlock();
        const bool stuckNow = watch.stuckAt(TThreadWait::nowMs(), stuckMs, counts);
        lock.lock();
        // The call may have finished during the unlocked look. Marking it abandoned then would
        // leave the helper refused for good, as only a returning call clears the mark.
        if (stuckNow && !state->done) {
            state->abandoned = true;
            ++stuckHelpers;
            return Outcome::kStuck;
        }
    }
    state->done = false;
    if (state->thrown) {
        std::exception_ptr thrown = state->thrown;
        state->thrown = nullptr;
        lock.unlock();
        std::rethrow_exception(thrown);
    }
    return Outcome::kReturned;
}

bool THelperThread::stuck() const {
    if (!state) {
        return false;
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->abandoned;
}

bool THelperThread::deferUntilReturned(const std::function<void()>& action) {
    if (!state) {
        return false;
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->abandoned) {
        return false;
    }
    // One action is held at a time; a later one replaces it.
    state->afterReturn = action;
    return true;
}

int THelperThread::threads() {
    return helperThreads;
}

int THelperThread::stuckThreads() {
    return stuckHelpers;
}

}  // namespace qel
