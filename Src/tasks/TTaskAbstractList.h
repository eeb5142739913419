#ifndef QEL_TASKS_TTASKABSTRACTLIST_H_
#define QEL_TASKS_TTASKABSTRACTLIST_H_

#include <list>
#include <string>

#include <boost/shared_ptr.hpp>
#include <json/value.h>

#include "tasks/TTask.h"

namespace qel {

// Base of the task kinds configured with a list of paths (files to check or
// scan, directories to list).  The paths are kept as configured; they are
// checked only when used.  A task without paths is never enabled.  Runs on
// the worker only.
class TTaskAbstractList : public TTask {
public:
    TTaskAbstractList();
    ~TTaskAbstractList() override;

    // The enabled flag and at least one path.
    bool isEnabled() override;
    // The base equality and the same paths in the same order.
    bool isEqual(TTask* other) override;
    Kind kind() const override { return kListTask; }

    const std::list<std::string>& getFiles() const { return files; }

protected:
    // Appends the "files" member of `settings` (an array of texts or one
    // text) to `files`.  False when it is missing or of another type, or
    // when an element cannot be read as a text (logged as an exception of
    // `where`, such as "TTaskScan::setup"; the paths read before it stay).
    bool readFiles(const Json::Value& settings, const char* where);
    // {"files": ["/a","/b"]}, or {} without paths.
    std::string filesToJson() const;

    std::list<std::string> files;
};

typedef boost::shared_ptr<TTaskAbstractList> TTaskAbstractListPtr;

}  // namespace qel

#endif  // QEL_TASKS_TTASKABSTRACTLIST_H_
