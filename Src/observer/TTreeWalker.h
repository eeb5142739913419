#ifndef QEL_OBSERVER_TTREEWALKER_H_
#define QEL_OBSERVER_TTREEWALKER_H_

#include <stdint.h>

#include <string>

#include "observer/TError.h"
#include "observer/TFileSystem.h"

namespace qel {

// What a listing shows of each entry beside its name, size, mode, owner and
// link count.
struct TListingOptions {
    bool resolveLinks = false;
    bool inode = false;
    bool fileTime = false;
};

// Lists a directory tree as text: one block per directory ("[path]" and one
// line per entry), each block followed by the blocks of its sub-directories
// in entry order.  Every call on the file system goes through the
// TFileSystem it is given, which must outlive it.  One walker per thread.
class TTreeWalker {
public:
    TTreeWalker(TFileSystem& fileSystem, const TListingOptions& options);

    // Appends the listing of the directory `top` to `text`, `depth` levels
    // below it (0: `top` alone).  Directories are read completely and closed
    // before their sub-directories are entered, and the walk keeps its own
    // stack, so neither the thread's stack nor the open descriptors grow
    // with the depth of the tree.  Records for links that cannot be
    // resolved go to `errors`.  Throws std::system_error when `top`, or a
    // sub-directory for a reason other than its having gone, cannot be read.
    void walk(const std::string& top, int64_t depth, std::string& text, int32_t taskId,
              TErrorList& errors);

private:
    TFileSystem& fs;
    TListingOptions options;
};

}  // namespace qel

#endif  // QEL_OBSERVER_TTREEWALKER_H_
