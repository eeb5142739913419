#include "fs/TGuardedFileSystem.h"

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "fs/LinkTarget.h"
#include "fs/ProcFile.h"
#include "fs/TMountProbe.h"

namespace qel {

namespace {

// As many links as the kernel follows in one path before ELOOP.
const int kMaxLinks = 40;
// The most a call left behind holds of buffers: the caller's own size, up
// to this (a read gives less than asked).
const size_t kMostBuffer = 1024 * 1024;

// In mountedOn(), a mount point whose inode could not be found: no folder
// entry has it.
const uint64_t kUnknownInode = 0;

// Set once openat2 answered ENOSYS (kernels before 5.6): every name is then
// opened as a path only to tell whether it crosses a mount.
std::atomic<bool> openat2Missing(false);

// The links of a process folder that lead into its own mount namespace.
bool isNamespaceLink(const char* name, size_t size) {
    static constexpr const char* kLinks[] = {"root", "cwd", "exe", "fd", "map_files"};
    for (const char* link : kLinks) {
        if (strlen(link) == size && memcmp(link, name, size) == 0) {
            return true;
        }
    }
    return false;
}

// A descriptor's own copy of a folder descriptor, closed with the last
// holder: a probe call keeps it while it runs, so the caller may close its
// own meanwhile.
struct FolderCopy {
    explicit FolderCopy(int fd) : fd(fd) {}
    ~FolderCopy() {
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
    const int fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    return fd >= 0 ? std::make_shared<FolderCopy>(fd) : FolderCopyPtr();
}

// The path of the descriptor `fd`, as the kernel knows it.
bool pathOfDescriptor(int fd, std::string& path) {
    char link[32];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    std::string target(PATH_MAX, '\0');
    const ssize_t got = ::readlink(link, &target[0], target.size());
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

// A descriptor opened as a path only (O_PATH): it asks nothing of its file
// system, not even when closed.  -1 when none.
class PathFd {
public:
    explicit PathFd(int fd = -1) : fd(fd) {}
    ~PathFd() { reset(); }
    PathFd(PathFd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    PathFd& operator=(PathFd&& other) noexcept {
        if (this != &other) {
            reset(other.fd);
            other.fd = -1;
        }
        return *this;
    }
    void reset(int next = -1) {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = next;
    }
    int get() const { return fd; }
    bool valid() const { return fd >= 0; }

private:
    int fd;
    PathFd(const PathFd&) = delete;
    PathFd& operator=(const PathFd&) = delete;
};

// Opens `name` in `dirFd` as a path only, without following a last link.
// Crossing into a mount asks nothing of the mounted file system: the walk
// only steps onto the root it holds.
int openPathOnly(int dirFd, const char* name) {
    return ::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

// openPathOnly() of `name` in `dirFd`, which lies on the mount `dirId`;
// `id` becomes the mount the result lies on.  Where openat2 can tell that
// the name does not cross a mount, it is not asked.
int openPlacing(int dirFd, int dirId, const char* name, int& id) {
#ifdef SYS_openat2
    if (!openat2Missing.load(std::memory_order_relaxed)) {
        struct open_how how;
        memset(&how, 0, sizeof(how));
        how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
        how.resolve = RESOLVE_NO_XDEV;
        const long fd = ::syscall(SYS_openat2, dirFd, name, &how, sizeof(how));
        if (fd >= 0) {
            id = dirId;
            return static_cast<int>(fd);
        }
        if (errno == ENOSYS) {
            openat2Missing = true;
        } else if (errno != EXDEV) {
            return -1;
        }
    }
#endif
    const int fd = openPathOnly(dirFd, name);
    id = fd >= 0 ? TGuardedFileSystem::mountIdOf(fd) : -1;
    return fd;
}

// The target of the link that `fd` (opened as a path only) is; false when
// it is no link or its target cannot be read.  A short target is read on
// the stack, a long one into `target` itself.
bool linkOf(int fd, std::string& target) {
    char small[256];
    ssize_t got = ::readlinkat(fd, "", small, sizeof(small));
    if (got <= 0) {
        return false;
    }
    if (static_cast<size_t>(got) < sizeof(small)) {
        target.assign(small, static_cast<size_t>(got));
        return true;
    }
    target.resize(PATH_MAX);
    got = ::readlinkat(fd, "", &target[0], target.size());
    if (got <= 0 || got >= static_cast<ssize_t>(target.size())) {
        return false;
    }
    target.resize(static_cast<size_t>(got));
    return true;
}

// Pushes the components of `path` so that the first is taken first.
void pushComponents(const std::string& path, std::vector<std::string>& rest) {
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

TGuardedFileSystem::~TGuardedFileSystem() {
    if (mountInfo >= 0) {
        ::close(mountInfo);
    }
}

void TGuardedFileSystem::setMountTable(const std::shared_ptr<const TMountTable>& mountTable,
                                       bool byMountId) {
    fixed = mountTable;
    fixedById = byMountId && mountTable;
}

void TGuardedFileSystem::startCycle(TCallBudget* cycle) {
    budget = cycle;
    owners.clear();
    if (!cycle) {
        return;
    }
    // Opened before the table is read, so that no change after the read
    // goes unseen.
    if (mountInfo < 0) {
        mountInfo = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    }
    reread();
    closeLeftOvers();
}

std::vector<std::string> TGuardedFileSystem::takeUnread() {
    std::vector<std::string> taken;
    taken.swap(unread);
    return taken;
}

TGuardedFileSystem::TablePtr TGuardedFileSystem::mounts() {
    if (fixed) {
        return fixed;
    }
    const unsigned now = TMountTable::generation();
    if (now != seen) {
        table = TMountTable::current();
        seen = now;
    }
    return table;
}

void TGuardedFileSystem::reread() {
    if (fixed) {
        return;
    }
    // Kept to a few between two takers, however often the table fails.
    if (!TMountTable::refresh(inner) && unread.size() < 64) {
        unread.push_back(TMountTable::kOwnTable);
    }
    table = TMountTable::current();
    seen = TMountTable::generation();
    // What the folders' entries told is of the table before.
    for (auto& entry : descriptors) {
        entry.second.scanned = false;
        entry.second.mountPoints.clear();
    }
}

const std::vector<uint64_t>* TGuardedFileSystem::mountedOn(const TablePtr& held, int mountId) {
    if (mountedOnTable != held) {
        // Held, so that no later table takes its place in memory unseen.
        mountedOnTable = held;
        const TMountTable& t = *held;
        mountedOnIds.clear();
        std::vector<char> records(32768);
        for (const TMountTable::Mount& mount : t.allMounts()) {
            const TMountTable::Mount* parent = t.mountById(mount.parent);
            const size_t slash = mount.point.rfind('/');
            if (!mount.mayHang || parent == nullptr || parent->mayHang || slash == std::string::npos ||
                slash + 1 >= mount.point.size()) {
                continue;
            }
            // The folder holding the mount point, read where no mount that
            // may hang is on the way; elsewhere crossings are found one by
            // one (crossesIntoHangProne).
            const std::string folder = slash == 0 ? "/" : mount.point.substr(0, slash);
            const std::string name = mount.point.substr(slash + 1);
            if (t.mountOf(folder) != nullptr) {
                continue;
            }
            const int fd = inner.openAt(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY);
            if (fd < 0) {
                // The table's path leads nowhere (its folder renamed since,
                // for one): no folder there can be told by its entries.
                mountedOnIds[mount.parent].push_back(kUnknownInode);
                continue;
            }
            bool found = false;
            ssize_t got;
            while (!found && (got = inner.readEntries(fd, records.data(), records.size())) > 0) {
                for (ssize_t at = 0; at < got;) {
                    const struct dirent64* entry =
                        reinterpret_cast<const struct dirent64*>(records.data() + at);
                    if (entry->d_reclen == 0) {
                        break;
                    }
                    if (name == entry->d_name) {
                        mountedOnIds[mount.parent].push_back(entry->d_ino);
                        found = true;
                        break;
                    }
                    at += entry->d_reclen;
                }
            }
            inner.close(fd);
            if (!found) {
                mountedOnIds[mount.parent].push_back(kUnknownInode);
            }
        }
    }
    auto found = mountedOnIds.find(mountId);
    return found == mountedOnIds.end() ? nullptr : &found->second;
}

void TGuardedFileSystem::noteMountPoints(Descriptor& folder, const void* buffer, ssize_t size) {
    const TablePtr t = mounts();
    if (!t->holdsHangProneChild(folder.mountId)) {
        return;
    }
    const std::vector<uint64_t>* inodes = mountedOn(t, folder.mountId);
    if (inodes != nullptr &&
        std::find(inodes->begin(), inodes->end(), kUnknownInode) != inodes->end()) {
        // Some mount point there is not known by its inode: every name is
        // resolved without crossing.
        return;
    }
    folder.scanned = true;
    if (inodes == nullptr || size <= 0) {
        return;
    }
    const char* records = static_cast<const char*>(buffer);
    for (ssize_t at = 0; at < size;) {
        const struct dirent64* entry = reinterpret_cast<const struct dirent64*>(records + at);
        if (entry->d_reclen == 0) {
            break;
        }
        if (std::find(inodes->begin(), inodes->end(), entry->d_ino) != inodes->end()) {
            folder.mountPoints.emplace_back(entry->d_name);
        }
        at += entry->d_reclen;
    }
}

void TGuardedFileSystem::noticeChanges() {
    if (fixed || mountInfo < 0) {
        return;
    }
    struct pollfd changed = {mountInfo, POLLPRI, 0};
    if (::poll(&changed, 1, 0) == 1 && (changed.revents & (POLLPRI | POLLERR)) != 0) {
        reread();
    }
}

bool TGuardedFileSystem::otherNamespace(const std::string& path, std::string& key) {
    // "/proc/" N ("self", "thread-self", or digits) ["/task/" T] "/" link.
    if (path.compare(0, 6, "/proc/") != 0) {
        return false;
    }
    size_t at = 6;
    size_t end = path.find('/', at);
    if (end == std::string::npos) {
        return false;
    }
    std::string pid(path, at, end - at);
    if (pid == "self" || pid == "thread-self") {
        pid = std::to_string(getpid());
    } else if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    at = end + 1;
    if (path.compare(at, 5, "task/") == 0) {
        end = path.find('/', at + 5);
        if (end == std::string::npos) {
            return false;
        }
        at = end + 1;
    }
    end = path.find('/', at);
    const size_t size = (end == std::string::npos ? path.size() : end) - at;
    if (!isNamespaceLink(path.c_str() + at, size)) {
        return false;
    }
    key = "/proc/" + pid;
    return true;
}

int TGuardedFileSystem::mountIdOf(int fd) {
    // name_to_handle_at names the mount without asking the file system;
    // a file system without handles leaves it to fdinfo.
    struct {
        struct file_handle head;
        unsigned char bytes[MAX_HANDLE_SZ];
    } handle;
    handle.head.handle_bytes = MAX_HANDLE_SZ;
    int id = -1;
    if (::name_to_handle_at(fd, "", &handle.head, &id, AT_EMPTY_PATH) == 0) {
        return id;
    }
    // The process's own account of its descriptor: read straight.
    char path[48];
    snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
    char text[1024];
    if (readProcFile(TFileSystem::system(), path, text, sizeof(text)) < 0) {
        return -1;
    }
    const char* at = strstr(text, "mnt_id:");
    return at == nullptr ? -1 : atoi(at + 7);
}

TGuardedFileSystem::Target TGuardedFileSystem::placeOf(const TMountTable& t,
                                                       const std::string& path) {
    Target target;
    target.path = path;
    std::string key;
    if (otherNamespace(path, key)) {
        target.hangs = true;
        target.place = Place::kOnMount;
        target.path = key;
    } else if (const std::string* mount = t.mountOf(path)) {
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

bool TGuardedFileSystem::straight(const char* name, bool looked) {
    if (!descriptors.empty() || strncmp(name, "/proc", 5) == 0) {
        return false;
    }
    // With nothing open, nothing else would tell of a mount made since the
    // table was read: a lone status of a path on it would go unbounded.
    // Names relative to a folder come from a walk, which looked when it
    // opened or read the folder.
    if (!looked && name[0] == '/') {
        noticeChanges();
    }
    return mounts()->empty();
}

TGuardedFileSystem::Descriptor TGuardedFileSystem::describe(int fd) {
    auto found = descriptors.find(fd);
    if (found != descriptors.end()) {
        return found->second;
    }
    // Not opened here: placed by its path, as the kernel knows it.
    Descriptor descriptor;
    std::string path;
    if (pathOfDescriptor(fd, path)) {
        const Target target = placeOf(*mounts(), path);
        descriptor.place = target.place;
        descriptor.path = target.path;
    }
    if (fixed ? fixedById : mountInfo >= 0) {
        descriptor.mountId = mountIdOf(fd);
    }
    return descriptor;
}

TGuardedFileSystem::Target TGuardedFileSystem::follow(const std::string& base, int baseFd,
                                                      const char* name, bool followLast) {
    const TablePtr held = mounts();
    const TMountTable& t = *held;
    std::string path = name[0] == '/' || base == "/" ? std::string() : base;
    if (!path.empty() || name[0] == '/') {
        const Target start = placeOf(t, path.empty() ? "/" : path);
        if (start.hangs) {
            return start;
        }
    }
    // Placed by mounts too, each component opened as a path only from the
    // one before: a crossing that the table's paths do not show (a folder
    // renamed, a mount made since the table was read) shows as another
    // mount id before anything asks the mounted file system.  Without
    // that, by the paths alone.
    PathFd here;
    int hereId = -1;
    Target reached;
    if (placesById()) {
        here.reset(name[0] == '/' ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                  : openPathOnly(baseFd, "."));
        hereId = here.valid() ? mountIdOf(here.get()) : -1;
        if (mountMayHang(hereId, path.empty() ? "/" : path, reached)) {
            return reached;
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
        const bool up = component == "..";
        if (up) {
            const size_t slash = path.rfind('/');
            next.assign(path, 0, slash == std::string::npos ? 0 : slash);
        } else {
            next = path;
            next += '/';
            next += component;
            std::string key;
            if (otherNamespace(next, key)) {
                reached.hangs = true;
                reached.place = Place::kOnMount;
                reached.path = key;
                return reached;
            }
            if (const std::string* mount = t.mountOf(next)) {
                reached.hangs = true;
                reached.place = Place::kOnMount;
                reached.path = *mount;
                return reached;
            }
        }
        PathFd there;
        int thereId = -1;
        if (here.valid()) {
            there.reset(openPlacing(here.get(), hereId, component.c_str(), thereId));
            if (!there.valid()) {
                // The call itself goes no further (gone, no folder, not to
                // be searched).
                path.swap(next);
                break;
            }
            if (thereId != hereId && mountMayHang(thereId, next.empty() ? "/" : next, reached)) {
                return reached;
            }
        }
        if (up || (rest.empty() && !followLast)) {
            path.swap(next);
            here = std::move(there);
            hereId = thereId;
            continue;
        }
        bool link = false;
        if (links < kMaxLinks) {
            if (there.valid()) {
                link = linkOf(there.get(), target);
            } else {
                // `next` is on a file system that answers: its parent is,
                // and it is no mount point of the others.
                TFileStatus status;
                link = inner.status(AT_FDCWD, next.c_str(), AT_SYMLINK_NOFOLLOW, status) == 0 &&
                       S_ISLNK(status.mode) &&
                       readLinkTarget(inner, AT_FDCWD, next.c_str(), PATH_MAX, target);
            }
        }
        if (!link || target.empty()) {
            path.swap(next);
            here = std::move(there);
            hereId = thereId;
            continue;
        }
        ++links;
        if (target[0] == '/') {
            path.clear();
            if (here.valid()) {
                here.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                hereId = here.valid() ? mountIdOf(here.get()) : -1;
                if (mountMayHang(hereId, "/", reached)) {
                    return reached;
                }
            }
        }
        pushComponents(target, rest);
    }
    return placeOf(t, path.empty() ? "/" : path);
}

bool TGuardedFileSystem::mountMayHang(int id, const std::string& path, Target& target) {
    if (id < 0) {
        return false;
    }
    const TMountTable::Mount* mount = mounts()->mountById(id);
    if (mount == nullptr && !fixed) {
        // A mount made since the table was read.
        reread();
        mount = mounts()->mountById(id);
    }
    if (mount != nullptr ? !mount->mayHang : fixed != nullptr) {
        return false;
    }
    // No table names it: nothing says it answers.
    target.hangs = true;
    target.place = Place::kOnMount;
    target.path = mount != nullptr ? mount->point : path;
    return true;
}

bool TGuardedFileSystem::crossesIntoHangProne(int dirFd, const Descriptor& folder,
                                              const char* name, Target& target) {
    // Opened as a path only, across the mount if it is one, and placed by
    // the mount it then lies on.
    int id = -1;
    const PathFd there(openPlacing(dirFd, folder.mountId, name, id));
    if (!there.valid() || id < 0 || id == folder.mountId) {
        return false;
    }
    std::string base = folder.path;
    if (!pathOfDescriptor(dirFd, base) && base.empty()) {
        base = "/";
    }
    return mountMayHang(id, base == "/" ? "/" + std::string(name) : base + "/" + name, target);
}

TGuardedFileSystem::Target TGuardedFileSystem::reach(int dirFd, const char* name,
                                                     bool followLast) {
    if (name[0] == '/') {
        return follow("/", AT_FDCWD, name, followLast);
    }
    if (dirFd == AT_FDCWD) {
        return follow(workingFolder(), AT_FDCWD, name, followLast);
    }
    const Descriptor folder = describe(dirFd);
    Target target;
    if (folder.place == Place::kOnMount) {
        target.hangs = true;
        target.place = Place::kOnMount;
        target.path = folder.path;
        return target;
    }
    if (name[0] == '\0') {
        target.place = folder.place;
        target.path = folder.path;
        return target;
    }
    if (isSingleName(name)) {
        if (folder.place == Place::kAbove) {
            target = placeOf(*mounts(), folder.path == "/" ? "/" + std::string(name)
                                                           : folder.path + "/" + name);
            if (target.hangs) {
                return target;
            }
        }
        // A name that the folder's entries gave is a mount point only if
        // they said so; another one is resolved without crossing a mount.
        if (folder.mountId >= 0 && mounts()->holdsHangProneChild(folder.mountId) &&
            (!folder.scanned ||
             std::find(folder.mountPoints.begin(), folder.mountPoints.end(), name) !=
                 folder.mountPoints.end()) &&
            crossesIntoHangProne(dirFd, folder, name, target)) {
            return target;
        }
        if (!followLast) {
            return target;
        }
        // Followed: only a link may lead elsewhere.
        TFileStatus status;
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
    return follow(base, dirFd, name, followLast);
}

void TGuardedFileSystem::remember(int fd, const Target& target) {
    Descriptor& descriptor = descriptors[fd];
    descriptor.place = target.place;
    descriptor.mountId = -1;
    if (target.place != Place::kPlain) {
        descriptor.path = target.path;
    } else {
        descriptor.path.clear();
    }
}

void TGuardedFileSystem::placeByMount(int fd, Target& target) {
    const int id = mountIdOf(fd);
    TablePtr t = mounts();
    const TMountTable::Mount* mount = t->mountById(id);
    if (mount == nullptr && !fixed) {
        // A mount made since the table was read.
        reread();
        t = mounts();
        mount = t->mountById(id);
    }
    std::string path;
    if (mount != nullptr && mount->mayHang) {
        target.hangs = true;
        target.place = Place::kOnMount;
        target.path = mount->point;
    } else if (mount == nullptr && !fixed && pathOfDescriptor(fd, path)) {
        // No table names it: nothing says it answers.
        target.hangs = true;
        target.place = Place::kOnMount;
        target.path = path;
    }
    remember(fd, target);
    descriptors[fd].mountId = target.hangs ? -1 : id;
}

void TGuardedFileSystem::ownerOf(const std::string& key, TMountProbe::Request& request) {
    if (key.compare(0, 6, "/proc/") == 0 && key.find('/', 6) == std::string::npos) {
        auto known = owners.find(key);
        if (known != owners.end()) {
            request.hasUser = true;
            request.user = known->second;
            return;
        }
        // The process's status takes its memory-map lock, as its cmdline
        // does: read under the deadline, for the key itself (no user known
        // yet), so that a process that blocks it is hung from then on.
        TMountProbe::Request first;
        first.stuckMs = waitMs;
        TFileSystem* in = &inner;
        const std::string path = key + "/status";
        auto text = std::make_shared<std::vector<char>>(4096);
        const long got = runBounded(key, first, [in, path, text]() -> long {
            return readProcFile(*in, path.c_str(), text->data(), text->size());
        }, std::function<void(long)>(), nullptr);
        const char* at = got > 0 ? strstr(text->data(), "\nUid:") : nullptr;
        if (at != nullptr) {
            request.hasUser = true;
            request.user = static_cast<uint32_t>(strtoul(at + 5, nullptr, 10));
            // Read once a cycle: most calls there are a listing's.
            owners[key] = request.user;
        }
        return;
    }
    request.hasUser = mounts()->userOf(key, request.user);
}

long TGuardedFileSystem::bounded(const std::string& mount, const std::function<long()>& call,
                                 const std::function<void(long)>& late, bool* made) {
    TMountProbe::Request request;
    request.stuckMs = waitMs;
    ownerOf(mount, request);
    return runBounded(mount, request, call, late, made);
}

long TGuardedFileSystem::runBounded(const std::string& mount, TMountProbe::Request request,
                                    const std::function<long()>& call,
                                    const std::function<void(long)>& late, bool* made) {
    if (made != nullptr) {
        *made = false;
    }
    if (budget != nullptr && !budget->admit(mount, request.limitMs)) {
        errno = ETIMEDOUT;
        return -1;
    }
    TMountProbe::Outcome outcome = TMountProbe::kReturned;
    int64_t elapsedUs = 0;
    const long rc = TMountProbe::run(mount, call, request, late, &outcome, &elapsedUs);
    const int error = errno;
    if (budget != nullptr) {
        budget->chargeMicros(mount, elapsedUs, outcome, request);
    }
    if (made != nullptr) {
        *made = outcome == TMountProbe::kReturned || outcome == TMountProbe::kStuck ||
                outcome == TMountProbe::kOverLimit;
    }
    errno = error;
    return rc;
}

void TGuardedFileSystem::closeLeftOvers() {
    std::vector<std::pair<std::string, int>> left;
    left.swap(unclosed);
    TFileSystem* in = &inner;
    for (const std::pair<std::string, int>& entry : left) {
        const int fd = entry.second;
        if (TMountProbe::isHung(entry.first)) {
            TMountProbe::whenIdle(entry.first, [in, fd] { in->close(fd); });
            continue;
        }
        bool made = false;
        bounded(entry.first, [in, fd]() -> long { return in->close(fd); },
                std::function<void(long)>(), &made);
        if (!made) {
            unclosed.push_back(entry);
        }
    }
}

int TGuardedFileSystem::openAt(int dirFd, const char* name, int flags) {
    noticeChanges();
    if (straight(name, true)) {
        return inner.openAt(dirFd, name, flags);
    }
    Target target = reach(dirFd, name, (flags & O_NOFOLLOW) == 0);
    if (!target.hangs) {
        const int fd = inner.openAt(dirFd, name, flags);
        if (fd < 0) {
            return fd;
        }
        if (fixed ? fixedById : mountInfo >= 0) {
            placeByMount(fd, target);
        } else {
            remember(fd, target);
        }
        return fd;
    }
    const FolderCopyPtr folder = copyOf(dirFd);
    if (!folder) {
        return -1;
    }
    TFileSystem* in = &inner;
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
    const int error = errno;
    if (fd >= 0) {
        remember(static_cast<int>(fd), target);
    }
    errno = error;
    return static_cast<int>(fd);
}

int TGuardedFileSystem::close(int fd) {
    if (!unclosed.empty()) {
        closeLeftOvers();
    }
    if (descriptors.empty()) {
        return inner.close(fd);
    }
    auto found = descriptors.find(fd);
    if (found == descriptors.end() || found->second.place != Place::kOnMount) {
        if (found != descriptors.end()) {
            descriptors.erase(found);
        }
        return inner.close(fd);
    }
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
    // time is left to finish on its probe, and one that could not be made
    // is kept for later: the number stays taken meanwhile.
    bool made = false;
    const long rc = bounded(mount, [in, fd]() -> long { return in->close(fd); },
                            std::function<void(long)>(), &made);
    if (!made) {
        unclosed.emplace_back(mount, fd);
        return 0;
    }
    return static_cast<int>(rc);
}

ssize_t TGuardedFileSystem::readEntries(int fd, void* buffer, size_t size) {
    noticeChanges();
    if (descriptors.empty()) {
        return inner.readEntries(fd, buffer, size);
    }
    auto found = descriptors.find(fd);
    if (found == descriptors.end() || found->second.place == Place::kOnMount) {
        return readBounded(&TFileSystem::readEntries, fd, buffer, size);
    }
    const ssize_t got = inner.readEntries(fd, buffer, size);
    if (found->second.mountId >= 0) {
        noteMountPoints(found->second, buffer, got);
    }
    return got;
}

ssize_t TGuardedFileSystem::read(int fd, void* buffer, size_t size) {
    return readBounded(&TFileSystem::read, fd, buffer, size);
}

ssize_t TGuardedFileSystem::readBounded(ReadCall call, int fd, void* buffer, size_t size) {
    if (descriptors.empty()) {
        return (inner.*call)(fd, buffer, size);
    }
    auto found = descriptors.find(fd);
    if (found == descriptors.end() || found->second.place != Place::kOnMount) {
        return (inner.*call)(fd, buffer, size);
    }
    TFileSystem* in = &inner;
    auto data = std::make_shared<std::vector<char>>(std::min(size, kMostBuffer));
    const long got = bounded(found->second.path, [in, call, fd, data]() -> long {
        return (in->*call)(fd, data->data(), data->size());
    });
    if (got > 0) {
        memcpy(buffer, data->data(), static_cast<size_t>(got));
    }
    return got;
}

int TGuardedFileSystem::status(int dirFd, const char* name, int flags, TFileStatus& result) {
    if (straight(name)) {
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
    const int fd = self ? dirFd : -1;
    TFileSystem* in = &inner;
    const std::string copy(name);
    auto figures = std::make_shared<TFileStatus>();
    const long rc = bounded(target.path, [in, folder, fd, copy, flags, figures]() -> long {
        return in->status(folder ? folder->fd : fd, copy.c_str(), flags, *figures);
    });
    const int error = errno;
    if (rc == 0) {
        result = *figures;
    }
    errno = error;
    return static_cast<int>(rc);
}

ssize_t TGuardedFileSystem::readLink(int dirFd, const char* name, char* buffer, size_t size) {
    if (straight(name)) {
        return inner.readLink(dirFd, name, buffer, size);
    }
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
    auto data = std::make_shared<std::vector<char>>(std::min(size, kMostBuffer));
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
    if (straight(path)) {
        return inner.statvfs(path, result);
    }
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
    return !straight(path) && reach(AT_FDCWD, path, true).hangs;
}

TGuardedFileSystem::Unclosed TGuardedFileSystem::takeUnclosed() {
    Unclosed taken;
    taken.swap(unclosed);
    return taken;
}

void TGuardedFileSystem::adoptUnclosed(const Unclosed& left) {
    unclosed.insert(unclosed.end(), left.begin(), left.end());
}

}  // namespace qel
