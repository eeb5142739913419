#ifndef QEL_FS_PROCFILE_H_
#define QEL_FS_PROCFILE_H_

#include <stddef.h>
#include <sys/types.h>

#include <string>

namespace qel {

class TFileSystem;

// Reads of small files that the kernel writes (proc files: a thread's
// stat, a descriptor's fdinfo, the mount table), through `fs`.  Both
// retry a read that a signal broke.

// The first `size` - 1 bytes of `path` into `text`, NUL-terminated.
// Returns how many bytes were read: at least 1, or -1 (errno set) when the
// file cannot be opened or read, or is empty.  Allocates nothing, so that
// the watchers of stuck calls may call it at any time.
ssize_t readProcFile(TFileSystem& fs, const char* path, char* text, size_t size);

// The whole text of `path`, up to `limit` bytes, read in blocks straight
// into `text` (no buffer on the stack: the worker's stack is small).
// False, with `text` empty, when it cannot be opened or a read fails.
bool readProcFileText(TFileSystem& fs, const char* path, size_t limit, std::string& text);

}  // namespace qel

#endif  // QEL_FS_PROCFILE_H_
