#ifndef QEL_FS_LINKTARGET_H_
#define QEL_FS_LINKTARGET_H_

#include <stddef.h>

#include <string>

namespace qel {

class TFileSystem;

// The longest link target read whole.  No file system the kernel knows
// gives one beyond a page; this stops a file system that lies about it.
const size_t kMaxLinkTarget = 1u << 20;

// Reads the target of the symbolic link `name` in `dirFd` through `fs`
// into `target`.  The first read offers `firstSize` bytes of room (a link's
// size from its status, plus one, is enough when the link does not change
// meanwhile); a target that fills the room may have been cut, so the room
// doubles and the link is read again, until it fits or would pass
// kMaxLinkTarget.  Returns false when a read fails (errno as it set it) or
// the target is too long (errno ENAMETOOLONG); `target` is then empty.
// `target`'s storage is reused, so a caller that keeps one string for many
// links allocates only while it grows.
bool readLinkTarget(TFileSystem& fs, int dirFd, const char* name, size_t firstSize,
                    std::string& target);

}  // namespace qel

#endif  // QEL_FS_LINKTARGET_H_
