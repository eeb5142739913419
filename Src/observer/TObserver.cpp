#include "observer/TObserver.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <boost/make_shared.hpp>

#include "observer/TErrorKovLogMsg.h"
#include "observer/TErrorSimpleConsoleMsg.h"
#include "utils/QelLog.h"
#include "utils/TProcFileReader.h"
#include "utils/enumprocdir.h"

namespace qel {

namespace {

std::atomic<TObserver::StatvfsFunction> statvfsFunction(&::statvfs);

// The mount table writes blanks, tabs, line feeds and backslashes of a mount
// point as three-digit octal escapes ("\040"); system calls need the bytes.
std::string decodeMountPath(const std::string& text) {
    std::string path;
    path.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' &&
            text[i + 1] <= '3' && text[i + 2] >= '0' && text[i + 2] <= '7' &&
            text[i + 3] >= '0' && text[i + 3] <= '7') {
            path += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                      (text[i + 3] - '0'));
            i += 3;
        } else {
            path += text[i];
        }
    }
    return path;
}

// File systems whose statvfs asks a server, which may be gone for good.
// A constant array, not a set: nothing here may be destroyed at exit while
// a cycle still runs.
bool isRemoteType(const std::string& type) {
    static constexpr const char* kRemote[] = {"nfs",  "nfs4", "cifs",      "smb3", "smbfs",
                                              "ceph", "9p",   "glusterfs", "afs",  "fuse"};
    for (const char* remote : kRemote) {
        if (type == remote) {
            return true;
        }
    }
    return type.compare(0, 5, "fuse.") == 0;
}

// One statvfs call on a helper thread.  The worker waits for it a bounded
// time; a call that never returns keeps its probe (and its thread) alive,
// and later cycles find it still pending instead of starting another.
struct StatProbe {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int rc = -1;
    int error = 0;
    struct statvfs figures;
    std::string path;
    TObserver::StatvfsFunction function = nullptr;
};

typedef std::shared_ptr<StatProbe> StatProbePtr;

// Probes that did not finish in time, by path.  Used on the worker only;
// never destroyed, since probe threads may outlive everything else.
std::map<std::string, StatProbePtr>& pendingProbes() {
    static auto* pending = new std::map<std::string, StatProbePtr>();
    return *pending;
}

void* runProbe(void* argument) {
    std::unique_ptr<StatProbePtr> holder(static_cast<StatProbePtr*>(argument));
    StatProbe& probe = **holder;
    struct statvfs figures;
    const int rc = probe.function(probe.path.c_str(), &figures);
    const int error = errno;
    std::lock_guard<std::mutex> lock(probe.mutex);
    probe.rc = rc;
    probe.error = error;
    probe.figures = figures;
    probe.done = true;
    probe.finished.notify_all();
    return nullptr;
}

// statvfs bounded by `timeoutMs`.  Sets errno to ETIMEDOUT when the call did
// not finish in time or an earlier call on `path` is still pending.
int boundedStatvfs(TObserver::StatvfsFunction function, const std::string& path,
                   struct statvfs* figures, int timeoutMs) {
    std::map<std::string, StatProbePtr>& pending = pendingProbes();
    auto found = pending.find(path);
    if (found != pending.end()) {
        std::lock_guard<std::mutex> lock(found->second->mutex);
        if (!found->second->done) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
    if (found != pending.end()) {
        pending.erase(found);
    }
    StatProbePtr probe = std::make_shared<StatProbe>();
    probe->path = path;
    probe->function = function;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        errno = EAGAIN;
        return -1;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 65536);
    auto* argument = new StatProbePtr(probe);
    pthread_t thread;
    const int created = pthread_create(&thread, &attr, &runProbe, argument);
    pthread_attr_destroy(&attr);
    if (created != 0) {
        delete argument;
        errno = created;
        return -1;
    }
    std::unique_lock<std::mutex> lock(probe->mutex);
    if (!probe->finished.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&probe] { return probe->done; })) {
        lock.unlock();
        pending[path] = probe;
        errno = ETIMEDOUT;
        return -1;
    }
    *figures = probe->figures;
    errno = probe->error;
    return probe->rc;
}

// --- Path patterns -----------------------------------------------------------

