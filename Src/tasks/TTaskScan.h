#ifndef QEL_TASKS_TTASKSCAN_H_
#define QEL_TASKS_TTASKSCAN_H_

#include <string>

#include <boost/shared_ptr.hpp>
#include <json/value.h>

#include "tasks/TTaskAbstractList.h"

namespace qel {

// The "scan" task: scans its files with the scan plug-in and sends the
// findings.  It has an observer of its own, which holds the plug-in loaded
// for the task's whole life.  Runs on the worker only.
class TTaskScan : public TTaskAbstractList {
public:
    TTaskScan();
    ~TTaskScan() override;

    const char* type() override;
    // Gives an enabled task its own scanning observer and its object; a
    // task that is disabled or has no path gets neither.
    void createObject() override;
    // Appends the paths of "files" (see readFiles).  False refuses the
    // record.
    bool setup(const Json::Value& settings) override;
    std::string settingsToJson() override;
};

typedef boost::shared_ptr<TTaskScan> TTaskScanPtr;

}  // namespace qel

#endif  // QEL_TASKS_TTASKSCAN_H_
