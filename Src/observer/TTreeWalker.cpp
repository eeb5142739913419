#include "observer/TTreeWalker.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <charconv>
#include <system_error>
#include <vector>

#include <boost/make_shared.hpp>

#include "observer/TErrorSimpleConsoleMsg.h"
#include "utils/EscapeText.h"
#include "utils/PathJoin.h"
#include "utils/QelLog.h"

namespace qel {

namespace {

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

// The target of the link `name` in `dirFd`.  `sizeHint` is the link's
// size, 0 for the links of /proc.
bool readTarget(TFileSystem& fs, int dirFd, const char* name, uint64_t sizeHint,
                std::string& target) {
    size_t capacity = sizeHint > 0 && sizeHint < 65536 ? static_cast<size_t>(sizeHint) + 1 : 256;
    for (;;) {
        target.resize(capacity);
        const ssize_t got = fs.readLink(dirFd, name, &target[0], capacity);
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

// Closes a descriptor of the walk when it goes out of scope.
class FdCloser {
public:
    FdCloser(TFileSystem& fs, int fd) : fs(fs), fd(fd) {}
    ~FdCloser() { fs.close(fd); }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

private:
    TFileSystem& fs;
    int fd;
};

// Bytes of directory records read at once, as much as readdir takes.
const size_t kEntryBufferSize = 32768;

}  // namespace

TTreeWalker::TTreeWalker(TFileSystem& fileSystem, const TListingOptions& options)
    : fs(fileSystem), options(options) {}

void TTreeWalker::walk(const std::string& top, int64_t depth, std::string& text, int32_t taskId,
                       TErrorList& errors) {
    std::vector<PendingDir> pending;
    std::vector<VisitedDir> visited;
    pending.push_back({top, depth, kNoParent});
    std::vector<PendingDir> subDirs;
    std::string target;
    std::vector<char> buffer(kEntryBufferSize);
    while (!pending.empty()) {
        PendingDir dir = std::move(pending.back());
        pending.pop_back();
        const bool isTop = dir.parent == kNoParent && visited.empty();
        if (!isTop) {
            QEL_DEBUG(dir.path << " of depth " << dir.depth);
        }
        const int fd = fs.openAt(AT_FDCWD, dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY);
        if (fd < 0) {
            const int error = errno;
            if (!isTop && isSkippableOpenError(error)) {
                continue;
            }
            throw std::system_error(error, std::generic_category(), "Cannot open " + dir.path);
        }
        FdCloser closer(fs, fd);
        TFileStatus self;
        if (fs.status(fd, "", AT_EMPTY_PATH, self) != 0) {
            throw std::system_error(errno, std::generic_category(), "Cannot read " + dir.path);
        }
        const size_t index = visited.size();
        visited.push_back({self.device, self.inode, dir.parent});
        QEL_INFO("Enter to  the directory " << dir.path);
        text += '[';
        appendEscaped(text, dir.path);
        text += "]\n";
        subDirs.clear();
        TFileStatus status;
        for (;;) {
            const ssize_t got = fs.readEntries(fd, buffer.data(), buffer.size());
            if (got < 0) {
                throw std::system_error(errno, std::generic_category(), "Cannot read " + dir.path);
            }
            if (got == 0) {
                break;
            }
            for (ssize_t at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
                at += entry->d_reclen;
                const char* name = entry->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
                    continue;
                }
                if (fs.status(fd, name, AT_SYMLINK_NOFOLLOW, status) != 0) {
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
                    if (readTarget(fs, fd, name, status.size, target)) {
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
                    // A directory on its own path from the top (a bind mount
                    // of a directory inside itself) is listed but never
                    // entered.
                    if (dir.depth > 0 &&
                        !onPathFromTop(visited, index, status.device, status.inode)) {
                        subDirs.push_back({joinPath(dir.path, name), dir.depth - 1, index});
                    }
                }
            }
        }
        for (auto it = subDirs.rbegin(); it != subDirs.rend(); ++it) {
            pending.push_back(std::move(*it));
        }
    }
}

}  // namespace qel
