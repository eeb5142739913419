#ifndef QEL_FS_TMOUNTIDS_H_
#define QEL_FS_TMOUNTIDS_H_

#include <memory>
#include <string>
#include <unordered_map>

namespace qel {

class TFileSystem;

// The mounts of this process's mount namespace by mount id, as
// /proc/self/mountinfo numbers them, and whether each may never answer
// (TMountTable::isHangProne).  With the "mnt_id:" line of
// /proc/self/fdinfo/N, it tells which mount an opened descriptor lies on,
// which procfs answers without asking the file system; so a file reached by
// a path the table does not place (a folder renamed, a mount made since the
// table was read) is still known by what it is.  A table is a value: any
// number of threads may read it.
class TMountIds {
public:
    enum class Kind { kUnknown, kLocal, kHangProne };

    // The mounts of the mountinfo `text`; lines that cannot be read are
    // skipped.
    static TMountIds parse(const std::string& text);
    // The table of /proc/self/mountinfo, read through `fs`; an empty one
    // when it cannot be read.
    static std::shared_ptr<const TMountIds> read(TFileSystem& fs);

    // The mount id of the "mnt_id:" line of an fdinfo `text`; false when
    // it has none (kernels before 3.15).
    static bool parseMountId(const std::string& text, int& id);
    // The mount id of this process's descriptor `fd`, its fdinfo read
    // through `fs`; false when unknown.
    static bool mountIdOf(TFileSystem& fs, int fd, int& id);

    Kind kindOf(int id) const;

private:
    std::unordered_map<int, bool> hangProne;
};

}  // namespace qel

#endif  // QEL_FS_TMOUNTIDS_H_
