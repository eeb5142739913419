/*
 * Lowers the calling thread's CPU and I/O priority through thin virtual wrappers round the system
 * calls. The thread id is fetched once; the nice value is set first, then the I/O priority is read
 * to decide whether it needs setting. A failed CPU step does not stop the I/O step.
 */
#include "utils/TThreadPriority.h"

#include <errno.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "utils/QelLog.h"

namespace qel {

namespace {

// ioprio_get and ioprio_set: `who` is a thread id.
const int kIoWhoProcess = 1;

}  // namespace

bool TThreadPriority::lowerCallingThread() {
    const pid_t tid = threadId();
    bool lowered = true;
    // Nice 19 is the lowest there is, so setting it never raises.
    if (setNice(tid, kNice) != 0) {
        // errno is saved at once, since building the log line may change it.
        const int error = errno;
        QEL_DEBUG("Cannot lower the worker's CPU priority: " << strerror(error));
        lowered = false;
    }
    const int current = getIoPriority(tid);
    // With the present class unknown, setting one could raise an idle thread, so nothing is set.
    if (current < 0) {
        const int error = errno;
        QEL_DEBUG("Cannot lower the worker's I/O priority: " << strerror(error));
        return false;
    }
    if (ioClassOf(current) == kIoClassIdle) {
        return lowered;
    }
    // The value is (2 << 13) | 7 = 16391.
    if (setIoPriority(tid, ioValue(kIoClassBestEffort, kIoLowestLevel)) != 0) {
        const int error = errno;
        QEL_DEBUG("Cannot lower the worker's I/O priority: " << strerror(error));
        lowered = false;
    }
    return lowered;
}

pid_t TThreadPriority::threadId() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

int TThreadPriority::setNice(pid_t tid, int nice) {
    return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
}

int TThreadPriority::getIoPriority(pid_t tid) {
    return static_cast<int>(syscall(SYS_ioprio_get, kIoWhoProcess, tid));
}

int TThreadPriority::setIoPriority(pid_t tid, int value) {
    return static_cast<int>(syscall(SYS_ioprio_set, kIoWhoProcess, tid, value));
}

}  // namespace qel
