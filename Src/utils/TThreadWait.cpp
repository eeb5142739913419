#include "utils/TThreadWait.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "fs/ProcFile.h"
#include "fs/TFileSystem.h"

namespace qel {

namespace {

// Reads a small /proc file of this process whole; false when it cannot be
// opened or read.  These files are the kernel's own figures of our threads
// and never wait for a file system: they are read straight.
bool readSmall(const std::string& path, std::string& text) {
    char buffer[512];
    const ssize_t got = readProcFile(TFileSystem::system(), path.c_str(), buffer, sizeof(buffer));
    if (got < 0) {
        return false;
    }
    text.assign(buffer, static_cast<size_t>(got));
    return true;
}

std::string taskFile(pid_t tid, const char* name) {
    return "/proc/self/task/" + std::to_string(tid) + "/" + name;
}

}  // namespace

TThreadWait::TThreadWait(pid_t tid, int64_t nowMs)
    : tid(tid), seen(false), progressMs(nowMs) {}

bool TThreadWait::stuckAt(int64_t nowMs, int64_t stuckMs, const WaitCounts& counts) {
    Sample sample;
    if (!readSample(tid, sample)) {
        progressMs = nowMs;
        return false;
    }
    const bool ran = !seen || sample.ran != last.ran;
    seen = true;
    last = sample;
    if (ran || sample.state == 'R' || (counts && !counts(tid))) {
        progressMs = nowMs;
        return false;
    }
    return nowMs - progressMs >= stuckMs;
}

bool TThreadWait::readSample(pid_t tid, Sample& sample) {
    std::string stat;
    uint64_t ticks = 0;
    if (!readSmall(taskFile(tid, "stat"), stat) || !parseStat(stat, sample.state, ticks)) {
        return false;
    }
    std::string schedstat;
    uint64_t ranNs = 0;
    if (readSmall(taskFile(tid, "schedstat"), schedstat) && parseSchedstat(schedstat, ranNs)) {
        sample.ran = ranNs;
    } else {
        sample.ran = ticks;
    }
    return true;
}

bool TThreadWait::readSyscall(pid_t tid, Syscall& call) {
    std::string text;
    return readSmall(taskFile(tid, "syscall"), text) && parseSyscall(text, call);
}

bool TThreadWait::parseStat(const std::string& text, char& state, uint64_t& ticks) {
    // The command may hold blanks and parentheses: the fields start after
    // the last closing one, with the state (field 3).
    const std::string::size_type close = text.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    const char* p = text.c_str() + close + 1;
    while (*p == ' ') {
        ++p;
    }
    if (*p == '\0') {
        return false;
    }
    state = *p;
    // utime and stime are fields 14 and 15.
    uint64_t sum = 0;
    for (int field = 3; field <= 15; ++field) {
        while (*p != '\0' && *p != ' ') {
            ++p;
        }
        while (*p == ' ') {
            ++p;
        }
        if (*p == '\0') {
            return false;
        }
        if (field >= 13) {
            char* end = nullptr;
            const unsigned long long value = strtoull(p, &end, 10);
            if (end == p) {
                return false;
            }
            sum += value;
        }
    }
    ticks = sum;
    return true;
}

bool TThreadWait::parseSchedstat(const std::string& text, uint64_t& ranNs) {
    char* end = nullptr;
    const unsigned long long value = strtoull(text.c_str(), &end, 10);
    if (end == text.c_str() || (*end != ' ' && *end != '\n' && *end != '\0')) {
        return false;
    }
    ranNs = value;
    return true;
}

bool TThreadWait::parseSyscall(const std::string& text, Syscall& call) {
    if (text.compare(0, 7, "running") == 0) {
        call = Syscall();
        return true;
    }
    const char* p = text.c_str();
    char* end = nullptr;
    const long number = strtol(p, &end, 10);
    if (end == p) {
        return false;
    }
    call.number = number;
    call.firstArgument = 0;
    if (number < 0) {
        return true;
    }
    p = end;
    const unsigned long long argument = strtoull(p, &end, 16);
    if (end == p) {
        return false;
    }
    call.firstArgument = argument;
    return true;
}

bool TThreadWait::callNamesFile(long number, bool& byPath) {
    // Not every system has every call: each is named where it exists.
    static const long kByPath[] = {
#ifdef SYS_open
        SYS_open,
#endif
#ifdef SYS_stat
        SYS_stat,
#endif
#ifdef SYS_lstat
        SYS_lstat,
#endif
#ifdef SYS_stat64
        SYS_stat64,
#endif
#ifdef SYS_lstat64
        SYS_lstat64,
#endif
#ifdef SYS_access
        SYS_access,
#endif
#ifdef SYS_readlink
        SYS_readlink,
#endif
#ifdef SYS_statfs
        SYS_statfs,
#endif
#ifdef SYS_statfs64
        SYS_statfs64,
#endif
#ifdef SYS_execve
        SYS_execve,
#endif
        -1,
    };
    // The first argument is a descriptor: of the file itself, or of the
    // folder a relative name starts from.
    static const long kByDescriptor[] = {
        SYS_read, SYS_write, SYS_readv, SYS_writev, SYS_pread64, SYS_pwrite64,
        SYS_preadv, SYS_pwritev, SYS_fstat, SYS_getdents64, SYS_fsync, SYS_fdatasync,
        SYS_ftruncate, SYS_fstatfs, SYS_flock, SYS_fcntl, SYS_ioctl, SYS_close, SYS_openat,
        SYS_readlinkat, SYS_faccessat, SYS_lseek, SYS_sendfile, SYS_splice, SYS_fallocate,
#ifdef SYS_newfstatat
        SYS_newfstatat,
#endif
#ifdef SYS_fstatat64
        SYS_fstatat64,
#endif
#ifdef SYS_fstat64
        SYS_fstat64,
#endif
#ifdef SYS_fstatfs64
        SYS_fstatfs64,
#endif
#ifdef SYS_statx
        SYS_statx,
#endif
#ifdef SYS_openat2
        SYS_openat2,
#endif
#ifdef SYS__llseek
        SYS__llseek,
#endif
#ifdef SYS_fcntl64
        SYS_fcntl64,
#endif
#ifdef SYS_getdents
        SYS_getdents,
#endif
#ifdef SYS_sendfile64
        SYS_sendfile64,
#endif
    };
    for (const long call : kByPath) {
        if (call == number && call >= 0) {
            byPath = true;
            return true;
        }
    }
    for (const long call : kByDescriptor) {
        if (call == number) {
            byPath = false;
            return true;
        }
    }
    return false;
}

bool TThreadWait::descriptorIsFile(long fd) {
    if (fd == AT_FDCWD) {
        // A path from the working folder.
        return true;
    }
    if (fd < 0 || fd > INT_MAX) {
        return false;
    }
    char target[64];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (length < 0) {
        // No such descriptor (the argument is an address), or it was closed
        // meanwhile: the wait is not on a file.
        return false;
    }
    const std::string name(target, static_cast<size_t>(length));
    return name.compare(0, 7, "socket:") != 0 && name.compare(0, 11, "anon_inode:") != 0;
}

bool TThreadWait::waitsOnFile(pid_t tid) {
    Syscall call;
    if (!readSyscall(tid, call)) {
        return false;
    }
    if (call.number < 0) {
        // Outside a call: a fault on a mapped file, or a state between two
        // looks (which the run time tells apart).
        return true;
    }
    bool byPath = false;
    if (callNamesFile(call.number, byPath) && byPath) {
        return true;
    }
    // A call on a descriptor; and one this table does not know (an
    // emulator shows its host's numbers) is judged the same way, by its
    // first argument: a descriptor of a file, or AT_FDCWD.
    // AT_FDCWD shows in the width of the kernel's registers.
    const uint64_t argument = call.firstArgument;
    const bool workingFolder = argument == static_cast<uint64_t>(int64_t(AT_FDCWD)) ||
                               argument == static_cast<uint32_t>(AT_FDCWD);
    return descriptorIsFile(workingFolder ? long(AT_FDCWD)
                            : argument <= uint64_t(INT_MAX) ? static_cast<long>(argument)
                                                            : -1L);
}

pid_t TThreadWait::callingThread() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

int64_t TThreadWait::nowMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace qel
