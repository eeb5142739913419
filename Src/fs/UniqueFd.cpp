/*
 * Moves and closes an owned descriptor, with -1 meaning none is held.
 */
#include "fs/UniqueFd.h"

#include <errno.h>

namespace qel {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        fs = other.fs;
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

void UniqueFd::reset() {
    if (fd >= 0) {
        // Saved so that cleanup on an error path keeps the caller's errno.
        const int error = errno;
        fs->close(fd);
        errno = error;
        fd = -1;
    }
}

}  // namespace qel
