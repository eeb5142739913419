#include "fs/ProcFile.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>

#include "fs/TFileSystem.h"

namespace qel {

namespace {

ssize_t readOnce(TFileSystem& fs, int fd, char* buffer, size_t size) {
    ssize_t got;
    do {
        got = fs.read(fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

}  // namespace

ssize_t readProcFile(TFileSystem& fs, const char* path, char* text, size_t size) {
    if (size < 2) {
        errno = EINVAL;
        return -1;
    }
    const int fd = fs.openAt(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const ssize_t got = readOnce(fs, fd, text, size - 1);
    const int error = errno;
    fs.close(fd);
    if (got <= 0) {
        errno = got == 0 ? ENODATA : error;
        return -1;
    }
    text[got] = '\0';
    return got;
}

bool readProcFileText(TFileSystem& fs, const char* path, size_t limit, std::string& text) {
    text.clear();
    const int fd = fs.openAt(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const size_t kChunk = 16384;
    size_t used = 0;
    bool ok = true;
    while (used < limit) {
        const size_t asked = std::min(kChunk, limit - used);
        text.resize(used + asked);
        const ssize_t got = readOnce(fs, fd, &text[used], asked);
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0) {
            break;
        }
        used += static_cast<size_t>(got);
    }
    const int error = errno;
    fs.close(fd);
    text.resize(ok ? used : 0);
    errno = error;
    return ok;
}

}  // namespace qel