// One component of a path pattern.  Components that come from names read
// on the file system are literal: a directory called "*" is no pattern.
struct PatternPart {
    std::string text;
    bool literal;
};

typedef std::vector<PatternPart> PatternParts;

// "/a/*/b" as "/", "a", "*", "b"; empty components are dropped.
PatternParts splitPattern(const std::string& pattern) {
    PatternParts parts;
    size_t start = 0;
    if (!pattern.empty() && pattern[0] == '/') {
        parts.push_back({"/", false});
        start = 1;
    }
    while (start <= pattern.size()) {
        size_t end = pattern.find('/', start);
        if (end == std::string::npos) {
            end = pattern.size();
        }
        if (end > start) {
            parts.push_back({pattern.substr(start, end - start), false});
        }
        start = end + 1;
    }
    return parts;
}

// `prefix` joined with `name` as paths are joined: one "/" in between.
std::string joinPath(const std::string& prefix, const std::string& name) {
    if (prefix.empty()) {
        return name;
    }
    if (prefix.back() == '/') {
        return prefix + name;
    }
    return prefix + "/" + name;
}

// The path of parts [0, count).
std::string joinParts(const PatternParts& parts, size_t count) {
    std::string path;
    for (size_t i = 0; i < count && i < parts.size(); ++i) {
        path = joinPath(path, parts[i].text);
    }
    return path;
}

bool isPattern(const PatternPart& part) {
    return !part.literal && TObserver::hasWildcard(part.text);
}

bool matchesPart(const PatternPart& part, const std::string& name) {
    if (part.literal) {
        return part.text == name;
    }
    return fnmatch(part.text.c_str(), name.c_str(), FNM_PATHNAME) == 0;
}

// The names in `dir`, in the order the directory gives them, without "."
// and "..".  False when it cannot be read.
bool readNames(const std::string& dir, std::vector<std::string>& names) {
    names.clear();
    std::unique_ptr<DIR, int (*)(DIR*)> stream(opendir(dir.c_str()), &closedir);
    if (!stream) {
        return false;
    }
    errno = 0;
    while (const struct dirent* entry = readdir(stream.get())) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.push_back(entry->d_name);
        }
        errno = 0;
    }
    return errno == 0;
}

void expandPattern(const PatternParts& parts, std::vector<std::string>& matches,
                   TObserver::PathPredicate predicate) {
    if (parts.size() < 2) {
        return;
    }
    const std::string pattern = joinParts(parts, parts.size());
    const std::string dirPart = joinParts(parts, parts.size() - 1);
    size_t firstPattern = parts.size() - 1;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (isPattern(parts[i])) {
            firstPattern = i;
            break;
        }
    }
    std::vector<std::string> names;
    if (firstPattern == parts.size() - 1) {
        // Only the last component is left to match.
        if (!readNames(dirPart, names)) {
            QEL_WARN("Error reading " << dirPart);
            return;
        }
        for (const std::string& name : names) {
            const std::string path = joinPath(dirPart, name);
            if (matchesPart(parts.back(), name) && predicate(path)) {
                matches.push_back(path);
                QEL_INFO(path << " for wc " << pattern);
            }
        }
        return;
    }
    QEL_WARN(dirPart);
    std::string prefix;
    for (size_t i = 0; i < parts.size(); ++i) {
        const PatternPart& part = parts[i];
        QEL_WARN(part.text << " " << part.text);
        if (!isPattern(part)) {
            prefix = joinPath(prefix, part.text);
            QEL_WARN(prefix);
            continue;
        }
        if (!readNames(prefix, names)) {
            QEL_WARN("Error reading " << dirPart);
            return;
        }
        for (const std::string& name : names) {
            const std::string path = joinPath(prefix, name);
            if (!matchesPart(part, name) || !TObserver::isDirectory(path)) {
                continue;
            }
            QEL_INFO("Enter to  the directory " << path);
            // The resolved prefix and this entry stay literal; only the
            // components after it are still patterns.
            PatternParts next;
            next.reserve(parts.size());
            for (size_t k = 0; k < i; ++k) {
                next.push_back({parts[k].text, true});
            }
            next.push_back({name, true});
            std::string grown = path;
            for (size_t k = i + 1; k < parts.size(); ++k) {
                next.push_back(parts[k]);
                grown = joinPath(grown, parts[k].text);
                QEL_DEBUG(grown);
            }
            expandPattern(next, matches, predicate);
        }
        return;
    }
}

