#ifndef QEL_FS_TSTATVFSPROBE_H_
#define QEL_FS_TSTATVFSPROBE_H_

#include <sys/statvfs.h>

#include <string>

namespace qel {

// statvfs on the reusable probe thread of TMountProbe, waited for a bounded
// time: any file system may be behind a mount point (a FUSE daemon of a USB
// drive, an automounter, a server that is gone), so the stat task bounds
// every call, whatever the type.  A call that does not return in time makes
// its path hung until it returns, and later calls on that path fail at once.
// During a cycle each call is charged to the cycle's budget
// (TGuardedFileSystem::cycleBudget()), which may refuse it.
// Holds no state of its own (the pending calls are TMountProbe's,
// process-wide); any thread may call it.
class TStatvfsProbe {
public:
    typedef int (*StatvfsFunction)(const char* path, struct statvfs* result);

    // `function` on `path`, stuck after `timeoutMs` in the kernel.  -1 with
    // errno ETIMEDOUT when the call was left behind, an earlier call on
    // `path` is still pending, or the budget refused it; otherwise the
    // call's own result and errno.
    static int run(StatvfsFunction function, const std::string& path, struct statvfs* figures,
                   int timeoutMs);
};

}  // namespace qel

#endif  // QEL_FS_TSTATVFSPROBE_H_
