#ifndef QEL_OBSERVER_TOBSERVER_H_
#define QEL_OBSERVER_TOBSERVER_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/statvfs.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "executor/TExecutor.h"
#include "observer/TError.h"
#include "fs/TCallBudget.h"
#include "fs/TFileSystem.h"
#include "fs/TGuardedFileSystem.h"
#include "observer/TListingBound.h"
#include "observer/TPatternExpander.h"
#include "fs/TStatvfsProbe.h"
#include "observer/TTreeWalker.h"

namespace qel {

// Reads the running system for the collected-data objects and, as an
// executor, talks to the remote service.  Everything it reads lies under its
// proc root, so tests point it at a fixture tree.  One shared instance serves
// all tasks (see getObserver); used by one thread at a time.
//
// An observer owns no process-wide state, but its calls reach some, which
// lives for the whole process and is never destroyed:
//  - the scan plug-in registry (pluginMutex() and pluginUsers() in
//    TObserverScanFiles.cpp): which loaded plug-in is initialised and for
//    how many scan observers.  Only TObserverScanFiles touches it, while it
//    loads the plug-in at its first scan and while it unloads it when it
//    goes, under pluginMutex(), on whichever thread does so;
//  - the probes (TMountProbe): the spare probe thread and, by mount, the
//    calls still pending after their callers gave up.  Only TMountProbe's
//    own calls touch them, under its lock; TGuardedFileSystem and
//    TStatvfsProbe make those calls, from the worker;
//  - the current mount table (TMountTable::current()): a value under a
//    lock that any thread may take; the guards replace it when they read
//    the table again (TMountTable::refresh()).
// The guard it reads through, with its notes on open descriptors, is not
// among them: during a cycle it is the cycle's (TCycleFileSystem, on the
// worker), otherwise the observer's own.
class TObserver : public TExecutor {
public:
    // A test on a path; never throws, and answers false for a path whose
    // status cannot be read.
    typedef TPatternExpander::PathPredicate PathPredicate;

    // Longest wait for one statvfs of the stat task, and for any call on a
    // network, FUSE or autofs mount.
    static constexpr int kNetworkStatTimeoutMs = 2000;
    // Most INFO lines of the files one check names; one line then tells how
    // many more were left out.
    static constexpr size_t kMaxFileLines = 300;
    // The largest regular file handed to the service's file check, which
    // reads (hashes) it whole, sparse or not: above anything a device's own
    // files reach.
    static constexpr uint64_t kMaxCheckedFileBytes = uint64_t(512) << 20;
    // The most bytes of regular files one task hands to the service's file
    // check, or to the scan plug-in, in one cycle.
    static constexpr uint64_t kMaxHandedBytes = uint64_t(1) << 30;

    TObserver();
    ~TObserver() override;

    // Scans files with the scan plug-in.  The plain observer has none: it
    // answers false and touches nothing.
    virtual bool scanFiles(const std::list<std::string>& paths, std::list<std::string>& names,
                           std::list<uint32_t>& results, int32_t taskId, TErrorList& errors);

    // The root of the proc file system, "/proc" unless a test moved it.
    // Throws std::runtime_error when it is not a directory.
    std::string procPath() const;
    void setProcPath(const std::string& path) { procRoot = path; }

    // The text of a /proc file: NUL bytes as blanks, trailing blanks
    // removed.  A file that cannot be opened gives "" and true; false (with
    // a warning) only when reading failed.
    bool readProcfsFile(const std::string& path, std::string& text);

    // Fills `lines` with the lines of `path`, without their line feeds,
    // read through fileSystem().direct().  False when the file cannot be
    // opened or a read fails.
    bool readLines(const std::string& path, std::vector<std::string>& lines);

    // The lines of the mount table of process 1 (`ofProcess1`) or of this
    // process.  False when the table is not a regular file or unreadable.
    bool readMounts(bool ofProcess1, std::vector<std::string>& lines);

    // The mount points and types of the permanent file systems in the mount
    // table of process 1, first mount of each device only, index-aligned.
    // False, with a service-log record, when the table cannot be read or
    // holds none.
    bool readDrives(std::vector<std::string>& mountPoints, std::vector<std::string>& fsTypes,
                    int32_t taskId, TErrorList& errors);

    // The statvfs figures of `mountPoint` as one line, or "error:" + errno.
    // `mountPoint` is as the mount table writes it (octal escapes).  Whatever
    // `fsType`, the call runs on a probe thread bounded by
    // kNetworkStatTimeoutMs ("error:110" when it did not return in time).
    std::string statDrive(const std::string& mountPoint, const std::string& fsType = "");

    // The statistics text: disk usage per permanent file system, then the
    // memory lines of the processes.  False, leaving `text`, when no
    // permanent file system can be read.
    bool readUsage(std::string& text, int32_t taskId, TErrorList& errors);

    // One line per process: pid, comm and statm, sorted by pid.  False, with
    // a console record, when there is no process directory.
    bool readProcessesMemory(std::vector<std::string>& lines, int32_t taskId, TErrorList& errors);

    // Appends to `matches` the existing paths that the absolute `pattern`
    // matches (fnmatch with FNM_PATHNAME, component by component) and for
    // which `predicate` holds.  Names read from the file system are taken
    // literally, never as patterns.
    void findMatchesForWildcard(const std::string& pattern, std::vector<std::string>& matches,
                                PathPredicate predicate);

