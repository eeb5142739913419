#ifndef QEL_UTILS_TTHREADWAIT_H_
#define QEL_UTILS_TTHREADWAIT_H_

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace qel {

// Tells whether a thread of this process is stuck: it has waited in the
// kernel, neither running nor runnable, for a given time.  A thread that
// computes, however slowly (at a low priority behind a busy foreground), is
// never stuck.  Reads /proc/self/task/TID/stat (the state), schedstat (the
// time run so far; stat's user and system ticks where the kernel has no
// schedstat) and, for the caller's own filter, syscall (what it waits in).
// One watcher per thread watched; used by one thread at a time.
class TThreadWait {
public:
    // What a watched thread showed at one look.
    struct Sample {
        // The state letter of the stat line ('R' running or runnable).
        char state = '?';
        // Time run so far, in the unit of whichever file gave it.
        uint64_t ran = 0;
    };

    // What a blocked thread waits in: the system call's number and its
    // first argument (a descriptor for the reads and writes), or -1 when it
    // runs or waits outside a system call (a page fault).
    struct Syscall {
        long number = -1;
        uint64_t firstArgument = 0;
    };

    // Whether the wait the thread is in now counts towards its being stuck;
    // a waiting that does not count is taken as progress.
    typedef std::function<bool(pid_t tid)> WaitCounts;

    // Watches `tid`, a thread of this process, from `nowMs` on.
    TThreadWait(pid_t tid, int64_t nowMs);

    // Looks at the thread at `nowMs`.  Returns whether it has been waiting
    // without running since at least `stuckMs` before.  A thread whose files
    // cannot be read (it has ended) is not stuck.
    bool stuckAt(int64_t nowMs, int64_t stuckMs, const WaitCounts& counts = WaitCounts());

    // Whether the thread, blocked, waits on a file: in a call that takes a
    // path, in a call on a descriptor that is neither a socket nor an
    // anonymous inode (an epoll, an eventfd), or outside any call (a page
    // fault of a mapped file).  Its waits on sockets, and in polls, sleeps
    // and locks of its own, are not on a file.  False when its files cannot
    // be read.
    static bool waitsOnFile(pid_t tid);
    // Whether the system call `number` names a file: by a path (`byPath`) or
    // by the descriptor of its first argument.
    static bool callNamesFile(long number, bool& byPath);
    // Whether `fd` (a system call's first argument) is AT_FDCWD or an open
    // descriptor of this process that is neither a socket nor an anonymous
    // inode.
    static bool descriptorIsFile(long fd);

    // The thread's sample; false when its files cannot be read.
    static bool readSample(pid_t tid, Sample& sample);
    // What the thread waits in; false when it cannot be read.
    static bool readSyscall(pid_t tid, Syscall& call);
    // The parsers of those files' texts.  False on a text they cannot read.
    static bool parseStat(const std::string& text, char& state, uint64_t& ticks);
    static bool parseSchedstat(const std::string& text, uint64_t& ranNs);
    static bool parseSyscall(const std::string& text, Syscall& call);

    // The calling thread's id.
    static pid_t callingThread();
    // A monotonic clock in milliseconds.
    static int64_t nowMs();

private:
    pid_t tid;
    bool seen;
    Sample last;
    int64_t progressMs;
};

}  // namespace qel

#endif  // QEL_UTILS_TTHREADWAIT_H_