// --- Directory listing -------------------------------------------------------

struct ListingOptions {
    bool resolveLinks;
    bool inode;
    bool fileTime;
};

// Appends raw bytes of a name or path; line feeds and carriage returns are
// written as the mount table writes them, so they cannot start a line.
void appendEscaped(std::string& out, const char* text, size_t size) {
    const char* end = text + size;
    for (const char* p = text; p != end; ++p) {
        if (*p == '\n') {
            out += "\\012";
        } else if (*p == '\r') {
            out += "\\015";
        } else {
            out += *p;
        }
    }
}

void appendEscaped(std::string& out, const std::string& text) {
    appendEscaped(out, text.data(), text.size());
}

template <class Number>
void appendNumber(std::string& out, Number value) {
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof(digits), value);
    out.append(digits, end.ptr);
}

void appendHex8(std::string& out, uint32_t value) {
    static const char kHex[] = "0123456789ABCDEF";
    char digits[8];
    for (int i = 7; i >= 0; --i) {
        digits[i] = kHex[value & 0xF];
        value >>= 4;
    }
    out.append(digits, 8);
}

// The status of an entry itself (a link is not followed), with 64-bit
// figures and times even where time_t has 32 bits.
struct EntryStatus {
    uint64_t inode;
    uint64_t size;
    uint32_t mode;
    uint32_t uid;
    uint32_t gid;
    uint32_t links;
    uint64_t device;
    int64_t atime;
    int64_t mtime;
    int64_t ctime;
};

// The target of the link `name` in `dirFd`.  `sizeHint` is the link's
// size, 0 for the links of /proc.
bool readTarget(int dirFd, const char* name, uint64_t sizeHint, std::string& target) {
    size_t capacity = sizeHint > 0 && sizeHint < 65536 ? static_cast<size_t>(sizeHint) + 1 : 256;
    for (;;) {
        target.resize(capacity);
        const ssize_t got = readlinkat(dirFd, name, &target[0], capacity);
        if (got < 0) {
            target.clear();
            return false;
        }
        if (static_cast<size_t>(got) < capacity) {
            target.resize(static_cast<size_t>(got));
            return true;
        }
        if (capacity >= (1u << 20)) {
            target.clear();
            return false;
        }
        capacity *= 2;
    }
}

std::atomic<bool> statxMissing(false);

