#ifndef QEL_FS_TMOUNTPROBE_H_
#define QEL_FS_TMOUNTPROBE_H_

#include <stdint.h>

#include <functional>
#include <string>

namespace qel {

// Runs calls that may never return (a network server that is gone, a FUSE
// daemon that stopped answering, a process whose memory map stays locked)
// on a probe thread, and waits for each while it makes progress.  A call is
// stuck once its thread has waited in the kernel for the stuck time without
// running (neither running nor runnable, and no run time gained: a call
// that computes, even slowly behind a busy foreground, is never cut for
// it); it is then left behind on its probe, which is replaced by a new one
// for the next call.  The key the call was made for (a mount point, or
// "/proc/" + pid) is hung while the call is pending, and every later call
// for that key fails at once, without a thread.  So at most one probe is
// ever stuck per key; at most kUserShare for the keys of one user and
// kAllShare in all: past those a call of the full share fails at once.
//
// Process-wide state, shared by every thread: the spare probe and the stuck
// probes by key, under one lock, never destroyed (stuck probes may outlive
// everything else).  Meant for the worker, which makes one call at a time;
// concurrent callers are safe but wait for one another's calls.
class TMountProbe {
public:
    // Each probe's stack, as the worker's.
    static constexpr size_t kStackSize = 131072;
    static constexpr int kUserShare = 4;
    static constexpr int kAllShare = 16;
    // The name each probe thread gives itself.
    static constexpr char kThreadName[] = "qel-probe";

    // The call to run: it must own everything it touches (copies of names,
    // its own buffers), since it may outlive its caller.  It returns the
    // system call's result and leaves errno as the call set it.
    typedef std::function<long()> Call;
    // Run on the probe thread with the late result of a call whose caller
    // gave up waiting (a descriptor to close, for example).
    typedef std::function<void(long result)> LateResult;

    // How one call is waited for.
    struct Request {
        // Waiting this long in the kernel without running makes it stuck.
        int stuckMs = 2000;
        // The longest whole wait, however the call runs; negative for none.
        long limitMs = -1;
        // The user the key belongs to (a FUSE mount's user_id, a process's
        // real uid), for that user's share.
        bool hasUser = false;
        uint32_t user = 0;
    };

    // How a call ended.
    enum Outcome {
        kReturned,     // the call's own result
        kStuck,        // left behind: it waited in the kernel without running
        kOverLimit,    // left behind: the whole wait reached limitMs
        kHung,         // not made: an earlier call for the key is pending
        kUserCeiling,  // not made: the user's share of stuck calls is full
        kAllCeiling,   // not made: every share is full
        kNoThread,     // not made: no probe thread could be started
    };

    // Runs `call` for `key` as `request` says.  Returns the call's result
    // with its errno; -1 with errno ETIMEDOUT when it was left behind or not
    // made for a hung key or a full share; -1 with EAGAIN when no probe
    // thread could be started.  `outcome` and `elapsedUs` (how long the
    // caller waited, in microseconds: calls of less than a millisecond add
    // up too), when given, say what happened.  `late`, if set, gets
    // the result of a call that returned after its caller gave up.
    static long run(const std::string& key, const Call& call, const Request& request,
                    const LateResult& late, Outcome* outcome, int64_t* elapsedUs);
    // The same, stuck after `timeoutMs` in the kernel, with no whole limit.
    static long run(const std::string& key, const Call& call, int timeoutMs,
                    const LateResult& late = LateResult());

    // Whether a call for `key` is still pending after its caller gave up.
    static bool isHung(const std::string& key);

    // Runs `action` once nothing is pending for `key`: at once on the
    // caller's thread when the key is not hung, otherwise on the stuck
    // probe after its call returned (never, if it never returns).
    // Descriptors that the stuck call may still use are closed this way.
    static void whenIdle(const std::string& key, const std::function<void()>& action);

    // Whether a call for `request`'s user may be made now: kReturned, or
    // the full share (kUserCeiling, kAllCeiling).
    static Outcome share(const Request& request);
    // Counts a call for `key` left behind on a thread of the caller's own
    // (a reader thread) as stuck, with its share, until release(key): the
    // key is hung meanwhile.
    static void adopt(const std::string& key, const Request& request);
    static void release(const std::string& key);

    // How many probe threads exist, spare and stuck.
    static int threads();
    // How many calls are stuck now, in all and for `user`.
    static int stuckCalls();
    static int stuckCallsOf(uint32_t user);

    // Whether the thread `tid` of this process ran (running, runnable, or
    // run time gained) since `runNs` was taken; `runNs` becomes its run time
    // now.  False when it cannot be told, so that a call there is cut at
    // the stuck time as a plain deadline would.
    static bool ranSince(int tid, uint64_t& runNs);
};

}  // namespace qel

#endif  // QEL_FS_TMOUNTPROBE_H_
