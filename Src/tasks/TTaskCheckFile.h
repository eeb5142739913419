#ifndef QEL_TASKS_TTASKCHECKFILE_H_
#define QEL_TASKS_TTASKCHECKFILE_H_

#include <string>

#include <boost/shared_ptr.hpp>

#include "tasks/TTaskAbstractList.h"

namespace qel {

// The "check_file" task: has the remote service check its files (absolute
// paths or patterns of them) at every run, through the shared observer.
// Runs on the worker only.
class TTaskCheckFile : public TTaskAbstractList {
public:
    TTaskCheckFile();
    ~TTaskCheckFile() override;

    const char* type() override;
    // Gives the task its file object, unless it is disabled or has no file.
    void createObject() override;
    // Appends the paths of "files" (an array, or one text).  False when it
    // is missing, of another type, or holds an element that is no text.
    bool setup(const Json::Value& settings) override;
    std::string settingsToJson() override;
    // The base's run; then the object keeps only the hash of the texts that
    // went into the fragment, which may be tens of KiB.
    int run(Json::Value& fragment, TErrorList& errors) override;
};

typedef boost::shared_ptr<TTaskCheckFile> TTaskCheckFilePtr;

}  // namespace qel

#endif  // QEL_TASKS_TTASKCHECKFILE_H_
