#ifndef QEL_FS_TFILESYSTEM_H_
#define QEL_FS_TFILESYSTEM_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/statvfs.h>
#include <sys/types.h>

namespace qel {

// The status of a file itself or through links, with 64-bit figures and
// times even where time_t and off_t have 32 bits.  `device` is major << 32
// | minor, as the mount table's "major:minor" names it.
struct TFileStatus {
    uint64_t inode = 0;
    uint64_t size = 0;
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t links = 0;
    uint64_t device = 0;
    int64_t atime = 0;
    int64_t mtime = 0;
    int64_t ctime = 0;
};

// Every call the observer makes on the inspected file systems, and nothing
// else: the one seam through which tests make any such call fail or hang,
// and through which calls on mounts that may never answer are bounded.
// Each method has the meaning and the error convention of the system call
// it names (-1 with errno set); descriptors returned belong to the caller,
// who gives them back through close().  The system instance may be shared
// by any number of threads; a test double says what it allows.
class TFileSystem {
public:
    virtual ~TFileSystem();

    // openat(2).  AT_FDCWD as `dirFd` opens an absolute `name`.
    virtual int openAt(int dirFd, const char* name, int flags);
    // close(2).
    virtual int close(int fd);
    // getdents64(2): whole directory records (struct dirent64 layout) into
    // `buffer`; 0 at the end of the directory.
    virtual ssize_t readEntries(int fd, void* buffer, size_t size);
    // read(2).
    virtual ssize_t read(int fd, void* buffer, size_t size);
    // The status of `name` in `dirFd` (statx where the kernel has it, else
    // fstatat).  `flags` are AT_* flags: AT_SYMLINK_NOFOLLOW for the entry
    // itself, AT_EMPTY_PATH with an empty name for `dirFd` itself.
    virtual int status(int dirFd, const char* name, int flags, TFileStatus& result);
    // readlinkat(2); the target is not NUL-terminated.
    virtual ssize_t readLink(int dirFd, const char* name, char* buffer, size_t size);
    // statvfs(3).
    virtual int statvfs(const char* path, struct statvfs* result);
    // Whether a call on the absolute `path` may wait for a file system that
    // never answers (see TGuardedFileSystem).  The system's calls know of
    // none and answer false.
    virtual bool mayHang(const char* path);

    // The file system that makes this one's calls without placing or
    // bounding them, for readers that bound their own calls: this one
    // unless it guards another.
    virtual TFileSystem& direct();

    // The real calls, shared by every thread for the life of the process.
    static TFileSystem& system();
};

}  // namespace qel

#endif  // QEL_FS_TFILESYSTEM_H_
