#ifndef QEL_TASKS_TTASKSTAT_H_
#define QEL_TASKS_TTASKSTAT_H_

#include <boost/shared_ptr.hpp>

#include "tasks/TTask.h"

namespace qel {

// The "stat" task: reports disk usage per permanent file system and memory
// usage per process.  It has no settings.  Runs on the worker only.
class TTaskStat : public TTask {
public:
    TTaskStat();
    ~TTaskStat() override;

    const char* type() override;
    void createObject() override;
    // Ignores the settings; always true.
    bool setup(const Json::Value& settings) override;
};

typedef boost::shared_ptr<TTaskStat> TTaskStatPtr;

}  // namespace qel

#endif  // QEL_TASKS_TTASKSTAT_H_
