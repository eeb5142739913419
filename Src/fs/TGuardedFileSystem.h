#ifndef QEL_FS_TGUARDEDFILESYSTEM_H_
#define QEL_FS_TGUARDEDFILESYSTEM_H_

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/TCallBudget.h"
#include "fs/TFileSystem.h"
#include "fs/TMountProbe.h"
#include "fs/TMountTable.h"

namespace qel {

// A file system that passes every call to another one, but runs the calls
// that may reach a network, FUSE or autofs mount (TMountTable) on the probe
// thread of TMountProbe, waiting at most the bounded time.  A call that did
// not return in time fails with ETIMEDOUT and leaves its mount hung while it
// is pending: every later call there fails at once, in this cycle and the
// next ones.  Calls elsewhere go straight through.
//
// A call is placed by its path before it is made: absolute paths and names
// with several components are followed component by component (symbolic
// links of the local file systems included) until they reach such a mount
// point or end; a single name in a folder is placed by what the guard noted
// of the folder's descriptor when it opened it (on such a mount, above one,
// or neither).  In the last case, the common one of the listing, a call costs
// nothing more than the call.
//
// The table is the fast path, not the guarantee.  With the process's own
// table (or setMountTable's `byMountId`), every descriptor opened straight
// is placed again by the mount it lies on ("mnt_id", which procfs and
// name_to_handle_at answer without asking the file system); an unknown
// mount, or a change that /proc/self/mountinfo signals (POLLPRI), makes the
// table be read again.  So is each component of a path followed: opened as
// a path only (O_PATH, which asks nothing of its file system) from the one
// before, it is placed by its mount before any call is made there.  In a
// folder whose mount has a hang-prone mount mounted on it, a single name is
// first resolved without crossing a mount (openat2 RESOLVE_NO_XDEV, Linux
// 5.6; without it, opened as a path only); a crossing is placed by the mount
// it leads to, so that a folder renamed with a mount below it, or a mount
// made after the cycle started, is bounded too.  Anything below
// /proc/N/root, cwd, exe, fd or map_files belongs to another mount namespace
// and is always bounded, for the key "/proc/" + N.
//
// Descriptors on such a mount are closed on the probe too (closing a FUSE
// file asks its daemon); while the mount is hung their closing waits for its
// pending call, so their numbers are never handed out again under it.  One
// whose closing could not be made (no probe thread, a spent budget) is kept
// and closed by a later close() or the next cycle's start (the next
// cycle's guard, given them by adoptUnclosed).
//
// During a cycle (startCycle) every bounded call is charged to the cycle's
// TCallBudget, which may refuse it.
//
// Holds the notes on its descriptors: one thread at a time.  A check cycle
// owns one for its whole run (TCycleFileSystem); each observer keeps one of
// its own for the reads it makes outside a cycle.
class TGuardedFileSystem : public TFileSystem {
public:
    // The longest wait for one call.
    static constexpr int kWaitMs = 2000;

    // `inner` makes the calls and must outlive the guard and every probe
    // call it started.  The mounts are the process's current table unless
    // setMountTable gave others.
    explicit TGuardedFileSystem(TFileSystem& inner, int waitMs = kWaitMs);
    ~TGuardedFileSystem() override;

    // Places calls by `table` from now on instead of the current table;
    // null goes back to the current one.  `byMountId` places descriptors by
    // the mount ids of `table` too (a table of the real mounts).
    void setMountTable(const std::shared_ptr<const TMountTable>& table, bool byMountId = false);

    // The cycle's budget from now on (not owned; it must outlive the
    // cycle), and the process's table read again; null ends the cycle.
    void startCycle(TCallBudget* budget);
    TCallBudget* cycleBudget() const { return budget; }
    // The files of its own that the guard could not read since the last
    // call (the mount table, each time it was read again), in order: the
    // caller logs them.
    std::vector<std::string> takeUnread();

    // The key of the calls on `path` when it lies below /proc/N/root, cwd,
    // exe, fd or map_files ("/proc/" + N); false otherwise.
    static bool otherNamespace(const std::string& path, std::string& key);
    // The mount id of the descriptor `fd`; -1 when it cannot be had.
    static int mountIdOf(int fd);

    int openAt(int dirFd, const char* name, int flags) override;
    int close(int fd) override;
    ssize_t readEntries(int fd, void* buffer, size_t size) override;
    ssize_t read(int fd, void* buffer, size_t size) override;
    int status(int dirFd, const char* name, int flags, TFileStatus& result) override;
    ssize_t readLink(int dirFd, const char* name, char* buffer, size_t size) override;
    int statvfs(const char* path, struct statvfs* result) override;
    bool mayHang(const char* path) override;
    TFileSystem& direct() override { return inner; }

