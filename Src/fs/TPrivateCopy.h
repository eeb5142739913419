#ifndef QEL_FS_TPRIVATECOPY_H_
#define QEL_FS_TPRIVATECOPY_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

namespace qel {

// A private copy, in memory, of a file that the scan plug-in must not read
// itself (one on a file system that may never answer): a memfd (Linux 3.17
// and later), otherwise an unlinked file in a private folder of /dev/shm.
// The plug-in is handed its path, /proc/self/fd/N, which stays valid while
// the copy lives.  Used by one thread at a time.
class TPrivateCopy {
public:
    // The largest file copied.
    static constexpr uint64_t kMaxBytes = uint64_t(64) << 20;

    ~TPrivateCopy();

    // A new, empty copy; null when no memory file can be made.
    static std::unique_ptr<TPrivateCopy> create();

    // Appends `size` bytes.  False when the copy would pass kMaxBytes or
    // cannot be written.
    bool append(const void* data, size_t size);

    // Gives back the memory of what was written (the copy's length becomes
    // 0).  Touches nothing of the object but its file: another thread may
    // still be appending, as a read left stuck would.
    void discard() const;

    // The path that opens the copy.
    std::string path() const;
    uint64_t size() const { return written; }

private:
    explicit TPrivateCopy(int fd) : fd(fd), written(0) {}

    // The memory file, or -1.
    static int openMemoryFile();

    const int fd;
    uint64_t written;

    TPrivateCopy(const TPrivateCopy&) = delete;
    TPrivateCopy& operator=(const TPrivateCopy&) = delete;
};

}  // namespace qel

#endif  // QEL_FS_TPRIVATECOPY_H_
