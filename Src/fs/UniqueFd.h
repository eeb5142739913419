#ifndef QEL_FS_UNIQUEFD_H_
#define QEL_FS_UNIQUEFD_H_

#include "fs/TFileSystem.h"

namespace qel {

// A descriptor opened through a TFileSystem, and the duty to close it
// through the same one: closed when its owner goes, whatever ends the
// owner's work (an allocation that fails included).  Moves, never copies.
// Not shared between threads.
class UniqueFd {
public:
    UniqueFd() = default;
    // Owns `fd` (-1: nothing) of `fs`, which must outlive it.
    UniqueFd(TFileSystem& fs, int fd) : fs(&fs), fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fs(other.fs), fd(other.fd) { other.fd = -1; }
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd() { reset(); }

    int get() const { return fd; }
    bool valid() const { return fd >= 0; }
    // Closes the descriptor, if any; errno is kept as it was.
    void reset();

private:
    TFileSystem* fs = nullptr;
    int fd = -1;

    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
};

}  // namespace qel

#endif  // QEL_FS_UNIQUEFD_H_