    // Descriptors on mounts that may hang whose closing could not be made
    // yet, with their mounts.
    typedef std::vector<std::pair<std::string, int>> Unclosed;
    // Hands them over, to the next cycle's guard: this one forgets them.
    Unclosed takeUnclosed();
    // Closes `left` (another guard's) as its own: at the next close() or
    // startCycle.
    void adoptUnclosed(const Unclosed& left);

private:
    // Where a descriptor or a path is.
    enum class Place { kPlain, kAbove, kOnMount };

    struct Descriptor {
        Place place = Place::kPlain;
        // The folder's path for kAbove; the mount point for kOnMount.
        std::string path;
        // The mount it lies on, -1 when not known.
        int mountId = -1;
        // Entries were read (readEntries) since the table was: the names
        // among them that hang-prone mounts are mounted on are in
        // `mountPoints`, whatever they are called now.
        bool scanned = false;
        std::vector<std::string> mountPoints;
    };

    // Where a call goes: `hangs` with its mount point in `path`, or the
    // place of what it names, with its path for kAbove.
    struct Target {
        bool hangs = false;
        Place place = Place::kPlain;
        std::string path;
    };

    typedef std::shared_ptr<const TMountTable> TablePtr;

    // The table to place calls by, kept by the caller for its whole use.
    TablePtr mounts();
    // Whether a call on `name` needs no placing: no mount may hang, and
    // neither a noted descriptor nor the proc file system is involved.
    // For an absolute `name`, first reads the table again when mountinfo
    // signals a change, unless the caller `looked` already.
    bool straight(const char* name, bool looked = false);
    // Reads the process's table again (not with a fixed one).
    void reread();
    // Reads the table again when mountinfo signals a change.
    void noticeChanges();
    // Whether `name` in the folder `dirFd` (on `folder`) is a mount point
    // that may hang; `target` then says where.
    bool crossesIntoHangProne(int dirFd, const Descriptor& folder, const char* name,
                              Target& target);
    // The inode numbers, on each mount, of the folders that hang-prone
    // mounts are mounted on (as a folder's entries give them), for `t`.
    const std::vector<uint64_t>* mountedOn(const TablePtr& t, int mountId);
    // Notes the entries of `buffer` (`size` bytes of records) that are
    // mount points of hang-prone mounts.
    void noteMountPoints(Descriptor& folder, const void* buffer, ssize_t size);
    // Places `fd`, just opened straight as `target`, by its mount.
    void placeByMount(int fd, Target& target);
    // Whether descriptors are placed by their mounts (see the class comment).
    bool placesById() const { return fixed ? fixedById : mountInfo >= 0; }
    // Whether the mount `id`, met at `path`, may hang (one no table knows
    // may), with `target` then set; false for -1.
    bool mountMayHang(int id, const std::string& path, Target& target);
    // The user a key's calls count for; a process's is read from its status
    // under the deadline.
    void ownerOf(const std::string& key, TMountProbe::Request& request);
    // Closes what could not be closed before, where it can be now.
    void closeLeftOvers();
    Target reach(int dirFd, const char* name, bool followLast);
    // Places `name` from the folder `base`, which `baseFd` opens (AT_FDCWD
    // for the working folder; not used for an absolute name).
    Target follow(const std::string& base, int baseFd, const char* name, bool followLast);
    Target placeOf(const TMountTable& t, const std::string& path);
    Descriptor describe(int fd);
    void remember(int fd, const Target& target);
    // readEntries or read of `inner` on `fd`: on the probe, into a buffer of
    // its own that the probe keeps should the call outlive its caller, when
    // `fd` is on a mount that may hang; straight through otherwise.
    typedef ssize_t (TFileSystem::*ReadCall)(int fd, void* buffer, size_t size);
    ssize_t readBounded(ReadCall call, int fd, void* buffer, size_t size);
    // `call` on the probe for `mount`, charged to the cycle's budget.
    // `made`, when given, tells whether the call was handed to a probe.
    long bounded(const std::string& mount, const std::function<long()>& call,
                 const std::function<void(long)>& late = std::function<void(long)>(),
                 bool* made = nullptr);
    // The same, for `request` as it is (its user already known).
    long runBounded(const std::string& mount, TMountProbe::Request request,
                    const std::function<long()>& call, const std::function<void(long)>& late,
                    bool* made);

    TFileSystem& inner;
    const int waitMs;
    TablePtr fixed;
    bool fixedById = false;
    TablePtr table;
    unsigned seen;
    std::unordered_map<int, Descriptor> descriptors;
    TCallBudget* budget = nullptr;
    // /proc/self/mountinfo, polled for changes; -1 when not open.
    int mountInfo = -1;
    // mountedOn() of the table at `mountedOnTable`.
    TablePtr mountedOnTable;
    std::unordered_map<int, std::vector<uint64_t>> mountedOnIds;
    // What takeUnread gives.
    std::vector<std::string> unread;
    // The users of the processes whose keys were met this cycle.
    std::unordered_map<std::string, uint32_t> owners;
    // Descriptors whose closing could not be made yet, with their mounts.
    Unclosed unclosed;
};

}  // namespace qel

#endif  // QEL_FS_TGUARDEDFILESYSTEM_H_
