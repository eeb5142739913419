#ifndef QEL_LIB_TCYCLEPROGRESS_H_
#define QEL_LIB_TCYCLEPROGRESS_H_

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>

namespace qel {

// Where the running check cycle is: since when it runs, and which task (or
// which step after the tasks) it is in since when.  The worker moves it on;
// qelCheck, on the host's thread, reads it when it finds a cycle still
// running, so that a cycle that hangs says where.  Safe to share between
// threads.  Constant-initialised and trivially destructible, so a cycle may
// still move it on while the host process exits.
class TCycleProgress {
public:
    constexpr TCycleProgress()
        : cycleStart(0), stepStart(0), taskKind(nullptr), taskId(0), step(nullptr) {}

    // Seconds on a steady clock; tests put a clock of their own here.
    static std::atomic<int64_t (*)()> clockSeconds;

    // A cycle starts now.
    void startCycle();
    // The task of kind `kind` (a text that outlives the cycle, as the task
    // kinds' type names do) and id `id` starts now.
    void startTask(const char* kind, int32_t id);
    // A step that is no task (`name`, a literal text) starts now.
    void startStep(const char* name);

    // When the cycle has run for more than `seconds`, sets `text` to a line
    // saying for how long, and which task or step runs since when, and
    // returns true; otherwise false.
    bool describeIfOlderThan(int64_t seconds, std::string& text);

private:
    std::mutex mutex;
    int64_t cycleStart;
    int64_t stepStart;
    // The running task's kind, or null while `step` runs.
    const char* taskKind;
    int32_t taskId;
    const char* step;

    TCycleProgress(const TCycleProgress&) = delete;
    TCycleProgress& operator=(const TCycleProgress&) = delete;
};

}  // namespace qel

#endif  // QEL_LIB_TCYCLEPROGRESS_H_
