#include "observer/TTreeWalker.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <charconv>
#include <vector>


#include "fs/LinkTarget.h"
#include "fs/TFolderReader.h"
#include "fs/UniqueFd.h"
#include "utils/EscapeText.h"
#include "utils/PathJoin.h"
#include "utils/QelLog.h"
#include "utils/ReadOutcome.h"

namespace qel {

namespace {

template <class Number>
void appendNumber(std::string& out, Number value) {
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof(digits), value);
    out.append(digits, static_cast<size_t>(end.ptr - digits));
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

// Room for the first read of a link's target: its size and one byte more,
// which shows that nothing was cut; the links of /proc give size 0.
size_t firstLinkRead(uint64_t size) {
    return size > 0 && size < 65536 ? static_cast<size_t>(size) + 1 : 256;
}

// Whether a call that failed with `error` is passed over in silence: its
// file vanished, or was replaced by something else meanwhile.  A
// sub-directory opened without following links fails with ELOOP when a
// link took its place.
bool vanished(int error, bool linkMeansReplaced) {
    const ReadOutcome outcome =
        linkMeansReplaced ? outcomeOfNoFollowOpen(error) : outcomeOfError(error);
    return outcome == ReadOutcome::kGone;
}

const int kTopFlags = O_RDONLY | O_DIRECTORY | O_NOCTTY;
const int kSubFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY;

// Directories nearer the top than this keep their descriptor while they
// are on the walk's chain; a deeper one gives it back once one of its
// sub-directories is open, and is opened again from the deepest one held
// when its next sub-directory is entered.  Two more may be open at once:
// the one being opened, and the one it is opened from.
const size_t kHeldLevels = TTreeWalker::kMaxHeldFolders - 2;

// A sub-directory waiting to be entered: its name in the parent's name
// store and the device and inode of the entry's status.
struct Child {
    size_t nameAt;
    uint64_t device;
    uint64_t inode;
};

// A directory on the chain from the top to the one being listed.
struct Frame {
    std::string name;  // its component below the parent
    size_t pathSize;   // bytes of the walk's path up to it
    uint64_t device;
    uint64_t inode;
    int64_t depth;     // levels below it still listed
    UniqueFd fd;       // not valid while not held
    std::string childNames;  // of its sub-directories, each ended by NUL
    std::vector<Child> children;
    size_t next;       // the child entered next
};

// One walk: the chain of directories, the path of the deepest one, and
// the text and records it writes.
class Walk {
public:
    Walk(TFileSystem& fs, const TListingOptions& options, TListingBound& bound, std::string& text,
         int32_t taskId, TErrorList& errors)
        : fs(fs),
          options(options),
          bound(bound),
          text(text),
          taskId(taskId),
          errors(errors),
          folder(fs) {}

    bool run(const std::string& top, int64_t depth) {
        path = top;
        UniqueFd fd(fs, fs.openAt(AT_FDCWD, top.c_str(), kTopFlags));
        if (!fd.valid()) {
            failed(errno, false);
            return false;
        }
        TFileStatus self;
        if (fs.status(fd.get(), "", AT_EMPTY_PATH, self) != 0) {
            failed(errno, false);
            return false;
        }
        frames.push_back(Frame{std::string(), path.size(), self.device, self.inode, depth,
                               std::move(fd), std::string(), std::vector<Child>(), 0});
        const size_t before = text.size();
        if (readFolder(frames.back()) == kLeftOut) {
            return false;
        }
        descend();
        // Cut by the bound, the top's block may still hold whole lines.
        return text.size() > before;
    }

private:
    enum Outcome { kListed, kLeftOut, kCut };

    // Enters the sub-directories of the chain's directories, depth first,
    // until every one was listed or the bound was reached.
    void descend() {
        while (!frames.empty() && !bound.reached()) {
            const size_t level = frames.size() - 1;
            if (frames[level].next == frames[level].children.size()) {
                frames.pop_back();
                continue;
            }
            const int parentFd = folderFd(level);
            if (parentFd < 0) {
                continue;
            }
            Frame& parent = frames[level];
            const Child child = parent.children[parent.next++];
            const char* name = parent.childNames.data() + child.nameAt;
            const int64_t depth = parent.depth - 1;
            path.resize(parent.pathSize);
            if (!path.empty() && path.back() != '/') {
                path += '/';
            }
            path += name;
            QEL_DEBUG(path << " of depth " << depth);
            UniqueFd fd(fs, fs.openAt(parentFd, name, kSubFolderFlags));
            const int error = errno;
            if (level >= kHeldLevels) {
                parent.fd.reset();
            }
            if (!fd.valid()) {
                failed(error, true);
                continue;
            }
            TFileStatus self;
            if (fs.status(fd.get(), "", AT_EMPTY_PATH, self) != 0) {
                failed(errno, true);
                continue;
            }
            if (self.device != child.device || self.inode != child.inode) {
                // Another directory took its place since its entry was read.
                continue;
            }
            frames.push_back(Frame{std::string(name), path.size(), self.device, self.inode, depth,
                                   std::move(fd), std::string(), std::vector<Child>(), 0});
            if (readFolder(frames.back()) == kLeftOut) {
                frames.pop_back();
            }
        }
    }

