// Directory listings of the list_dir task, read and compared.  A listing is
// a sequence of blocks: a header line "[" + folder + "]", then one line per
// entry:
//   [INODE ]NAME SIZE MODE UID GID LINKS[ ATIME MTIME CTIME][ -> TARGET]
// MODE being the whole st_mode as 8 upper-case hexadecimal digits, the times
// seconds since the epoch (negative before 1970).  Folders,
// names and targets carry the library's escapes (\012, \015, \134) and may
// hold blanks, so a line is read from both ends: the numeric fields after
// the name are found first.  Whether inode numbers and times are written is
// a setting of the task that no text names; it is told from the lines (an
// inode number is taken to lead every line when every line starts with
// digits and a blank).  Plain values; threads may share none of them while
// one is written.
//
// The change code of an entry that stayed has one position per attribute,
// a letter where it changed and "." where it did not:
//   t type (the file-type bits of the mode)   p permissions (the other bits)
//   u owner (uid)   g group (gid)   s size   n link count   i inode
//   a access time   m modification time   c status-change time   L link target
// An added entry's code is all "+", a removed one's all "-".
#ifndef TOOLS_QEL_REPORT_DIRLISTINGCHANGES_H_
#define TOOLS_QEL_REPORT_DIRLISTINGCHANGES_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "TextChange.h"

namespace qelreport {

struct DirListing {
    struct Entry {
        uint32_t folder = 0;  // index into folders
        std::string name;     // decoded
        uint64_t inode = 0;   // 0 when the listing has none
        uint64_t size = 0;
        uint32_t mode = 0;
        uint32_t uid = 0, gid = 0;
        uint64_t links = 0;
        int64_t atime = 0, mtime = 0, ctime = 0;  // 0 when the listing has none
        bool hasTarget = false;
        std::string target;  // decoded
    };
    std::vector<std::string> folders;  // decoded, in block order
    std::vector<Entry> entries;        // in text order
    bool inodes = false;
    bool times = false;
};

class DirListingChanges {
public:
    static const char kCodeLetters[];  // "tpugsniamcL"

    // Reads a listing.  False with a reason naming the line (from 1) when a
    // line is neither a block header nor an entry line, or an entry comes
    // before the first header.
    static bool parse(const std::string& text, DirListing& listing, std::string& error);

    // Appends the changes from `before` to `after`: added entries, removed
    // ones, then each changed attribute of an entry that stayed (one change
    // per attribute, all with the entry's code), in text order.  A listing
    // cut by its bound (`beforeCut`, `afterCut`: the folder its "Listing
    // cut at " record names) is compared only up to its cut: entries of
    // the other listing in that folder's block or after it are shown
    // neither as removed nor as added, and one note names the cut.
    static void compare(const DirListing& before, const DirListing& after,
                        const std::optional<std::string>& beforeCut,
                        const std::optional<std::string>& afterCut,
                        std::vector<TextChange>& changes);

    // "FOLDER/NAME", decoded.
    static std::string path(const DirListing& listing, const DirListing::Entry& entry);
};

}  // namespace qelreport

#endif  // TOOLS_QEL_REPORT_DIRLISTINGCHANGES_H_
