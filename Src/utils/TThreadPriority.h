#ifndef QEL_UTILS_TTHREADPRIORITY_H_
#define QEL_UTILS_TTHREADPRIORITY_H_

#include <sys/types.h>

namespace qel {

// Lowers the calling thread to a background agent's priority: CPU nice 19
// (setpriority on its thread id, which on Linux changes that thread alone)
// and the lowest best-effort I/O priority (ioprio_set on its thread id).
// An idle I/O class, already below best-effort, is kept: nothing is ever
// raised.  Other threads of the process are never touched.  Holds no state;
// threads may share one.  The system calls are virtual, so that tests can
// make them fail.
class TThreadPriority {
public:
    static const int kNice = 19;
    // I/O classes and the value layout of ioprio_get and ioprio_set (the
    // kernel's ABI, written out because older headers lack linux/ioprio.h).
    static const int kIoClassNone = 0;
    static const int kIoClassRealTime = 1;
    static const int kIoClassBestEffort = 2;
    static const int kIoClassIdle = 3;
    static const int kIoClassShift = 13;
    static const int kIoLowestLevel = 7;

    static int ioValue(int ioClass, int level) { return (ioClass << kIoClassShift) | level; }
    static int ioClassOf(int value) { return value >> kIoClassShift; }
    static int ioLevelOf(int value) { return value & ((1 << kIoClassShift) - 1); }

    TThreadPriority() {}
    virtual ~TThreadPriority() {}

    // Lowers the calling thread.  A step that fails is logged at DEBUG,
    // "Cannot lower the worker's CPU priority: " or "Cannot lower the
    // worker's I/O priority: " + the system's error text, and changes
    // nothing else.  Returns whether both steps succeeded.
    bool lowerCallingThread();

protected:
    // The calling thread's id.
    virtual pid_t threadId();
    // setpriority(PRIO_PROCESS, tid, nice): 0, or -1 with errno set.
    virtual int setNice(pid_t tid, int nice);
    // ioprio_get(IOPRIO_WHO_PROCESS, tid): the value, or -1 with errno set.
    virtual int getIoPriority(pid_t tid);
    // ioprio_set(IOPRIO_WHO_PROCESS, tid, value): 0, or -1 with errno set.
    virtual int setIoPriority(pid_t tid, int value);

private:
    TThreadPriority(const TThreadPriority&) = delete;
    TThreadPriority& operator=(const TThreadPriority&) = delete;
};

}  // namespace qel

#endif  // QEL_UTILS_TTHREADPRIORITY_H_