    // The descriptor of the chain's directory at `level`, opened again,
    // one component at a time from the deepest one held, when it is not
    // held.  -1 when the chain cannot be opened again as it was; nothing
    // below the directory that failed is entered then.
    int folderFd(size_t level) {
        if (frames[level].fd.valid()) {
            return frames[level].fd.get();
        }
        size_t held = level;
        while (!frames[held].fd.valid()) {
            --held;  // the top is always held
        }
        // The last descriptor opened on the way down, closed once the next
        // one below it is open.
        UniqueFd opened;
        int fd = frames[held].fd.get();
        for (size_t at = held + 1; at <= level; ++at) {
            Frame& frame = frames[at];
            UniqueFd next(fs, fs.openAt(fd, frame.name.c_str(), kSubFolderFlags));
            int error = next.valid() ? 0 : errno;
            if (next.valid()) {
                TFileStatus self;
                if (fs.status(next.get(), "", AT_EMPTY_PATH, self) != 0) {
                    error = errno;
                } else if (self.device != frame.device || self.inode != frame.inode) {
                    // Replaced since it was listed: as silent as one gone.
                    error = ENOENT;
                }
            }
            opened.reset();
            if (error != 0) {
                if (!vanished(error, true)) {
                    bound.addRecord("Cannot read " + path.substr(0, frame.pathSize), taskId,
                                    errors);
                }
                for (size_t below = at; below <= level; ++below) {
                    frames[below].next = frames[below].children.size();
                }
                return -1;
            }
            fd = next.get();
            opened = std::move(next);
        }
        frames[level].fd = std::move(opened);
        return fd;
    }

    // The record of the walk's path, which could not be opened or read
    // for `error`.
    void failed(int error, bool linkMeansReplaced) {
        if (!vanished(error, linkMeansReplaced)) {
            bound.addRecord("Cannot read " + path, taskId, errors);
        }
    }

    void cut() {
        QEL_WARN("Listing cut at " << path);
        bound.addCut("Listing cut at " + path, taskId, errors);
    }

    // Writes the block of the deepest directory, collecting its
    // sub-directories.  kLeftOut when it could not be read (its record
    // given, the block taken out again), kCut when the bound was reached.
    Outcome readFolder(Frame& frame) {
        const size_t blockStart = text.size();
        const TListingBound::Checkpoint before = bound.checkpoint();
        QEL_INFO("Enter to  the directory " << path);
        text += '[';
        size_t growth = appendEscaped(text, path);
        text += "]\n";
        if (!bound.take(text.size() - blockStart + growth + 1)) {
            text.resize(blockStart);
            cut();
            return kCut;
        }
        TFileStatus status;
        folder.start(frame.fd.get());
        for (;;) {
            const TFolderReader::Result read = folder.next();
            if (read == TFolderReader::kFailed) {
                // The block goes, and with it the records of its entries;
                // a folder removed while it is read (ENOENT) goes in
                // silence.
                const int error = errno;
                text.resize(blockStart);
                bound.restore(before, errors);
                frame.children.clear();
                frame.childNames.clear();
                failed(error, false);
                return kLeftOut;
            }
            if (read == TFolderReader::kEnd) {
                return kListed;
            }
            const char* name = folder.name();
            if (fs.status(frame.fd.get(), name, AT_SYMLINK_NOFOLLOW, status) != 0) {
                if (!vanished(errno, false)) {
                    bound.addRecord("Cannot read " + joinPath(path, name), taskId, errors);
                }
                continue;
            }
            const size_t lineStart = text.size();
            const size_t nameSize = folder.nameSize();
            if (options.inode) {
                appendNumber(text, status.inode);
                text += ' ';
            }
            growth = appendEscaped(text, name, nameSize);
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
            bool unresolved = false;
            if (options.resolveLinks && S_ISLNK(status.mode)) {
                text += " -> ";
                if (readLinkTarget(fs, frame.fd.get(), name, firstLinkRead(status.size), target)) {
                    growth += appendEscaped(text, target);
                } else {
                    text += "<?>";
                    unresolved = true;
                }
            }
            text += '\n';
            // The line feed becomes "\n" on the wire.
            if (!bound.take(text.size() - lineStart + growth + 1)) {
                text.resize(lineStart);
                cut();
                return kCut;
            }
            if (unresolved) {
                bound.addRecord("Cannot resolve symlink " + joinPath(path, name), taskId,
                                errors);
            }
            if (S_ISDIR(status.mode)) {
                QEL_DEBUG(name << " is a dir at depth " << frame.depth);
                // A directory on its own chain from the top (a bind
                // mount of a directory inside itself) is listed but
                // never entered.
                if (frame.depth > 0 && !onChain(status.device, status.inode)) {
                    frame.children.push_back(
                        Child{frame.childNames.size(), status.device, status.inode});
                    frame.childNames.append(name, nameSize + 1);
                }
            }
        }
    }

    bool onChain(uint64_t device, uint64_t inode) const {
        for (const Frame& frame : frames) {
            if (frame.device == device && frame.inode == inode) {
                return true;
            }
        }
        return false;
    }

    TFileSystem& fs;
    const TListingOptions& options;
    TListingBound& bound;
    std::string& text;
    const int32_t taskId;
    TErrorList& errors;
    std::vector<Frame> frames;
    std::string path;
    std::string target;
    TFolderReader folder;
};

}  // namespace

const size_t TTreeWalker::kMaxHeldFolders;

TTreeWalker::TTreeWalker(TFileSystem& fileSystem, const TListingOptions& options,
                         TListingBound& bound)
    : fs(fileSystem), options(options), bound(bound) {}

bool TTreeWalker::walk(const std::string& top, int64_t depth, std::string& text, int32_t taskId,
                       TErrorList& errors) {
    Walk walk(fs, options, bound, text, taskId, errors);
    return walk.run(top, depth);
}

}  // namespace qel
