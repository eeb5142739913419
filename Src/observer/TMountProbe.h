#ifndef QEL_OBSERVER_TMOUNTPROBE_H_
#define QEL_OBSERVER_TMOUNTPROBE_H_

#include <functional>
#include <string>

namespace qel {

// Runs calls that may never return (a network server that is gone, a FUSE
// daemon that stopped answering) on a probe thread, and waits for each a
// bounded time.  The probe thread is reused from call to call.  A call that
// does not return in time is left behind on its probe, which is replaced by
// a new one for the next call; the mount the call was made for is hung
// while the call is pending, and every later call for that mount fails at
// once, without a thread.  So at most one probe is ever stuck per mount.
//
// Process-wide state, shared by every thread: the spare probe and the stuck
// probes by mount, under one lock, never destroyed (stuck probes may outlive
// everything else).  Meant for the worker, which makes one call at a time;
// concurrent callers are safe but wait for one another's calls.
class TMountProbe {
public:
    // The call to run: it must own everything it touches (copies of names,
    // its own buffers), since it may outlive its caller.  It returns the
    // system call's result and leaves errno as the call set it.
    typedef std::function<long()> Call;
    // Run on the probe thread with the late result of a call whose caller
    // gave up waiting (a descriptor to close, for example).
    typedef std::function<void(long result)> LateResult;

    // Runs `call` for the mount `mount`, waiting at most `timeoutMs`.
    // Returns the call's result with its errno; -1 with errno ETIMEDOUT
    // when the call did not return in time or `mount` is hung; -1 with
    // EAGAIN when no probe thread could be started.  `late`, if set, gets
    // the result of a call that returned after its caller gave up.
    static long run(const std::string& mount, const Call& call, int timeoutMs,
                    const LateResult& late = LateResult());

    // Whether a call for `mount` is still pending after its caller gave up.
    static bool isHung(const std::string& mount);

    // Runs `action` once nothing is pending for `mount`: at once on the
    // caller's thread when the mount is not hung, otherwise on the stuck
    // probe after its call returned (never, if it never returns).
    // Descriptors that the stuck call may still use are closed this way.
    static void whenIdle(const std::string& mount, const std::function<void()>& action);

    // How many probe threads exist, spare and stuck.
    static int threads();
};

}  // namespace qel

#endif  // QEL_OBSERVER_TMOUNTPROBE_H_
