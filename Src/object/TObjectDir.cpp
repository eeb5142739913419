#include "object/TObjectDir.h"

#include <exception>

#include "utils/QelLog.h"

namespace qel {

TObjectDir::TObjectDir(int32_t taskId, const std::list<std::string>* dirs, const int32_t* depth,
                       const bool* resolveLinks, const bool* inode, const bool* fileTime)
    : TObjectDataBuffer(kCode, "list_dir", joinList(*dirs), taskId),
      dirs(dirs),
      depth(depth),
      resolveLinks(resolveLinks),
      inode(inode),
      fileTime(fileTime) {}

TObjectDir::~TObjectDir() {}

bool TObjectDir::readIntoBuffer(TObserverPtr& observer, TErrorList& errors) {
    if (!observer) {
        return false;
    }
    // The listing counts the depth down and up again in place; a copy keeps
    // the task's setting out of its reach.
    int levels = *depth;
    std::string text;
    try {
        if (!observer->listDirs(*dirs, levels, *resolveLinks, *inode, *fileTime, text, taskId,
                                errors)) {
            return false;
        }
    } catch (const std::exception& e) {
        // What cannot be read is left out with its record by the walk
        // itself; only running out of memory ends up here, and then
        // nothing partial is sent as if it were the full tree.
        QEL_WARN("Exception " << e.what() << " while reading " << type);
        return false;
    }
    buffer.swap(text);
    return true;
}

}  // namespace qel
