#include "fs/LinkTarget.h"

#include <errno.h>

#include "fs/TFileSystem.h"

namespace qel {

bool readLinkTarget(TFileSystem& fs, int dirFd, const char* name, size_t firstSize,
                    std::string& target) {
    size_t room = firstSize == 0 ? 1 : firstSize > kMaxLinkTarget ? kMaxLinkTarget : firstSize;
    for (;;) {
        target.resize(room);
        const ssize_t got = fs.readLink(dirFd, name, &target[0], room);
        if (got < 0) {
            target.clear();
            return false;
        }
        if (static_cast<size_t>(got) < room) {
            target.resize(static_cast<size_t>(got));
            return true;
        }
        if (room >= kMaxLinkTarget) {
            target.clear();
            errno = ENAMETOOLONG;
            return false;
        }
        room = room > kMaxLinkTarget / 2 ? kMaxLinkTarget : room * 2;
    }
}

}  // namespace qel