bool entryStatus(int dirFd, const char* name, EntryStatus& status) {
    if (!statxMissing.load(std::memory_order_relaxed)) {
        struct statx st;
        if (statx(dirFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &st) ==
            0) {
            status.inode = st.stx_ino;
            status.size = st.stx_size;
            status.mode = st.stx_mode;
            status.uid = st.stx_uid;
            status.gid = st.stx_gid;
            status.links = st.stx_nlink;
            status.device = (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
            status.atime = st.stx_atime.tv_sec;
            status.mtime = st.stx_mtime.tv_sec;
            status.ctime = st.stx_ctime.tv_sec;
            return true;
        }
        if (errno != ENOSYS) {
            return false;
        }
        statxMissing = true;
    }
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    status.inode = st.st_ino;
    status.size = static_cast<uint64_t>(st.st_size);
    status.mode = st.st_mode;
    status.uid = st.st_uid;
    status.gid = st.st_gid;
    status.links = static_cast<uint32_t>(st.st_nlink);
    status.device = (static_cast<uint64_t>(major(st.st_dev)) << 32) | minor(st.st_dev);
    status.atime = st.st_atime;
    status.mtime = st.st_mtime;
    status.ctime = st.st_ctime;
    return true;
}

// Whether opening a sub-directory failed for a reason that belongs to the
// directory alone (gone, replaced, not ours, too deep), so the listing goes
// on without it.
bool isSkippableOpenError(int error) {
    return error == ENOENT || error == ENOTDIR || error == EACCES || error == ENAMETOOLONG;
}

// A directory waiting to be listed.  `parent` indexes the visited list, so
// a directory can tell whether it is already on its own path from the top.
struct PendingDir {
    std::string path;
    int64_t depth;
    size_t parent;
};

struct VisitedDir {
    uint64_t device;
    uint64_t inode;
    size_t parent;
};

const size_t kNoParent = static_cast<size_t>(-1);

bool onPathFromTop(const std::vector<VisitedDir>& visited, size_t at, uint64_t device,
                   uint64_t inode) {
    for (; at != kNoParent; at = visited[at].parent) {
        if (visited[at].device == device && visited[at].inode == inode) {
            return true;
        }
    }
    return false;
}

// Lists the tree at `top` (a directory) into `text`.  Directories are read
// completely and closed before their sub-directories are entered, and the
// walk keeps its own stack, so neither the thread's stack nor the open
// descriptors grow with the depth of the tree.  The output is that of a
// recursive walk: each block's entry lines, then the blocks of its
// sub-directories in entry order.  Throws std::system_error when `top`, or a
// sub-directory for a reason other than isSkippableOpenError, cannot be read.
void walkTree(const std::string& top, int64_t depth, const ListingOptions& options,
              std::string& text, int32_t taskId, TErrorList& errors) {
    std::vector<PendingDir> pending;
    std::vector<VisitedDir> visited;
    pending.push_back({top, depth, kNoParent});
    std::vector<PendingDir> subDirs;
    std::string target;
    while (!pending.empty()) {
        PendingDir dir = std::move(pending.back());
        pending.pop_back();
        const bool isTop = dir.parent == kNoParent && visited.empty();
        if (!isTop) {
            QEL_DEBUG(dir.path << " of depth " << dir.depth);
        }
        const int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            const int error = errno;
            if (!isTop && isSkippableOpenError(error)) {
                continue;
            }
            throw std::system_error(error, std::generic_category(), "Cannot open " + dir.path);
        }
        std::unique_ptr<DIR, int (*)(DIR*)> stream(fdopendir(fd), &closedir);
        if (!stream) {
            const int error = errno;
            close(fd);
            throw std::system_error(error, std::generic_category(), "Cannot read " + dir.path);
        }
        struct stat self;
        if (fstat(fd, &self) != 0) {
            throw std::system_error(errno, std::generic_category(), "Cannot read " + dir.path);
        }
        const size_t index = visited.size();
        visited.push_back({(static_cast<uint64_t>(major(self.st_dev)) << 32) | minor(self.st_dev),
                           self.st_ino, dir.parent});
        QEL_INFO("Enter to  the directory " << dir.path);
        text += '[';
        appendEscaped(text, dir.path);
        text += "]\n";
        subDirs.clear();
        EntryStatus status;
        errno = 0;
        while (const struct dirent* entry = readdir(stream.get())) {
            const char* name = entry->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
                errno = 0;
                continue;
            }
            if (!entryStatus(fd, name, status)) {
                errno = 0;
                continue;
            }
            const size_t nameSize = strlen(name);
            if (options.inode) {
                appendNumber(text, status.inode);
                text += ' ';
            }
            appendEscaped(text, name, nameSize);
            text += ' ';
            appendNumber(text, status.size);
            text += ' ';
            appendHex8(text, status.mode);
            text += ' ';
            appendNumber(text, status.uid);
            text += ' ';
            appendNumber(text, status.gid);
            text += ' ';
            appendNumber(text, status.links);
            if (options.fileTime) {
                text += ' ';
                appendNumber(text, status.atime);
                text += ' ';
                appendNumber(text, status.mtime);
                text += ' ';
                appendNumber(text, status.ctime);
            }
            if (options.resolveLinks && S_ISLNK(status.mode)) {
                text += " -> ";
                if (readTarget(fd, name, status.size, target)) {
                    appendEscaped(text, target);
                } else {
                    text += "<?>";
                    errors.push_back(boost::make_shared<TErrorSimpleConsoleMsg>(
                        taskId, "Cannot resolve symlink " + joinPath(dir.path, name)));
                }
            }
            text += '\n';
            if (S_ISDIR(status.mode)) {
                QEL_DEBUG(name << " is a dir at depth " << dir.depth);
                // A directory on its own path from the top (a bind mount of
                // a directory inside itself) is listed but never entered.
                if (dir.depth > 0 && !onPathFromTop(visited, index, status.device, status.inode)) {
                    subDirs.push_back({joinPath(dir.path, name), dir.depth - 1, index});
                }
            }
            errno = 0;
        }
        if (errno != 0) {
            throw std::system_error(errno, std::generic_category(), "Cannot read " + dir.path);
        }
        stream.reset();
        for (auto it = subDirs.rbegin(); it != subDirs.rend(); ++it) {
            pending.push_back(std::move(*it));
        }
    }
}