    // Appends the listing of the tree at `path` (a directory or a pattern of
    // directories) to `text`, `depth` levels deep (see TTreeWalker).
    // `depth` is restored before returning.  False when `path` is no
    // directory (with a console record "Not a directory " + path), when a
    // pattern matches none, or when nothing of it could be read (its
    // records given).  A match of a pattern that is gone by the time it is
    // listed is left out in silence, the others listed.  The text stays
    // within a listing bound of the call's own.
    bool listDir(const std::string& path, int& depth, bool resolveLinks, bool inode,
                 bool fileTime, std::string& text, int32_t taskId, TErrorList& errors);

    // Appends the listings of `dirs` to `text`: only those that succeeded.
    // True when at least one was listed; a service-log record when none was
    // and no path was bad.  All of them share one listing bound: the paths
    // after the one where it was reached are not listed.
    bool listDirs(const std::list<std::string>& dirs, int& depth, bool resolveLinks, bool inode,
                  bool fileTime, std::string& text, int32_t taskId, TErrorList& errors);

    // Wire bytes one listing task may take (TListingBound); tests lower it.
    void setListingBound(size_t wireBytes) { listingWireBytes = wireBytes; }

    // The bounds of the files handed on (kMaxCheckedFileBytes and
    // kMaxHandedBytes); tests lower them.
    void setHandedBounds(uint64_t fileBytes, uint64_t taskBytes) {
        maxFileBytes = fileBytes;
        maxHandedBytes = taskBytes;
    }

    // Has the service check the files of `paths` (patterns expanded to
    // regular files).  On success `texts` holds the service's text of every
    // file, and `names`/`results` the files it flagged with their status or
    // detail number.  A file not handed on (it does not answer, its check
    // missed its deadline, or it is too large) has a record, an empty text
    // and no entry in `names`.  False when there is nothing to check or the
    // service failed.  Its records are bounded as TRecordBound says, and
    // its INFO lines of the files checked to the first kMaxFileLines.
    bool checkFiles(const std::list<std::string>& paths, std::vector<std::string>& texts,
                    std::vector<std::string>& names, std::vector<int>& results, int32_t taskId,
                    TErrorList& errors);

    // The process directories under the proc root (see enumProcDir), read
    // through fileSystem().direct().
    void listProcessDirs(std::vector<std::string>& dirs);

    // Whether the number at the start of `a` is smaller than that of `b`.
    static bool lessByNumber(const std::string& a, const std::string& b);

    // Whether the status of `path`, following links, is a directory or a
    // regular file.  Calls on network, FUSE and autofs mounts are bounded
    // (by a guard of the call's own): false when they do not answer.
    static bool isDirectory(const std::string& path);
    static bool isRegularFile(const std::string& path);

    // Whether `path` holds one of the wildcard characters * ? \ [ ].
    static bool hasWildcard(const std::string& path);
    // Whether `path` is absolute: not empty, starting with "/" and without
    // a NUL byte, which every system call would take as its end.
    static bool isAbsolutePath(const std::string& path);

    // The file system every read of the observer goes through (listings,
    // pattern expansion, file checks, scans, proc files).  Not owned: the
    // running cycle's guard (TCycleFileSystem) or one a test set, which
    // must outlive the observer; outside them the observer's own guard of
    // the system's calls.  Null goes back to that one.
    TFileSystem& fileSystem() const { return *fs; }
    void setFileSystem(TFileSystem* fileSystem) {
        fs = fileSystem != nullptr ? fileSystem : ownGuard.get();
    }

    // The budget of the running cycle, which the calls the observer bounds
    // itself (statvfs, the process list's reads) are charged to; null
    // outside a cycle.  Not owned.
    TCallBudget* cycleBudget() const { return budget; }
    void setCycleBudget(TCallBudget* cycleBudget) { budget = cycleBudget; }

    // Whether `file` may be handed to the service's file check or the scan
    // plug-in: a file on a network, FUSE or autofs mount only once it was
    // opened and its first block read within the bounded wait, so neither
    // blocks the worker on its first read.  Files elsewhere are not
    // touched.  False, with errno set, when the file did not answer.
    bool answersInTime(const std::string& file);

private:
    // listDir within `bound`, which the caller finishes.
    bool listPath(const std::string& path, int& depth, const TListingOptions& options,
                  TListingBound& bound, std::string& text, int32_t taskId, TErrorList& errors);
    // Gives `text` room for a whole listing, so it is never copied as it
    // grows; without that room (no memory for it) it grows as it goes.
    void reserveListing(std::string& text) const;

    // Whether `path`, followed, is of the file type `type` (S_IFDIR ...),
    // by a status through fileSystem().
    bool isOfType(const std::string& path, uint32_t type) const;

    std::string procRoot;
    // The guard of the reads made outside a cycle.
    std::unique_ptr<TGuardedFileSystem> ownGuard;
    TFileSystem* fs;
    TCallBudget* budget;
    size_t listingWireBytes;

protected:
    uint64_t maxFileBytes;
    uint64_t maxHandedBytes;
};

typedef boost::shared_ptr<TObserver> TObserverPtr;

}  // namespace qel

#endif  // QEL_OBSERVER_TOBSERVER_H_
