#include "observer/TPatternExpander.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>

#include "observer/TErrorSimpleConsoleMsg.h"
#include "fs/TFolderReader.h"
#include "fs/UniqueFd.h"
#include "utils/PathJoin.h"
#include "utils/QelLog.h"
#include "utils/ReadOutcome.h"

namespace qel {

namespace {

// "/a/*/b" as "/", "a", "*", "b"; empty components are dropped.
std::vector<std::string> splitPattern(const std::string& pattern) {
    std::vector<std::string> parts;
    size_t start = 0;
    if (!pattern.empty() && pattern[0] == '/') {
        parts.push_back("/");
        start = 1;
    }
    while (start <= pattern.size()) {
        size_t end = pattern.find('/', start);
        if (end == std::string::npos) {
            end = pattern.size();
        }
        if (end > start) {
            parts.push_back(pattern.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

// joinPath in place: one "/" between, none after a trailing one.
void appendComponent(std::string& path, const std::string& name) {
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    path += name;
}

bool matchesComponent(const std::string& component, const char* name) {
    return fnmatch(component.c_str(), name, FNM_PATHNAME) == 0;
}

// A folder as the kernel knows it, whatever path led there.
struct FolderId {
    uint64_t device;
    uint64_t inode;
};

// A folder read at a wildcard component whose matching entries are still
// to be entered.  The folder's path, its resolved components and the chain
// of folders above it are the first pathSize bytes, resolvedSize and
// chainSize elements of the expansion's shared ones: every frame above it
// on the work list only ever extends them.
struct Frame {
    std::string names;      // entries matching the component, in folder order, each ended by NUL
    size_t next = 0;        // where in names the next one to try starts
    size_t component = 0;   // index of the wildcard component
    size_t pathSize = 0;
    size_t resolvedSize = 0;
    size_t chainSize = 0;
};

// One expansion of one pattern.  The pattern being worked on at any time is
// `resolved` (components fixed by the walk, literal) followed by the given
// pattern's components from some index on, exactly the pattern the
// recursive form of the walk would be expanding there; the log lines are
// those of that form.
class Expansion {
public:
    Expansion(TFileSystem& fs, const std::string& pattern, TPatternExpander::Want want,
              TPatternExpander::PathPredicate predicate, int32_t taskId, TErrorList& errors,
              TListingBound* bound, std::vector<std::string>& matches)
        : fs(fs), pattern(pattern), parts(splitPattern(pattern)), want(want),
          predicate(predicate), taskId(taskId), errors(errors), bound(bound), matches(matches),
          folder(fs) {}

    // False when a bound stopped it.
    bool run() {
        if (parts.size() < 2) {
            return true;
        }
        follow(0);
        while (!stopped && !frames.empty()) {
            Frame& frame = frames.back();
            if (frame.next == frame.names.size()) {
                heldBytes -= frame.names.size();
                frames.pop_back();
                continue;
            }
            const std::string name(frame.names.c_str() + frame.next);
            frame.next += name.size() + 1;
            const size_t component = frame.component;
            path.resize(frame.pathSize);
            resolved.resize(frame.resolvedSize);
            chain.resize(frame.chainSize);
            // `frame` may move from here on: follow() extends the work list.
            std::string entry = path;
            appendComponent(entry, name);
            TFileStatus status;
            if (fs.status(AT_FDCWD, entry.c_str(), 0, status) != 0) {
                failed(errno, entry);
                continue;
            }
            if (!S_ISDIR(status.mode) || onChain(status)) {
                continue;
            }
            if (infoLine()) {
                QEL_INFO("Enter to  the directory " << entry);
            }
            logGrowingPattern(entry, component);
            path.swap(entry);
            resolved.push_back(name);
            chain.push_back(FolderId{status.device, status.inode});
            follow(component + 1);
        }
        if (progressLeftOut > 0) {
            QEL_DEBUG("Left out " << progressLeftOut << " progress lines of " << pattern);
        }
        if (infoLeftOut > 0) {
            QEL_INFO("Left out " << infoLeftOut << " lines of " << pattern);
        }
        return !stopped;
    }

private:
    // Goes on with the pattern `resolved` + parts[from, end): matches its
    // last component when that is the only one left with a wildcard, else
    // reads the folder before its first wildcard component onto the work
    // list.
    void follow(size_t from) {
        const size_t last = parts.size() - 1;
        size_t wildcard = last;
        std::string dirPart = path;
        for (size_t k = from; k < last; ++k) {
            if (wildcard == last && TPatternExpander::hasWildcard(parts[k])) {
                wildcard = k;
            }
            appendComponent(dirPart, parts[k]);
        }
        if (wildcard == last) {
            matchLast(dirPart);
            return;
        }
        QEL_WARN(dirPart);
        std::string prefix;
        for (const std::string& component : resolved) {
            QEL_WARN(component << " " << component);
            appendComponent(prefix, component);
            QEL_WARN(prefix);
        }
        for (size_t k = from; k < wildcard; ++k) {
            QEL_WARN(parts[k] << " " << parts[k]);
            appendComponent(prefix, parts[k]);
            QEL_WARN(prefix);
            resolved.push_back(parts[k]);
            // Plain components are on the way too: a link among them may
            // lead back to a folder the walk has been through.
            TFileStatus status;
            if (fs.status(AT_FDCWD, prefix.c_str(), 0, status) == 0) {
                chain.push_back(FolderId{status.device, status.inode});
            }
        }
        QEL_WARN(parts[wildcard] << " " << parts[wildcard]);
        path.swap(prefix);
        Frame frame;
        frame.component = wildcard;
        if (!readNames(path, parts[wildcard], frame.names)) {
            if (!stopped) {
                QEL_WARN("Error reading " << dirPart);
            }
            return;
        }
        frame.pathSize = path.size();
        frame.resolvedSize = resolved.size();
        frame.chainSize = chain.size();
        frames.push_back(std::move(frame));
    }

    // The entries of `dirPart` that match the last component and pass the
    // test become matches as the folder is read; a folder whose read fails
    // part-way keeps those found before.
    void matchLast(const std::string& dirPart) {
        UniqueFd fd;
        if (!openFolder(dirPart, fd)) {
            if (!stopped) {
                QEL_WARN("Error reading " << dirPart);
            }
            return;
        }
        std::string current = dirPart;
        appendComponent(current, parts.back());
        const std::string& component = parts.back();
        std::string entry;
        TFolderReader::Result result;
        while ((result = folder.next()) == TFolderReader::kEntry) {
            if (!matchesComponent(component, folder.name())) {
                continue;
            }
            entry = dirPart;
            appendComponent(entry, folder.name());
            if (!accepts(entry)) {
                continue;
            }
            if (found == TPatternExpander::kMaxMatches) {
                stop("Too many matches for " + pattern);
                return;
            }
            ++found;
            if (infoLine()) {
                QEL_INFO(entry << " for wc " << current);
            }
            matches.push_back(entry);
        }
        if (result == TFolderReader::kFailed) {
            failed(errno, dirPart);
            QEL_WARN("Error reading " << dirPart);
        }
    }

    // Opens `dir` as the folder to read.  False when it cannot be opened
    // (its record given unless it is gone), or when it would be one folder
    // too many (then the expansion stops).
    bool openFolder(const std::string& dir, UniqueFd& fd) {
        if (foldersRead == TPatternExpander::kMaxFolders) {
            stop("Too many folders for " + pattern);
            return false;
        }
        ++foldersRead;
        fd = UniqueFd(fs, fs.openAt(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY));
        if (!fd.valid()) {
            failed(errno, dir);
            return false;
        }
        folder.start(fd.get());
        return true;
    }

    // Appends to `names` the names in `dir` that match `component`, in the
    // folder's order, without "." and "..", each ended by NUL.  Only the
    // matching names are kept, and within the expansion's bounds: at most
    // kMaxMatches of one folder and kMaxNameBytes held at once, past
    // which the expansion stops.  False when the folder cannot be read or
    // the expansion stopped.
    bool readNames(const std::string& dir, const std::string& component, std::string& names) {
        UniqueFd fd;
        if (!openFolder(dir, fd)) {
            return false;
        }
        size_t count = 0;
        TFolderReader::Result result;
        while ((result = folder.next()) == TFolderReader::kEntry) {
            if (!matchesComponent(component, folder.name())) {
                continue;
            }
            const size_t size = folder.nameSize() + 1;
            if (count == TPatternExpander::kMaxMatches ||
                size > TPatternExpander::kMaxNameBytes - heldBytes) {
                stop("Too many names for " + pattern);
                return false;
            }
            names.append(folder.name(), size);
            heldBytes += size;
            ++count;
        }
        if (result == TFolderReader::kFailed) {
            failed(errno, dir);
            heldBytes -= names.size();
            names.clear();
            return false;
        }
        return true;
    }

    // The test on a last-component entry at `entry`.
    bool accepts(const std::string& entry) {
        if (predicate != nullptr) {
            return predicate(entry);
        }
        TFileStatus status;
        if (fs.status(AT_FDCWD, entry.c_str(), 0, status) != 0) {
            failed(errno, entry);
            return false;
        }
        return want == TPatternExpander::Want::kDirectory ? S_ISDIR(status.mode)
                                                          : S_ISREG(status.mode);
    }

    bool onChain(const TFileStatus& status) const {
        for (const FolderId& folder : chain) {
            if (folder.device == status.device && folder.inode == status.inode) {
                return true;
            }
        }
        return false;
    }

    // The pattern as it grows from `entry` by the components after
    // `component`, one DEBUG line a component, while the budget lasts.
    void logGrowingPattern(const std::string& entry, size_t component) {
        const size_t end = parts.size();
        if (progressLines == TPatternExpander::kMaxProgressLines) {
            progressLeftOut += end - component - 1;
            return;
        }
        std::string grown = entry;
        for (size_t k = component + 1; k < end; ++k) {
            if (progressLines == TPatternExpander::kMaxProgressLines) {
                progressLeftOut += end - k;
                return;
            }
            appendComponent(grown, parts[k]);
            QEL_DEBUG(grown);
            ++progressLines;
        }
    }

    // Whether an INFO line of the walk may still be logged; counts it.
    bool infoLine() {
        if (infoLines == TPatternExpander::kMaxInfoLines) {
            ++infoLeftOut;
            return false;
        }
        ++infoLines;
        return true;
    }

    // The record of `path`, which a call failed on with `error`, unless
    // the path is gone: a match that vanished is no match.
    void failed(int error, const std::string& path) {
        if (outcomeOfError(error) != ReadOutcome::kUnreadable ||
            (error == ENAMETOOLONG && prefixGone(path))) {
            return;
        }
        const std::string message = "Cannot read " + path;
        if (bound != nullptr) {
            bound->addRecord(message, taskId, errors);
        } else {
            TErrorSimpleConsoleMsg::add(errors, taskId, message);
        }
    }

    // Whether a folder on the way to `path`, which is too long to be
    // opened at once, is gone: a pattern's plain components may make a
    // path past PATH_MAX to nothing at all.
    bool prefixGone(const std::string& path) {
        std::string prefix;
        for (size_t end = path.find('/', 1); end != std::string::npos && end < PATH_MAX;
             end = path.find('/', end + 1)) {
            prefix.assign(path, 0, end);
            TFileStatus status;
            if (fs.status(AT_FDCWD, prefix.c_str(), 0, status) != 0) {
                return outcomeOfError(errno) == ReadOutcome::kGone;
            }
        }
        return false;
    }

    void stop(const std::string& message) {
        QEL_WARN(message);
        TErrorSimpleConsoleMsg::add(errors, taskId, message);
        stopped = true;
        frames.clear();
        heldBytes = 0;
    }

    TFileSystem& fs;
    const std::string& pattern;
    const std::vector<std::string> parts;
    const TPatternExpander::Want want;
    const TPatternExpander::PathPredicate predicate;
    const int32_t taskId;
    TErrorList& errors;
    TListingBound* const bound;
    std::vector<std::string>& matches;

    TFolderReader folder;
    std::vector<Frame> frames;
    std::string path;                   // the path of `resolved`
    std::vector<std::string> resolved;  // literal components
    std::vector<FolderId> chain;        // folders on the way to `path`
    size_t found = 0;
    size_t foldersRead = 0;
    size_t heldBytes = 0;  // of the names in frames
    size_t progressLines = 0;
    size_t progressLeftOut = 0;
    size_t infoLines = 0;
    size_t infoLeftOut = 0;
    bool stopped = false;
};

}  // namespace

TPatternExpander::TPatternExpander(TFileSystem& fs, int32_t taskId, TErrorList& errors,
                                   TListingBound* bound)
    : fs(fs), taskId(taskId), errors(errors), bound(bound) {}

bool TPatternExpander::expand(const std::string& pattern, Want want,
                              std::vector<std::string>& matches) {
    return run(pattern, want, nullptr, matches);
}

bool TPatternExpander::expand(const std::string& pattern, PathPredicate predicate,
                              std::vector<std::string>& matches) {
    return run(pattern, Want::kDirectory, predicate, matches);
}

bool TPatternExpander::run(const std::string& pattern, Want want, PathPredicate predicate,
                           std::vector<std::string>& matches) {
    return Expansion(fs, pattern, want, predicate, taskId, errors, bound, matches).run();
}

bool TPatternExpander::hasWildcard(const std::string& path) {
    for (const char c : path) {
        if (c == '*' || c == '?' || c == '\\' || c == '[' || c == ']') {
            return true;
        }
    }
    return false;
}

}  // namespace qel
