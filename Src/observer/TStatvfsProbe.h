#ifndef QEL_OBSERVER_TSTATVFSPROBE_H_
#define QEL_OBSERVER_TSTATVFSPROBE_H_

#include <sys/statvfs.h>

#include <string>

namespace qel {

// statvfs on a helper thread, waited for a bounded time, for file systems
// whose answer may never come (a server that is gone).  A call that does not
// return in time keeps its probe (and its thread) alive, and later calls on
// the same path find it still pending instead of starting another.  The
// pending probes are a process-wide registry, used by the worker only.
class TStatvfsProbe {
public:
    typedef int (*StatvfsFunction)(const char* path, struct statvfs* result);

    // Whether statvfs on a file system of `type` asks a server or a FUSE
    // daemon, and so needs the bound.
    static bool needsBound(const std::string& type);

    // `function` on `path`, bounded by `timeoutMs`.  -1 with errno
    // ETIMEDOUT when the call did not finish in time or an earlier call on
    // `path` is still pending; otherwise the call's own result and errno.
    static int run(StatvfsFunction function, const std::string& path, struct statvfs* figures,
                   int timeoutMs);
};

}  // namespace qel

#endif  // QEL_OBSERVER_TSTATVFSPROBE_H_
