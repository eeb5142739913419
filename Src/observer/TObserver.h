#ifndef QEL_OBSERVER_TOBSERVER_H_
#define QEL_OBSERVER_TOBSERVER_H_

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "executor/TExecutor.h"

namespace qel {

// Reads the running system for the collected-data objects and, as an
// executor, talks to the remote service.  One shared instance serves all
// tasks (see getObserver); used by one thread at a time.
class TObserver : public TExecutor {
public:
    TObserver();
    ~TObserver() override;

    // The root of the proc file system, "/proc" unless a test moved it.
    // Throws std::runtime_error when it is not a directory.
    std::string procPath() const;
    void setProcPath(const std::string& path) { procRoot = path; }

    // Fills `lines` with the lines of `path`, without their line feeds.
    // False when the file cannot be opened.
    bool readLines(const std::string& path, std::vector<std::string>& lines);

    // The lines of the mount table of process 1 (`ofProcess1`) or of this
    // process.  False when the table is not a regular file or unreadable.
    bool readMounts(bool ofProcess1, std::vector<std::string>& lines);

private:
    std::string procRoot;
};

typedef boost::shared_ptr<TObserver> TObserverPtr;

}  // namespace qel

#endif  // QEL_OBSERVER_TOBSERVER_H_
