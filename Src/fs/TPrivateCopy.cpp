#include "fs/TPrivateCopy.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qel {

namespace {

#ifndef MFD_CLOEXEC
#define MFD_CLOEXEC 1U
#endif

// A memory file system every device has.
const char kFolderPattern[] = "/dev/shm/qel-copy-XXXXXX";

}  // namespace

TPrivateCopy::~TPrivateCopy() {
    ::close(fd);
}

int TPrivateCopy::openMemoryFile() {
#ifdef SYS_memfd_create
    // Called by number: the device's C library may predate its wrapper.
    const int memfd = static_cast<int>(syscall(SYS_memfd_create, "qel-copy", MFD_CLOEXEC));
    if (memfd >= 0) {
        return memfd;
    }
#endif
    // A folder only this process's user may enter, emptied at once: no
    // other process can open the copy by name.
    char folder[sizeof(kFolderPattern)];
    memcpy(folder, kFolderPattern, sizeof(kFolderPattern));
    if (mkdtemp(folder) == nullptr) {
        return -1;
    }
    const int dirFd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int file = -1;
    if (dirFd >= 0) {
        file = ::openat(dirFd, "copy", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (file >= 0 && unlinkat(dirFd, "copy", 0) != 0) {
            ::close(file);
            file = -1;
        }
        ::close(dirFd);
    }
    if (rmdir(folder) != 0 && file >= 0) {
        ::close(file);
        file = -1;
    }
    return file;
}

std::unique_ptr<TPrivateCopy> TPrivateCopy::create() {
    const int file = openMemoryFile();
    if (file < 0) {
        return std::unique_ptr<TPrivateCopy>();
    }
    return std::unique_ptr<TPrivateCopy>(new TPrivateCopy(file));
}

bool TPrivateCopy::append(const void* data, size_t size) {
    if (size > kMaxBytes - written) {
        return false;
    }
    const char* next = static_cast<const char*>(data);
    size_t left = size;
    while (left > 0) {
        const ssize_t n = ::write(fd, next, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        next += n;
        left -= static_cast<size_t>(n);
    }
    written += size;
    return true;
}

void TPrivateCopy::discard() const {
    // A failure leaves the memory to the copy's end, which comes with the
    // stuck read's.
    if (ftruncate(fd, 0) != 0) {
        return;
    }
}

std::string TPrivateCopy::path() const {
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace qel