// Lists `path`, a directory or, unless it is `literal`, a pattern of
// directories, as TObserver::listDir describes.
bool listTree(const std::string& path, bool literal, int depth, const ListingOptions& options,
              std::string& text, int32_t taskId, TErrorList& errors) {
    // 64 bits: no configured depth, INT_MIN included, can overflow here.
    const int64_t level = static_cast<int64_t>(depth) - 1;
    QEL_DEBUG(path << " of depth " << level);
    if (!literal && TObserver::hasWildcard(path)) {
        std::vector<std::string> matches;
        expandPattern(splitPattern(path), matches, &TObserver::isDirectory);
        if (matches.empty()) {
            return false;
        }
        bool all = true;
        for (const std::string& match : matches) {
            QEL_DEBUG("depth " << level + 1);
            all = listTree(match, true, depth, options, text, taskId, errors) && all;
            QEL_DEBUG("depth " << level);
        }
        return all;
    }
    if (TObserver::isDirectory(path)) {
        walkTree(path, level, options, text, taskId, errors);
        return true;
    }
    QEL_WARN("Not a directory " << path);
    errors.push_back(boost::make_shared<TErrorSimpleConsoleMsg>(taskId, "Not a directory " + path));
    return false;
}

}  // namespace

TObserver::TObserver() : procRoot("/proc") {}

TObserver::~TObserver() {}

bool TObserver::scanFiles(const std::list<std::string>&, std::list<std::string>&,
                          std::list<uint32_t>&, int32_t, TErrorList&) {
    return false;
}

bool TObserver::isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool TObserver::isRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool TObserver::hasWildcard(const std::string& path) {
    return path.find_first_of("*?\\[]") != std::string::npos;
}

bool TObserver::isAbsolutePath(const std::string& path) {
    return !path.empty() && path[0] == '/' && path.find('\0') == std::string::npos;
}

std::string TObserver::procPath() const {
    if (!isDirectory(procRoot)) {
        throw std::runtime_error(procRoot + " is not a directory");
    }
    return procRoot;
}

void TObserver::setStatvfsFunction(StatvfsFunction function) {
    statvfsFunction = function != nullptr ? function : &::statvfs;
}

bool TObserver::readProcfsFile(const std::string& path, std::string& text) {
    TProcFileReader reader;
    return reader.readText(path.c_str(), path, text);
}

