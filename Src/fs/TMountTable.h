#ifndef QEL_FS_TMOUNTTABLE_H_
#define QEL_FS_TMOUNTTABLE_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace qel {

class TFileSystem;

// The mounts of the library's own mount table whose calls may never return:
// network file systems, FUSE (fuseblk included) and autofs.  Knowing them by
// path lets a caller tell, before any call touches a path, whether the path
// lies on one of them (even the lstat of a mount point reaches the mounted
// file system).  A table is a value: read once, never changed, any number
// of threads may read it.
//
// The process keeps one current table (current()), under a lock: any
// thread may take it, and a guard replaces it when it reads the table again
// (refresh(), at the start of each cycle and when mounts change), so that
// a guard made later starts from the latest table.
class TMountTable {
public:
    // The process's own mount table.
    static constexpr char kOwnTable[] = "/proc/self/mountinfo";

    // Whether calls on a file system of `type` (the mount table's third
    // word after the "-") may wait for a server or a daemon.
    static bool isHangProne(const std::string& type);

    // The hang-prone mounts of the mountinfo `text`, mount points decoded.
    // Lines that cannot be read are skipped.
    static TMountTable parse(const std::string& text);

    // The decoded mount points of the hang-prone mounts, in table order.
    const std::vector<std::string>& mountPoints() const { return points; }
    bool empty() const { return points.empty(); }

    // The mount point of the hang-prone mount that `path` (absolute, without
    // "." or ".." components or a trailing "/") is, or lies under; the
    // deepest one when several hold it.  Null when it is on none.
    const std::string* mountOf(const std::string& path) const;
    // Whether some hang-prone mount point lies strictly below `path`.
    bool holdsMountBelow(const std::string& path) const;

    // One mount of the table, whatever its type.
    struct Mount {
        int id = -1;
        int parent = -1;
        std::string point;
        bool mayHang = false;
        // A FUSE mount's "user_id=".
        bool hasUser = false;
        uint32_t user = 0;
    };
    // The mount with the mount id `id`; null when the table has none.
    const Mount* mountById(int id) const;
    // Whether some hang-prone mount is mounted right on the mount `id`
    // (a folder there may hold its mount point, whatever its path now).
    bool holdsHangProneChild(int id) const;
    // Every mount of the table, in table order.
    const std::vector<Mount>& allMounts() const { return mounts; }
    // The user of the hang-prone mount at `point`; false when none is known.
    bool userOf(const std::string& point, uint32_t& user) const;

    // The table of kOwnTable, read through `fs`, becomes the current one;
    // an empty one, and false, when it cannot be read.
    static bool refresh(TFileSystem& fs);
    static std::shared_ptr<const TMountTable> current();
    // Counts the replacements of the current table, so a holder can tell
    // cheaply whether its copy is still current.
    static unsigned generation();

private:
    std::vector<std::string> points;
    std::vector<Mount> mounts;
    std::vector<int> hangProneParents;
};

}  // namespace qel

#endif  // QEL_FS_TMOUNTTABLE_H_
