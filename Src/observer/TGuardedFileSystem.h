#ifndef QEL_OBSERVER_TGUARDEDFILESYSTEM_H_
#define QEL_OBSERVER_TGUARDEDFILESYSTEM_H_

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "observer/TFileSystem.h"
#include "observer/TMountTable.h"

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
// Descriptors on such a mount are closed on the probe too (closing a FUSE
// file asks its daemon); while the mount is hung their closing waits for its
// pending call, so their numbers are never handed out again under it.
//
// Holds the notes on its descriptors: one thread at a time.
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
    // null goes back to the current one.
    void setMountTable(const std::shared_ptr<const TMountTable>& table);

    int openAt(int dirFd, const char* name, int flags) override;
    int close(int fd) override;
    ssize_t readEntries(int fd, void* buffer, size_t size) override;
    ssize_t read(int fd, void* buffer, size_t size) override;
    int status(int dirFd, const char* name, int flags, TFileStatus& result) override;
    ssize_t readLink(int dirFd, const char* name, char* buffer, size_t size) override;
    int statvfs(const char* path, struct statvfs* result) override;
    bool mayHang(const char* path) override;

    // The guard of the system's calls, used by the worker's observers.
    static TGuardedFileSystem& system();

private:
    // Where a descriptor or a path is.
    enum class Place { kPlain, kAbove, kOnMount };

    struct Descriptor {
        Place place = Place::kPlain;
        // The folder's path for kAbove; the mount point for kOnMount.
        std::string path;
    };

    // Where a call goes: `hangs` with its mount point in `path`, or the
    // place of what it names, with its path for kAbove.
    struct Target {
        bool hangs = false;
        Place place = Place::kPlain;
        std::string path;
    };

    const TMountTable& mounts();
    Target reach(int dirFd, const char* name, bool followLast);
    Target follow(const std::string& base, const char* name, bool followLast);
    Target placeOf(const std::string& path);
    Descriptor describe(int fd);
    void remember(int fd, const Target& target);
    // readEntries or read of `inner` on `fd`: on the probe, into a buffer of
    // its own that the probe keeps should the call outlive its caller, when
    // `fd` is on a mount that may hang; straight through otherwise.
    typedef ssize_t (TFileSystem::*ReadCall)(int fd, void* buffer, size_t size);
    ssize_t readBounded(ReadCall call, int fd, void* buffer, size_t size);
    // `call` on the probe for `mount`.
    long bounded(const std::string& mount, const std::function<long()>& call,
                 const std::function<void(long)>& late = std::function<void(long)>());

    TFileSystem& inner;
    const int waitMs;
    std::shared_ptr<const TMountTable> fixed;
    std::shared_ptr<const TMountTable> table;
    unsigned seen;
    std::unordered_map<int, Descriptor> descriptors;
};

}  // namespace qel

#endif  // QEL_OBSERVER_TGUARDEDFILESYSTEM_H_
