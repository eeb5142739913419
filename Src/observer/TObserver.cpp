#include "observer/TObserver.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>

#include "fs/MountPath.h"
#include "observer/TErrorKovLogMsg.h"
#include "observer/TErrorSimpleConsoleMsg.h"
#include "fs/TFileSystem.h"
#include "fs/TGuardedFileSystem.h"
#include "observer/TListingBound.h"
#include "observer/TPatternExpander.h"
#include "observer/TRecordBound.h"
#include "fs/TStatvfsProbe.h"
#include "observer/TTreeWalker.h"
#include "utils/EscapeText.h"
#include "utils/QelLog.h"
#include "utils/ReadOutcome.h"
#include "utils/TextWords.h"
#include "utils/TProcFileReader.h"
#include "utils/enumprocdir.h"

namespace qel {

namespace {

// The status, in checkFiles, of a file kept from the client for its size.
const int kNotHanded = TExecutor::kNotChecked + 1;

// How the listing of one path ended: listed (wholly, or up to the bound),
// left out because it could not be read (its record given), gone (a match
// of a pattern that vanished or is no directory any more since it was
// found: no record), or failed as TObserver::listDir fails.
enum class TreeResult { kListed, kLeftOut, kGone, kFailed };

// Lists `path`, a directory or, unless it is a `match` of a pattern, a
// pattern of directories, as TObserver::listDir describes.  A match that
// cannot be read is left out alone with its record, one that is gone in
// silence; the other matches are still listed.
TreeResult listTree(TFileSystem& fs, const std::string& path, bool match, int depth,
                    const TListingOptions& options, TListingBound& bound, std::string& text,
                    int32_t taskId, TErrorList& errors) {
    // 64 bits: no configured depth, INT_MIN included, can overflow here.
    const int64_t level = static_cast<int64_t>(depth) - 1;
    QEL_DEBUG(path << " of depth " << level);
    if (!match && TObserver::hasWildcard(path)) {
        std::vector<std::string> matches;
        TPatternExpander(fs, taskId, errors, &bound)
            .expand(path, TPatternExpander::Want::kDirectory, matches);
        bool listed = false;
        bool leftOut = false;
        for (const std::string& found : matches) {
            if (bound.reached()) {
                break;
            }
            QEL_DEBUG("depth " << level + 1);
            const TreeResult result =
                listTree(fs, found, true, depth, options, bound, text, taskId, errors);
            listed = listed || result == TreeResult::kListed;
            leftOut = leftOut || result == TreeResult::kLeftOut;
            QEL_DEBUG("depth " << level);
        }
        return listed ? TreeResult::kListed : leftOut ? TreeResult::kLeftOut : TreeResult::kFailed;
    }
    TFileStatus status;
    if (fs.status(AT_FDCWD, path.c_str(), 0, status) == 0) {
        if (S_ISDIR(status.mode)) {
            return TTreeWalker(fs, options, bound).walk(path, level, text, taskId, errors)
                       ? TreeResult::kListed
                       : TreeResult::kLeftOut;
        }
    } else if (outcomeOfError(errno) == ReadOutcome::kUnreadable) {
        // Not known to be missing, only unreadable (a hung mount, a folder
        // on the way that may not be searched): left out like a folder the
        // walk cannot open, so it is not mistaken for a path that is gone.
        bound.addRecord("Cannot read " + path, taskId, errors);
        return TreeResult::kLeftOut;
    }
    if (match) {
        // Churn under a pattern (cache and temporary folders): what went
        // since the expansion is no longer a match.
        return TreeResult::kGone;
    }
    QEL_WARN("Not a directory " << path);
    TErrorSimpleConsoleMsg::add(errors, taskId, "Not a directory ", path);
    return TreeResult::kFailed;
}

// A line's number as TObserver::lessByNumber reads it, and its place.
struct NumberedLine {
    long long number;
    size_t index;
};

int compareNumbered(const void* a, const void* b) {
    const NumberedLine& x = *static_cast<const NumberedLine*>(a);
    const NumberedLine& y = *static_cast<const NumberedLine*>(b);
    if (x.number != y.number) {
        return x.number < y.number ? -1 : 1;
    }
    return x.index < y.index ? -1 : (x.index > y.index ? 1 : 0);
}

// Orders `lines` as a stable sort by TObserver::lessByNumber does: equal
// numbers keep their order.  The C library's sort of plain keys, with the
// place breaking ties, spares the library a merge sort of strings.
void sortByNumber(std::vector<std::string>& lines) {
    std::vector<NumberedLine> keys(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        keys[i].number = strtoll(lines[i].c_str(), nullptr, 10);
        keys[i].index = i;
    }
    if (!keys.empty()) {
        qsort(keys.data(), keys.size(), sizeof(NumberedLine), compareNumbered);
    }
    std::vector<std::string> sorted;
    sorted.reserve(lines.size());
    for (const NumberedLine& key : keys) {
        sorted.push_back(std::move(lines[key.index]));
    }
    lines.swap(sorted);
}

}  // namespace

TObserver::TObserver()
    : procRoot("/proc"),
      ownGuard(new TGuardedFileSystem(TFileSystem::system())),
      fs(ownGuard.get()),
      budget(nullptr),
      listingWireBytes(TListingBound::kDefaultWireBytes),
      maxFileBytes(kMaxCheckedFileBytes),
      maxHandedBytes(kMaxHandedBytes) {}

TObserver::~TObserver() {}

bool TObserver::scanFiles(const std::list<std::string>&, std::list<std::string>&,
                          std::list<uint32_t>&, int32_t, TErrorList&) {
    return false;
}

bool TObserver::isDirectory(const std::string& path) {
    TGuardedFileSystem guard(TFileSystem::system());
    TFileStatus st;
    return guard.status(AT_FDCWD, path.c_str(), 0, st) == 0 && S_ISDIR(st.mode);
}

bool TObserver::isRegularFile(const std::string& path) {
    TGuardedFileSystem guard(TFileSystem::system());
    TFileStatus st;
    return guard.status(AT_FDCWD, path.c_str(), 0, st) == 0 && S_ISREG(st.mode);
}

bool TObserver::isOfType(const std::string& path, uint32_t type) const {
    TFileStatus st;
    return fs->status(AT_FDCWD, path.c_str(), 0, st) == 0 && (st.mode & S_IFMT) == type;
}

bool TObserver::hasWildcard(const std::string& path) {
    return TPatternExpander::hasWildcard(path);
}

bool TObserver::isAbsolutePath(const std::string& path) {
    return !path.empty() && path[0] == '/' && path.find('\0') == std::string::npos;
}

std::string TObserver::procPath() const {
    if (!isOfType(procRoot, S_IFDIR)) {
        throw std::runtime_error(procRoot + " is not a directory");
    }
    return procRoot;
}

bool TObserver::readProcfsFile(const std::string& path, std::string& text) {
    TProcFileReader reader(fs->direct());
    return reader.readText(path.c_str(), path, text);
}

bool TObserver::readLines(const std::string& path, std::vector<std::string>& lines) {
    lines.clear();
    TProcFileReader reader(fs->direct());
    if (reader.read(path.c_str()) != TProcFileReader::kRead) {
        return false;
    }
    const std::string_view text = reader.bytes();
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        lines.emplace_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return true;
}

bool TObserver::readMounts(bool ofProcess1, std::vector<std::string>& lines) {
    const std::string path = procPath() + (ofProcess1 ? "/1/mounts" : "/mounts");
    if (!isOfType(path, S_IFREG)) {
        return false;
    }
    return readLines(path, lines);
}

bool TObserver::readDrives(std::vector<std::string>& mountPoints,
                           std::vector<std::string>& fsTypes, int32_t taskId,
                           TErrorList& errors) {
    std::vector<std::string> lines;
    if (!readMounts(true, lines)) {
        TErrorKovLogMsg::add(errors, taskId, 8, "Cannot read mounts");
        return false;
    }
    std::set<std::string> devices;
    bool kept = false;
    for (const std::string& line : lines) {
        std::string device;
        std::string mountPoint;
        std::string type;
        size_t at = 0;
        if (!nextWord(line, at, device) || !nextWord(line, at, mountPoint) ||
            !nextWord(line, at, type)) {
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
        TErrorKovLogMsg::add(errors, taskId, 8, "No non-temporary fs");
        return false;
    }
    return true;
}

std::string TObserver::statDrive(const std::string& mountPoint, const std::string&) {
    const std::string path = decodeMountPath(mountPoint);
    struct statvfs st;
    // Any type may hang: a FUSE daemon (fuseblk of a USB drive too), an
    // automounter or a server that is gone.  Charged to the running
    // cycle's budget, as the guard's calls are.
    const int rc = TStatvfsProbe::run(fs->direct(), path, &st, kNetworkStatTimeoutMs, budget);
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
        TErrorSimpleConsoleMsg::add(errors, taskId, "No processes read");
        return false;
    }
    std::string comm;
    std::string statm;
    TProcFileReader reader(fs->direct());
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
                TErrorSimpleConsoleMsg::add(errors, taskId, "Cannot read ", commPath);
            }
            continue;
        }
        const std::string statmPath = dir + "/statm";
        if (!reader.readText("statm", statmPath, statm) || statm.empty()) {
            if (!reader.dirGone()) {
                TErrorSimpleConsoleMsg::add(errors, taskId, "Cannot read ", statmPath);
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
    sortByNumber(lines);
    return true;
}

void TObserver::findMatchesForWildcard(const std::string& pattern,
                                       std::vector<std::string>& matches,
                                       PathPredicate predicate) {
    // The observer's own predicates take their status through its file
    // system; bound records have no task to go to here and are dropped.
    TErrorList dropped;
    TPatternExpander expander(*fs, 0, dropped);
    if (predicate == &TObserver::isDirectory) {
        expander.expand(pattern, TPatternExpander::Want::kDirectory, matches);
    } else if (predicate == &TObserver::isRegularFile) {
        expander.expand(pattern, TPatternExpander::Want::kRegularFile, matches);
    } else {
        expander.expand(pattern, predicate, matches);
    }
}

bool TObserver::listDir(const std::string& path, int& depth, bool resolveLinks, bool inode,
                        bool fileTime, std::string& text, int32_t taskId, TErrorList& errors) {
    TListingBound bound(listingWireBytes);
    const bool listed = listPath(path, depth, TListingOptions{resolveLinks, inode, fileTime},
                                 bound, text, taskId, errors);
    bound.finish(taskId, errors);
    return listed;
}

bool TObserver::listPath(const std::string& path, int& depth, const TListingOptions& options,
                         TListingBound& bound, std::string& text, int32_t taskId,
                         TErrorList& errors) {
    const int outer = depth;
    const bool listed = listTree(*fs, path, false, depth, options, bound, text, taskId, errors) ==
                        TreeResult::kListed;
    depth = outer;
    return listed;
}

void TObserver::reserveListing(std::string& text) const {
    // Each byte of text is at least one byte on the wire, so the listing
    // never needs more room than its bound.  Grown by doubling instead, a
    // large text would be copied at every step and held twice or three
    // times over for a moment; taken at once, the room costs only the pages
    // that are written.  Without it the listing still works, with copies.
    if (listingWireBytes > text.max_size() - text.size()) {
        return;
    }
    try {
        text.reserve(text.size() + listingWireBytes);
    } catch (const std::bad_alloc&) {
        QEL_DEBUG("No room for a listing of " << listingWireBytes << " bytes at once");
    }
}

bool TObserver::listDirs(const std::list<std::string>& dirs, int& depth, bool resolveLinks,
                         bool inode, bool fileTime, std::string& text, int32_t taskId,
                         TErrorList& errors) {
    bool found = false;
    bool bad = false;
    TListingBound bound(listingWireBytes);
    const TListingOptions options{resolveLinks, inode, fileTime};
    reserveListing(text);
    for (const std::string& dir : dirs) {
        if (!isAbsolutePath(dir)) {
            TErrorSimpleConsoleMsg::add(errors, taskId, "Not an absolute path ", dir);
            bad = true;
            continue;
        }
        if (bound.reached()) {
            // The record of the cut says where the listing ended.
            continue;
        }
        // Each path is listed straight into the text, and what a failed
        // one wrote is taken out again with what the bound counted and gave
        // for it, so no second copy of a large listing is ever made.  The
        // records of a path that wrote nothing say why and stay.
        const size_t before = text.size();
        const TListingBound::Checkpoint point = bound.checkpoint();
        if (listPath(dir, depth, options, bound, text, taskId, errors)) {
            found = true;
        } else if (text.size() > before) {
            text.resize(before);
            bound.restore(point, errors);
        }
    }
    bound.finish(taskId, errors);
    if (!found && !bad) {
        TErrorKovLogMsg::add(errors, taskId, 6, "No directories found");
    }
    return found;
}

bool TObserver::checkFiles(const std::list<std::string>& paths, std::vector<std::string>& texts,
                           std::vector<std::string>& names, std::vector<int>& results,
                           int32_t taskId, TErrorList& errors) {
    const size_t recordsBefore = errors.size();
    TRecordBound bound(errors);
    std::vector<std::string> candidates;
    for (const std::string& path : paths) {
        if (!isAbsolutePath(path)) {
            TErrorSimpleConsoleMsg::add(errors, taskId, "Not an absolute path ", path);
        } else if (!hasWildcard(path)) {
            candidates.push_back(path);
        } else {
            TPatternExpander(*fs, taskId, errors)
                .expand(path, TPatternExpander::Want::kRegularFile, candidates);
        }
        bound.admit();
    }
    if (candidates.empty()) {
        bound.finish(taskId);
        QEL_INFO("Empty filenames list");
        if (errors.size() == recordsBefore) {
            TErrorKovLogMsg::add(errors, taskId, 4, "No files found");
        }
        return false;
    }
    // A file whose mount does not answer is not handed on: the client would
    // block on it.  Nor is a regular file too large to hash in a cycle, or
    // one past what the task may hand on in all.
    enum class Fate { kHanded, kUnread, kTooLarge };
    std::vector<Fate> fates(candidates.size(), Fate::kHanded);
    std::vector<uint64_t> sizes(candidates.size(), 0);
    std::vector<std::string> handed;
    uint64_t handedBytes = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (!answersInTime(candidates[i])) {
            fates[i] = Fate::kUnread;
            continue;
        }
        // A file whose status cannot be read is the client's to report,
        // unless the status did not answer: its mount hangs.
        TFileStatus status;
        const bool stated = fs->status(AT_FDCWD, candidates[i].c_str(), 0, status) == 0;
        if (!stated && errno == ETIMEDOUT) {
            fates[i] = Fate::kUnread;
            continue;
        }
        const bool regular = stated && S_ISREG(status.mode);
        if (regular &&
            (status.size > maxFileBytes || status.size > maxHandedBytes - handedBytes)) {
            fates[i] = Fate::kTooLarge;
            sizes[i] = status.size;
            continue;
        }
        if (regular) {
            handedBytes += status.size;
        }
        handed.push_back(candidates[i]);
    }
    std::vector<int> handedStatuses;
    std::vector<int> handedValues;
    std::vector<std::string> handedTexts;
    if (!handed.empty() &&
        !sendFilesToHeuristic(handed, handedStatuses, handedValues, handedTexts, taskId,
                              errors)) {
        bound.finish(taskId);
        return false;
    }
    // The answer must hold one verdict per file sent; anything else would
    // put verdicts on the wrong files.
    if (handedStatuses.size() != handed.size() || handedValues.size() != handed.size()) {
        QEL_WARN("KOV-error");
        bound.finish(taskId);
        return false;
    }
    std::vector<int> statuses;
    std::vector<int> values;
    texts.clear();
    for (size_t i = 0, next = 0; i < candidates.size(); ++i) {
        if (fates[i] != Fate::kHanded) {
            statuses.push_back(fates[i] == Fate::kUnread ? kNotChecked : kNotHanded);
            values.push_back(0);
            texts.emplace_back();
        } else {
            statuses.push_back(handedStatuses[next]);
            values.push_back(handedValues[next]);
            texts.push_back(next < handedTexts.size() ? std::move(handedTexts[next])
                                                      : std::string());
            ++next;
        }
    }
    names.clear();
    results.clear();
    size_t linesLeftOut = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const std::string& candidate = candidates[i];
        const int status = statuses[i];
        const int value = values[i];
        if (status == kNotHanded) {
            TErrorSimpleConsoleMsg::add(
                errors, taskId, "Too large to check ",
                candidate + " (" + std::to_string(sizes[i]) + " bytes)");
            bound.admit();
            continue;
        }
        if (status == kNotChecked) {
            // The file exists as far as anyone knows: it could not be read
            // in time, which is not what "Not found" would tell.
            texts[i].clear();
            TErrorSimpleConsoleMsg::add(errors, taskId, "Cannot read ", candidate);
            bound.admit();
            continue;
        }
        if (i < kMaxFileLines) {
            QEL_INFO("File " << candidate << " is checked. Result is " << status);
        } else {
            ++linesLeftOut;
        }
        if (status == -2) {
            names.push_back(candidate);
            results.push_back(-2);
            TErrorSimpleConsoleMsg::add(errors, taskId, "KOV reported error for ", candidate);
        } else if (status == -1) {
            names.push_back(candidate);
            results.push_back(-1);
            TErrorSimpleConsoleMsg::add(errors, taskId, "Not found ", candidate);
        } else if (status == 1 && value > 0) {
            names.push_back(candidate);
            results.push_back(value);
            QEL_INFO("KOV_HS_MALICIOUS : " << value);
        }
        bound.admit();
    }
    if (linesLeftOut > 0) {
        QEL_INFO("Left out " << linesLeftOut << " lines of task #" << taskId);
    }
    bound.finish(taskId);
    return true;
}

bool TObserver::answersInTime(const std::string& file) {
    if (!fs->mayHang(file.c_str())) {
        return true;
    }
    // Non-blocking: a FIFO there must not wait for a writer.
    const int fd = fs->openAt(AT_FDCWD, file.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    char block[4096];
    const ssize_t got = fs->read(fd, block, sizeof(block));
    const int error = errno;
    fs->close(fd);
    errno = error;
    return got >= 0;
}

void TObserver::listProcessDirs(std::vector<std::string>& dirs) {
    enumProcDir(procPath(), dirs, fs->direct());
}

bool TObserver::lessByNumber(const std::string& a, const std::string& b) {
    // strtoll reads what stream extraction reads, without building a stream
    // for every comparison of the sort.
    return strtoll(a.c_str(), nullptr, 10) < strtoll(b.c_str(), nullptr, 10);
}

}  // namespace qel
