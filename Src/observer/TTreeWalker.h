#ifndef QEL_OBSERVER_TTREEWALKER_H_
#define QEL_OBSERVER_TTREEWALKER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "observer/TError.h"
#include "fs/TFileSystem.h"
#include "observer/TListingBound.h"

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
// TFileSystem it is given, and the text and the records stay within the
// TListingBound it is given; both must outlive it.  One walker per thread.
class TTreeWalker {
public:
    // Most directory descriptors one walk holds at once.
    static const size_t kMaxHeldFolders = 32;

    TTreeWalker(TFileSystem& fileSystem, const TListingOptions& options, TListingBound& bound);

    // Appends the listing of the directory `top` (links followed) to
    // `text`, `depth` levels below it (0: `top` alone).  Sub-directories
    // are opened relative to their parent without following links, and
    // entered only if they are still the directory whose entry was listed,
    // so a directory swapped for a link meanwhile is never followed and
    // the walk goes on past PATH_MAX; the block header holds the whole
    // path.  Neither the thread's stack nor the descriptors held grow with
    // the depth of the tree.
    //
    // What cannot be read costs only itself: an entry whose status cannot
    // be had is left out, a directory that cannot be opened or read is
    // left out with its block, each with a console record "Cannot read " +
    // path, except when it vanished or was replaced (ENOENT, ENOTDIR, a
    // link now).  When the bound is reached the text ends after the last
    // whole line that fits, with a console record "Listing cut at " + the
    // directory whose block it ends in, and nothing more is listed.
    //
    // Returns whether the block of `top` is in `text`: false when `top`
    // cannot be read (its record given) or the bound was reached before it.
    bool walk(const std::string& top, int64_t depth, std::string& text, int32_t taskId,
              TErrorList& errors);

private:
    TFileSystem& fs;
    TListingOptions options;
    TListingBound& bound;
};

}  // namespace qel

#endif  // QEL_OBSERVER_TTREEWALKER_H_
