#ifndef QEL_OBSERVER_TOBSERVER_H_
#define QEL_OBSERVER_TOBSERVER_H_

#include <stdint.h>
#include <sys/statvfs.h>

#include <list>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "executor/TExecutor.h"
#include "observer/TError.h"

namespace qel {

// Reads the running system for the collected-data objects and, as an
// executor, talks to the remote service.  Everything it reads lies under its
// proc root, so tests point it at a fixture tree.  One shared instance serves
// all tasks (see getObserver); used by one thread at a time.
class TObserver : public TExecutor {
public:
    // The statvfs call, replaceable by tests (hanging or huge file systems).
    typedef int (*StatvfsFunction)(const char* path, struct statvfs* result);

    // Longest wait for statvfs on a network or FUSE file system.
    static constexpr int kNetworkStatTimeoutMs = 2000;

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

    // Fills `lines` with the lines of `path`, without their line feeds.
    // False when the file cannot be opened.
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
    // `mountPoint` is as the mount table writes it (octal escapes).  On a
    // network or FUSE `fsType` the call is bounded by kNetworkStatTimeoutMs.
    std::string statDrive(const std::string& mountPoint, const std::string& fsType = "");

    // The statistics text: disk usage per permanent file system, then the
    // memory lines of the processes.  False, leaving `text`, when no
    // permanent file system can be read.
    bool readUsage(std::string& text, int32_t taskId, TErrorList& errors);

    // One line per process: pid, comm and statm, sorted by pid.  False, with
    // a console record, when there is no process directory.
    bool readProcessesMemory(std::vector<std::string>& lines, int32_t taskId, TErrorList& errors);

    // The process directories under the proc root (see enumProcDir).
    void listProcessDirs(std::vector<std::string>& dirs);

    // Whether the number at the start of `a` is smaller than that of `b`.
    static bool lessByNumber(const std::string& a, const std::string& b);

    // Replaces statvfs for every observer; null restores the real call.
    static void setStatvfsFunction(StatvfsFunction function);

private:
    std::string procRoot;
};

typedef boost::shared_ptr<TObserver> TObserverPtr;

}  // namespace qel

#endif  // QEL_OBSERVER_TOBSERVER_H_
