/*
 * Decides for each call whether it could block on a listed mount, and if so runs it through
 * TMountProbe with a time limit. reach() does the placing: it uses the note in `descriptors` where
 * that is enough, and otherwise has follow() walk the path. openAt() writes those notes, and
 * close() and the reads go by them. A call handed to the probe may outlive its caller, so it
 * captures only copies and shared buffers, and results are copied out after it returned in time.
 */
#include "observer/TGuardedFileSystem.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

#include "observer/LinkTarget.h"
#include "observer/TMountProbe.h"

namespace qel {

namespace {

// As many links as the kernel follows in one path before ELOOP.
const int kMaxLinks = 40;

// A descriptor's own copy of a folder descriptor, closed with the last
// holder: a probe call keeps it while it runs, so the caller may close its
// own meanwhile.
struct FolderCopy {
    explicit FolderCopy(int fd) : fd(fd) {}
    ~FolderCopy() {
        // AT_FDCWD is negative, so a holder of it closes nothing.
        if (fd >= 0) {
            ::close(fd);
        }
    }
    FolderCopy(const FolderCopy&) = delete;
    FolderCopy& operator=(const FolderCopy&) = delete;
    const int fd;
};

typedef std::shared_ptr<FolderCopy> FolderCopyPtr;

// A copy of `dirFd` for a probe call (AT_FDCWD stays as it is); null
// when it cannot be had.
FolderCopyPtr copyOf(int dirFd) {
    if (dirFd == AT_FDCWD) {
        return std::make_shared<FolderCopy>(AT_FDCWD);
    }
    // On failure errno stays as fcntl set it, and the callers return -1 with it.
    const int fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    return fd >= 0 ? std::make_shared<FolderCopy>(fd) : FolderCopyPtr();
}

// The path of the descriptor `fd`, as the kernel knows it.
bool pathOfDescriptor(int fd, std::string& path) {
    char link[32];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    std::string target(PATH_MAX, '\0');
    const ssize_t got = ::readlink(link, &target[0], target.size());
    // readlink adds no NUL and cuts silently, so a full buffer counts as cut. Pipes and sockets
    // give a text such as "pipe:[...]" that is no path, hence the test for the slash.
    if (got <= 0 || got >= static_cast<ssize_t>(target.size()) || target[0] != '/') {
        return false;
    }
    target.resize(static_cast<size_t>(got));
    path.swap(target);
    return true;
}

// The working folder, "/" when it cannot be had.  Its own frame: the
// worker's stack is small.
std::string workingFolder() {
    std::string path(PATH_MAX, '\0');
    if (getcwd(&path[0], path.size()) == nullptr) {
        return "/";
    }
    path.resize(strlen(path.c_str()));
    return path;
}

bool isSingleName(const char* name) {
    return strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Pushes the components of `path` so that the first is taken first.
void pushComponents(const std::string& path, std::vector<std::string>& rest) {
    // Goes from the end backwards, so that the first component ends up at the back of `rest`,
    // where follow() pops. Empty pieces are skipped: "a//b/c" pushes "c", "b", "a". What `rest`
    // already holds stays below and is taken later, which is how a link's target comes before the
    // remainder of the path.
    size_t end = path.size();
    while (end > 0) {
        const size_t slash = path.rfind('/', end - 1);
        const size_t begin = slash == std::string::npos ? 0 : slash + 1;
        if (end > begin) {
            rest.emplace_back(path, begin, end - begin);
        }
        if (slash == std::string::npos) {
            break;
        }
        end = slash;
    }
}

}  // namespace

TGuardedFileSystem::TGuardedFileSystem(TFileSystem& inner, int waitMs)
    : inner(inner), waitMs(waitMs), table(TMountTable::current()), seen(TMountTable::generation()) {}

TGuardedFileSystem::~TGuardedFileSystem() {}

void TGuardedFileSystem::setMountTable(const std::shared_ptr<const TMountTable>& mountTable) {
    fixed = mountTable;
}

const TMountTable& TGuardedFileSystem::mounts() {
    if (fixed) {
        return *fixed;
    }
    // The number is read before the table: if the table changes in between, `seen` keeps the older
    // number and the next call fetches again.
    const unsigned now = TMountTable::generation();
    if (now != seen) {
        table = TMountTable::current();
        seen = now;
    }
    return *table;
}

// Places `path` by its text alone, without touching any file system. For kOnMount the result
// carries the mount point instead of `path`, since that is the key under which TMountProbe tracks
// hung calls.
TGuardedFileSystem::Target TGuardedFileSystem::placeOf(const std::string& path) {
    const TMountTable& t = mounts();
    Target target;
    target.path = path;
    if (const std::string* mount = t.mountOf(path)) {
        target.hangs = true;
        target.place = Place::kOnMount;
        target.path = *mount;
    } else if (t.holdsMountBelow(path)) {
        target.place = Place::kAbove;
    } else {
        target.place = Place::kPlain;
    }
    return target;
}

// Gives a copy of the note, or works the place out afresh without noting it. A descriptor for
// which the kernel has no path counts as kPlain.
TGuardedFileSystem::Descriptor TGuardedFileSystem::describe(int fd) {
    auto found = descriptors.find(fd);
    if (found != descriptors.end()) {
        return found->second;
    }
    // Not opened here: placed by its path, as the kernel knows it.
    Descriptor descriptor;
    std::string path;
    if (pathOfDescriptor(fd, path)) {
        const Target target = placeOf(path);
        descriptor.place = target.place;
        descriptor.path = target.path;
    }
    return descriptor;
}

// Walks the path as the kernel would, but checks the mount table before each component is looked
// up, so the walk stops short of a mount that may hang. Example: with base "/home", name "link/x"
// and /home/link pointing to "/data", the walk tries "/home/link", starts over at the root and
// tries "/data". If that is a listed mount, it returns there and "x" is never looked up.
TGuardedFileSystem::Target TGuardedFileSystem::follow(const std::string& base, const char* name,
                                                      bool followLast) {
    const TMountTable& t = mounts();
    // The root is kept as the empty string, so that adding "/" and a component never gives "//".
    std::string path = name[0] == '/' || base == "/" ? std::string() : base;
    // The base may itself lie on a listed mount, and then even its first component must not be
    // looked up.
    if (!path.empty() || name[0] == '/') {
        const Target start = placeOf(path.empty() ? "/" : path);
        if (start.hangs) {
            return start;
        }
    }
    std::vector<std::string> rest;
    pushComponents(name, rest);
    int links = 0;
    std::string next;
    std::string target;
    while (!rest.empty()) {
        const std::string component = std::move(rest.back());
        rest.pop_back();
        if (component == ".") {
            continue;
        }
        // Dropping the last component gives the true parent, because links before it were already
        // replaced by their targets. At the root nothing is left to drop, so "/.." stays "/".
        if (component == "..") {
            const size_t slash = path.rfind('/');
            path.erase(slash == std::string::npos ? 0 : slash);
            continue;
        }
        next = path;
        next += '/';
        next += component;
        if (const std::string* mount = t.mountOf(next)) {
            Target reached;
            reached.hangs = true;
            reached.place = Place::kOnMount;
            reached.path = *mount;
            return reached;
        }
        // The last name is wanted as it stands, so it is not examined even if it is a link.
        if (rest.empty() && !followLast) {
            path.swap(next);
            break;
        }
        // `next` is on a file system that answers: its parent is, and it
        // is no mount point of the others.
        TFileStatus status;
        // Past the link limit every further component is taken as an ordinary name, so a loop of
        // links ends. A failed status is treated the same way: the walk only places the path, and
        // the error is left for the real call to report.
        if (links >= kMaxLinks ||
            inner.status(AT_FDCWD, next.c_str(), AT_SYMLINK_NOFOLLOW, status) != 0 ||
            !S_ISLNK(status.mode)) {
            path.swap(next);
            continue;
        }
        ++links;
        if (!readLinkTarget(inner, AT_FDCWD, next.c_str(), PATH_MAX, target) ||
            target.empty()) {
            path.swap(next);
            continue;
        }
        // `path` is still the folder holding the link, which is what a relative target starts
        // from. Only an absolute one goes back to the root.
        if (target[0] == '/') {
            path.clear();
        }
        pushComponents(target, rest);
    }
    return placeOf(path.empty() ? "/" : path);
}

// Places a call before it is made, trying the cheap answers first: the folder's note, then one
// table lookup, then one status call, and the full walk only for links and names with several
// components. `followLast` must match what the call itself does with a link at the end, or the
// call could be placed on the wrong file system.
TGuardedFileSystem::Target TGuardedFileSystem::reach(int dirFd, const char* name,
                                                     bool followLast) {
    if (name[0] == '/') {
        return follow("/", name, followLast);
    }
    if (dirFd == AT_FDCWD) {
        return follow(workingFolder(), name, followLast);
    }
    const Descriptor folder = describe(dirFd);
    Target target;
    // Any relative name is looked up starting in the folder, so even ".." may wait for this mount.
    if (folder.place == Place::kOnMount) {
        target.hangs = true;
        target.place = Place::kOnMount;
        target.path = folder.path;
        return target;
    }
    // An empty name means the descriptor itself (AT_EMPTY_PATH), so its own place is the answer.
    if (name[0] == '\0') {
        target.place = folder.place;
        target.path = folder.path;
        return target;
    }
    // Below a plain folder there is no listed mount, so a direct entry of it is plain too unless
    // it is a link that is followed. Below a kAbove folder the entry may be a mount point: "mnt"
    // in "/" is looked up as "/mnt".
    if (isSingleName(name)) {
        if (folder.place == Place::kAbove) {
            target = placeOf(folder.path == "/" ? "/" + std::string(name)
                                                : folder.path + "/" + name);
            if (target.hangs || !followLast) {
                return target;
            }
        } else if (!followLast) {
            return target;
        }
        // Followed: only a link may lead elsewhere.
        TFileStatus status;
        // The entry is known by now not to be on a listed mount, so asking for its status directly
        // does not risk the wait. If that fails, the real call meets the error itself.
        if (inner.status(dirFd, name, AT_SYMLINK_NOFOLLOW, status) != 0 ||
            !S_ISLNK(status.mode)) {
            return target;
        }
    }
    std::string base = folder.path;
    // A plain folder has no path noted: the kernel knows it.
    if (folder.place == Place::kPlain && !pathOfDescriptor(dirFd, base)) {
        base = "/";
    }
    return follow(base, name, followLast);
}

// Replaces any older note under the same number. The path is kept only where a later call needs
// it, to join names for kAbove or to name the mount for kOnMount.
void TGuardedFileSystem::remember(int fd, const Target& target) {
    Descriptor& descriptor = descriptors[fd];
    descriptor.place = target.place;
    if (target.place != Place::kPlain) {
        descriptor.path = target.path;
    } else {
        descriptor.path.clear();
    }
}

long TGuardedFileSystem::bounded(const std::string& mount, const std::function<long()>& call,
                                 const std::function<void(long)>& late) {
    return TMountProbe::run(mount, call, waitMs, late);
}

int TGuardedFileSystem::openAt(int dirFd, const char* name, int flags) {
    if (mounts().empty()) {
        return inner.openAt(dirFd, name, flags);
    }
    // With O_NOFOLLOW a link at the end is not followed by the open, so neither is it here.
    const Target target = reach(dirFd, name, (flags & O_NOFOLLOW) == 0);
    if (!target.hangs) {
        const int fd = inner.openAt(dirFd, name, flags);
        if (fd >= 0) {
            remember(fd, target);
        }
        return fd;
    }
    const FolderCopyPtr folder = copyOf(dirFd);
    if (!folder) {
        return -1;
    }
    TFileSystem* in = &inner;
    // The caller's `name` may be gone by the time a late call uses it.
    const std::string copy(name);
    const long fd = bounded(
        target.path,
        [in, folder, copy, flags]() -> long { return in->openAt(folder->fd, copy.c_str(), flags); },
        [in](long late) {
            // Opened after the caller gave up: nobody will close it.
            if (late >= 0) {
                in->close(static_cast<int>(late));
            }
        });
    // Noting the descriptor may allocate and change errno, which the caller reads after a failure.
    const int error = errno;
    if (fd >= 0) {
        remember(static_cast<int>(fd), target);
    }
    errno = error;
    return static_cast<int>(fd);
}

int TGuardedFileSystem::close(int fd) {
    if (descriptors.empty()) {
        return inner.close(fd);
    }
    auto found = descriptors.find(fd);
    if (found == descriptors.end() || found->second.place != Place::kOnMount) {
        // The note has to go with the descriptor: describe() trusts it, and the kernel gives the
        // number out again.
        if (found != descriptors.end()) {
            descriptors.erase(found);
        }
        return inner.close(fd);
    }
    // Copied first, as erasing the note destroys the string.
    const std::string mount = found->second.path;
    descriptors.erase(found);
    TFileSystem* in = &inner;
    if (TMountProbe::isHung(mount)) {
        // The pending call there may still use the descriptor: it is closed
        // once that call returned.
        TMountProbe::whenIdle(mount, [in, fd] { in->close(fd); });
        return 0;
    }
    // Closing a FUSE file asks its daemon; a close that does not return in
    // time is left to finish on its probe.
    return static_cast<int>(bounded(mount, [in, fd]() -> long { return in->close(fd); }));
}

ssize_t TGuardedFileSystem::readEntries(int fd, void* buffer, size_t size) {
    return readBounded(&TFileSystem::readEntries, fd, buffer, size);
}

ssize_t TGuardedFileSystem::read(int fd, void* buffer, size_t size) {
    return readBounded(&TFileSystem::read, fd, buffer, size);
}

ssize_t TGuardedFileSystem::readBounded(ReadCall call, int fd, void* buffer, size_t size) {
    // Without notes no descriptor was opened here, so the lookup is spared.
    if (descriptors.empty()) {
        return (inner.*call)(fd, buffer, size);
    }
    auto found = descriptors.find(fd);
    if (found == descriptors.end() || found->second.place != Place::kOnMount) {
        return (inner.*call)(fd, buffer, size);
    }
    TFileSystem* in = &inner;
    auto data = std::make_shared<std::vector<char>>(size);
    // A descriptor not opened through this guard has no note and went straight through above, so
    // only noted ones are bounded.
    const long got = bounded(found->second.path, [in, call, fd, data]() -> long {
        return (in->*call)(fd, data->data(), data->size());
    });
    // After a failure or a timeout `buffer` is left untouched; a late call writes only to `data`.
    if (got > 0) {
        memcpy(buffer, data->data(), static_cast<size_t>(got));
    }
    return got;
}

int TGuardedFileSystem::status(int dirFd, const char* name, int flags, TFileStatus& result) {
    if (mounts().empty()) {
        return inner.status(dirFd, name, flags, result);
    }
    const Target target = reach(dirFd, name, (flags & AT_SYMLINK_NOFOLLOW) == 0);
    if (!target.hangs) {
        return inner.status(dirFd, name, flags, result);
    }
    // The descriptor itself is on the mount: its closing waits for the
    // call (see close), so it needs no copy.
    const bool self = name[0] == '\0';
    const FolderCopyPtr folder = self ? FolderCopyPtr() : copyOf(dirFd);
    if (!self && !folder) {
        return -1;
    }
    // Exactly one of the two is used: `folder` for a name in a folder, `fd` for the descriptor
    // itself.
    const int fd = self ? dirFd : -1;
    TFileSystem* in = &inner;
    const std::string copy(name);
    auto figures = std::make_shared<TFileStatus>();
    const long rc = bounded(target.path, [in, folder, fd, copy, flags, figures]() -> long {
        return in->status(folder ? folder->fd : fd, copy.c_str(), flags, *figures);
    });
    const int error = errno;
    // `result` changes only on success, so a timed-out call leaves the caller's figures as they
    // were.
    if (rc == 0) {
        result = *figures;
    }
    errno = error;
    return static_cast<int>(rc);
}

ssize_t TGuardedFileSystem::readLink(int dirFd, const char* name, char* buffer, size_t size) {
    if (mounts().empty()) {
        return inner.readLink(dirFd, name, buffer, size);
    }
    // readlinkat reads the link itself, so the last component is not followed. The links before it
    // are.
    const Target target = reach(dirFd, name, false);
    if (!target.hangs) {
        return inner.readLink(dirFd, name, buffer, size);
    }
    const FolderCopyPtr folder = copyOf(dirFd);
    if (!folder) {
        return -1;
    }
    TFileSystem* in = &inner;
    const std::string copy(name);
    // Sized like the caller's buffer, so a target is cut at the same length as in a direct call.
    auto data = std::make_shared<std::vector<char>>(size);
    const long got = bounded(target.path, [in, folder, copy, data]() -> long {
        return in->readLink(folder->fd, copy.c_str(), data->data(), data->size());
    });
    const int error = errno;
    if (got > 0) {
        memcpy(buffer, data->data(), static_cast<size_t>(got));
    }
    errno = error;
    return got;
}

int TGuardedFileSystem::statvfs(const char* path, struct statvfs* result) {
    if (mounts().empty()) {
        return inner.statvfs(path, result);
    }
    // statvfs follows a link at the end, so a local link into a listed mount is bounded too.
    const Target target = reach(AT_FDCWD, path, true);
    if (!target.hangs) {
        return inner.statvfs(path, result);
    }
    TFileSystem* in = &inner;
    const std::string copy(path);
    auto figures = std::make_shared<struct statvfs>();
    const long rc = bounded(target.path, [in, copy, figures]() -> long {
        return in->statvfs(copy.c_str(), figures.get());
    });
    const int error = errno;
    if (rc == 0) {
        *result = *figures;
    }
    errno = error;
    return static_cast<int>(rc);
}

bool TGuardedFileSystem::mayHang(const char* path) {
    // Without listed mounts the path is not walked at all. Otherwise the walk may make calls of
    // its own, but stops before the mount.
    return !mounts().empty() && reach(AT_FDCWD, path, true).hangs;
}

TGuardedFileSystem& TGuardedFileSystem::system() {
    // Never destroyed: a cycle may still run while the process exits.
    static TGuardedFileSystem* const instance = new TGuardedFileSystem(TFileSystem::system());
    return *instance;
}

}  // namespace qel
