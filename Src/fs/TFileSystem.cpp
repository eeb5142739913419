/*
 * Passes file calls straight to the kernel and returns its result with errno untouched. Only
 * status() does more: it asks statx first, copies the answer into a TFileStatus, and turns to
 * fstatat once the kernel has said it lacks statx. The objects hold no fields; the one state
 * shared between threads is that atomic flag, kept for the whole process.
 */
#include "fs/TFileSystem.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>

namespace qel {

namespace {

// Set once statx answered ENOSYS (kernels before 4.11), so every later
// status goes to fstatat directly.
std::atomic<bool> statxMissing(false);

}  // namespace

TFileSystem::~TFileSystem() {}

int TFileSystem::openAt(int dirFd, const char* name, int flags) {
    // Added whatever flags the caller gave, so a program started by exec does not inherit the
    // descriptor.
    return ::openat(dirFd, name, flags | O_CLOEXEC);
}

int TFileSystem::close(int fd) {
    return ::close(fd);
}

ssize_t TFileSystem::readEntries(int fd, void* buffer, size_t size) {
    return ::getdents64(fd, buffer, size);
}

ssize_t TFileSystem::read(int fd, void* buffer, size_t size) {
    return ::read(fd, buffer, size);
}

int TFileSystem::status(int dirFd, const char* name, int flags, TFileStatus& result) {
    if (!statxMissing.load(std::memory_order_relaxed)) {
        struct statx st;
        if (::statx(dirFd, name, flags | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &st) == 0) {
            result.inode = st.stx_ino;
            result.size = st.stx_size;
            result.mode = st.stx_mode;
            result.uid = st.stx_uid;
            result.gid = st.stx_gid;
            result.links = st.stx_nlink;
            // Device 8:1 gives 8 * 2^32 + 1 = 34359738369; the fallback below must build the same
            // number.
            result.device = (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
            result.atime = st.stx_atime.tv_sec;
            result.mtime = st.stx_mtime.tv_sec;
            result.ctime = st.stx_ctime.tv_sec;
            return 0;
        }
        // Another error, such as ENOENT, is the answer about the name itself: it goes to the
        // caller and fstatat is not tried.
        if (errno != ENOSYS) {
            return -1;
        }
        // The flag only goes from false to true, so a thread that still reads false just gets
        // ENOSYS once more.
        statxMissing = true;
    }
    struct stat st;
    if (::fstatat(dirFd, name, &st, flags | AT_NO_AUTOMOUNT) != 0) {
        return -1;
    }
    result.inode = st.st_ino;
    result.size = static_cast<uint64_t>(st.st_size);
    result.mode = st.st_mode;
    result.uid = st.st_uid;
    result.gid = st.st_gid;
    result.links = static_cast<uint32_t>(st.st_nlink);
    result.device = (static_cast<uint64_t>(major(st.st_dev)) << 32) | minor(st.st_dev);
    result.atime = st.st_atime;
    result.mtime = st.st_mtime;
    result.ctime = st.st_ctime;
    return 0;
}

ssize_t TFileSystem::readLink(int dirFd, const char* name, char* buffer, size_t size) {
    return ::readlinkat(dirFd, name, buffer, size);
}

int TFileSystem::statvfs(const char* path, struct statvfs* result) {
    return ::statvfs(path, result);
}

bool TFileSystem::mayHang(const char*) {
    return false;
}

TFileSystem& TFileSystem::direct() {
    return *this;
}

TFileSystem& TFileSystem::system() {
    // Never destroyed: a cycle may still run while the process exits.
    static TFileSystem* const instance = new TFileSystem();
    return *instance;
}

}  // namespace qel