bool TObserver::readLines(const std::string& path, std::vector<std::string>& lines) {
    lines.clear();
    std::ifstream in(path.c_str());
    if (!in.is_open()) {
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return true;
}

bool TObserver::readMounts(bool ofProcess1, std::vector<std::string>& lines) {
    const std::string path = procPath() + (ofProcess1 ? "/1/mounts" : "/mounts");
    if (!isRegularFile(path)) {
        return false;
    }
    return readLines(path, lines);
}

bool TObserver::readDrives(std::vector<std::string>& mountPoints,
                           std::vector<std::string>& fsTypes, int32_t taskId,
                           TErrorList& errors) {
    std::vector<std::string> lines;
    if (!readMounts(true, lines)) {
        errors.push_back(boost::make_shared<TErrorKovLogMsg>(taskId, 8, "Cannot read mounts"));
        return false;
    }
    std::set<std::string> devices;
    bool kept = false;
    for (const std::string& line : lines) {
        std::istringstream words(line);
        std::string device;
        std::string mountPoint;
        std::string type;
        if (!(words >> device >> mountPoint >> type)) {
            continue;
        }
        if (device == "none" || device == "tmpfs" || type == "sysfs" || type == "rootfs" ||
            type == "proc") {
            continue;
        }
        QEL_DEBUG(device << " " << mountPoint << " " << type);
        if (!devices.insert(device).second) {
            continue;
        }
        mountPoints.push_back(mountPoint);
        fsTypes.push_back(type);
        kept = true;
    }
    if (!kept) {
        errors.push_back(boost::make_shared<TErrorKovLogMsg>(taskId, 8, "No non-temporary fs"));
        return false;
    }
    return true;
}

std::string TObserver::statDrive(const std::string& mountPoint, const std::string& fsType) {
    const std::string path = decodeMountPath(mountPoint);
    const StatvfsFunction function = statvfsFunction;
    struct statvfs st;
    int rc;
    if (isRemoteType(fsType)) {
        rc = boundedStatvfs(function, path, &st, kNetworkStatTimeoutMs);
    } else {
        rc = function(path.c_str(), &st);
    }
    // Taken before anything else can touch errno (the log line may).
    const int error = errno;
    if (rc != 0) {
        QEL_WARN("error stat " << mountPoint);
        return "error:" + std::to_string(error);
    }
    std::ostringstream line;
    line << "sid:" << static_cast<uint32_t>(st.f_fsid) << " bs:" << static_cast<uint32_t>(st.f_bsize)
         << " fbs:" << static_cast<uint32_t>(st.f_frsize)
         << " b:" << static_cast<uint32_t>(st.f_blocks) << " bf:" << static_cast<uint32_t>(st.f_bfree)
         << " ba:" << static_cast<uint32_t>(st.f_bavail) << " fn:" << static_cast<uint32_t>(st.f_files)
         << " ff:" << static_cast<uint32_t>(st.f_ffree) << " fa:" << static_cast<uint32_t>(st.f_favail)
         << ((st.f_flag & 1) != 0 ? " ro" : " rw");
    QEL_WARN(line.str());
    return line.str();
}

bool TObserver::readUsage(std::string& text, int32_t taskId, TErrorList& errors) {
    std::vector<std::string> mountPoints;
    std::vector<std::string> fsTypes;
    if (!readDrives(mountPoints, fsTypes, taskId, errors)) {
        return false;
    }
    std::string usage = "disk usage:\n";
    for (size_t i = 0; i < mountPoints.size(); ++i) {
        usage += mountPoints[i];
        usage += ' ';
        usage += fsTypes[i];
        usage += ' ';
        usage += statDrive(mountPoints[i], fsTypes[i]);
        usage += '\n';
    }
    std::vector<std::string> memory;
    if (readProcessesMemory(memory, taskId, errors)) {
        usage += "\nmemory usage:\n";
        for (const std::string& line : memory) {
            usage += line;
            usage += '\n';
        }
    }
    text.swap(usage);
    return true;
}

bool TObserver::readProcessesMemory(std::vector<std::string>& lines, int32_t taskId,
                                    TErrorList& errors) {
    std::vector<std::string> dirs;
    listProcessDirs(dirs);
    if (dirs.empty()) {
        errors.push_back(boost::make_shared<TErrorSimpleConsoleMsg>(taskId, "No processes read"));
        return false;
    }
    std::string comm;
    std::string statm;
    TProcFileReader reader;
    for (const std::string& dir : dirs) {
        // Both files through one descriptor of the process folder, so they
        // come from the same process even if its number is taken again.
        reader.openDir(dir);
        // A process that ended meanwhile leaves files that give no bytes; a
        // live one always gives at least the line feed of its comm.  One
        // whose folder went after the failed read has ended and is left out
        // without a record; a failure of a process still there is recorded.
        const std::string commPath = dir + "/comm";
        if (!reader.readText("comm", commPath, comm) || comm.empty()) {
            if (!reader.dirGone()) {
                errors.push_back(boost::make_shared<TErrorSimpleConsoleMsg>(
                    taskId, "Cannot read " + commPath));
            }
            continue;
        }
        const std::string statmPath = dir + "/statm";
        if (!reader.readText("statm", statmPath, statm) || statm.empty()) {
            if (!reader.dirGone()) {
                errors.push_back(boost::make_shared<TErrorSimpleConsoleMsg>(
                    taskId, "Cannot read " + statmPath));
            }
            continue;
        }
        if (comm.back() == '\n') {
            comm.pop_back();
        }
        if (statm.back() == '\n') {
            statm.pop_back();
        }
        std::string line = dir.substr(dir.find_last_of('/') + 1);
        line += ' ';
        // The name is raw bytes; a line feed in it must not start a line.
        appendEscaped(line, comm);
        line += ' ';
        line += statm;
        lines.push_back(line);
    }
    reader.closeDir();
    std::stable_sort(lines.begin(), lines.end(), &TObserver::lessByNumber);
    return true;
}

void TObserver::findMatchesForWildcard(const std::string& pattern,
                                       std::vector<std::string>& matches,
                                       PathPredicate predicate) {
    expandPattern(splitPattern(pattern), matches, predicate);
}

bool TObserver::listDir(const std::string& path, int& depth, bool resolveLinks, bool inode,
                        bool fileTime, std::string& text, int32_t taskId, TErrorList& errors) {
    const int outer = depth;
    const bool listed = listTree(path, false, depth, ListingOptions{resolveLinks, inode, fileTime},
                                 text, taskId, errors);
    depth = outer;
    return listed;
}

bool TObserver::listDirs(const std::list<std::string>& dirs, int& depth, bool resolveLinks,
                         bool inode, bool fileTime, std::string& text, int32_t taskId,
                         TErrorList& errors) {
    bool found = false;
    bool bad = false;
    std::string listing;
    for (const std::string& dir : dirs) {
        if (!isAbsolutePath(dir)) {
            errors.push_back(
                boost::make_shared<TErrorSimpleConsoleMsg>(taskId, "Not an absolute path " + dir));
            bad = true;
            continue;
        }
        listing.clear();
        if (listDir(dir, depth, resolveLinks, inode, fileTime, listing, taskId, errors)) {
            if (text.empty()) {
                text.swap(listing);
            } else {
                text += listing;
            }
            found = true;
        }
    }
    if (!found && !bad) {
        errors.push_back(boost::make_shared<TErrorKovLogMsg>(taskId, 6, "No directories found"));
    }
    return found;
}

bool TObserver::checkFiles(const std::list<std::string>& paths, std::vector<std::string>& texts,
                           std::vector<std::string>& names, std::vector<int>& results,
                           int32_t taskId, TErrorList& errors) {
    const size_t recordsBefore = errors.size();
    std::vector<std::string> candidates;
    for (const std::string& path : paths) {
        if (!isAbsolutePath(path)) {
            errors.push_back(
                boost::make_shared<TErrorSimpleConsoleMsg>(taskId, "Not an absolute path " + path));
        } else if (!hasWildcard(path)) {
            candidates.push_back(path);
        } else {
            findMatchesForWildcard(path, candidates, &TObserver::isRegularFile);
        }
    }
    if (candidates.empty()) {
        QEL_INFO("Empty filenames list");
        if (errors.size() == recordsBefore) {
            errors.push_back(boost::make_shared<TErrorKovLogMsg>(taskId, 4, "No files found"));
        }
        return false;
    }
    std::vector<int> statuses;
    std::vector<int> values;
    if (!sendFilesToHeuristic(candidates, statuses, values, texts)) {
        return false;
    }
    // The answer must hold one verdict per candidate; anything else would
    // put verdicts on the wrong files.
    if (statuses.size() != candidates.size() || values.size() != candidates.size()) {
        QEL_WARN("KOV-error");
        return false;
    }
    names.clear();
    results.clear();
    for (size_t i = 0; i < candidates.size(); ++i) {
        const std::string& candidate = candidates[i];
        const int status = statuses[i];
        const int value = values[i];
        QEL_INFO("File " << candidate << " is checked. Result is " << status);
        if (status == -2) {
            names.push_back(candidate);
            results.push_back(-2);
            errors.push_back(boost::make_shared<TErrorSimpleConsoleMsg>(
                taskId, "KOV reported error for " + candidate));
        } else if (status == -1) {
            names.push_back(candidate);
            results.push_back(-1);
            errors.push_back(
                boost::make_shared<TErrorSimpleConsoleMsg>(taskId, "Not found " + candidate));
        } else if (status == 1 && value > 0) {
            names.push_back(candidate);
            results.push_back(value);
            QEL_INFO("KOV_HS_MALICIOUS : " << value);
        }
    }
    return true;
}

void TObserver::listProcessDirs(std::vector<std::string>& dirs) {
    enumProcDir(procPath(), dirs);
}

bool TObserver::lessByNumber(const std::string& a, const std::string& b) {
    // strtoll reads what stream extraction reads, without building a stream
    // for every comparison of the sort.
    return strtoll(a.c_str(), nullptr, 10) < strtoll(b.c_str(), nullptr, 10);
}

}  // namespace qel
