#ifndef QEL_FS_TSTATVFSPROBE_H_
#define QEL_FS_TSTATVFSPROBE_H_

#include <sys/statvfs.h>

#include <string>

namespace qel {

class TCallBudget;
class TFileSystem;

// statvfs on the reusable probe thread of TMountProbe, waited for a bounded
// time: any file system may be behind a mount point (a FUSE daemon of a USB
// drive, an automounter, a server that is gone), so the stat task bounds
// every call, whatever the type.  A call that does not return in time makes
// its path hung until it returns, and later calls on that path fail at once.
// During a cycle each call is charged to the cycle's budget, which may
// refuse it.  Holds no state of its own (the pending calls are
// TMountProbe's, process-wide); any thread may call it.
class TStatvfsProbe {
public:
    // The statvfs of `fs` on `path`, stuck after `timeoutMs` in the kernel,
    // charged to `budget` when there is one.  -1 with errno ETIMEDOUT when
    // the call was left behind, an earlier call on `path` is still pending,
    // or the budget refused it; otherwise the call's own result and errno.
    // `fs` makes the call as it is (give it one that bounds nothing of its
    // own: TFileSystem::direct()) and must outlive every call left behind.
    static int run(TFileSystem& fs, const std::string& path, struct statvfs* figures,
                   int timeoutMs, TCallBudget* budget);
};

}  // namespace qel

#endif  // QEL_FS_TSTATVFSPROBE_H_
