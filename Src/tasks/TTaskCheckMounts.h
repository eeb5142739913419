#ifndef QEL_TASKS_TTASKCHECKMOUNTS_H_
#define QEL_TASKS_TTASKCHECKMOUNTS_H_

#include <string>

#include <boost/shared_ptr.hpp>

#include "tasks/TTask.h"

namespace qel {

// The "list_mounts" task: reports the permanent mounts of this process's
// mount table, or of process 1's with the setting "ns":1.  Runs on the
// worker only.
class TTaskCheckMounts : public TTask {
public:
    TTaskCheckMounts();
    ~TTaskCheckMounts() override;

    const char* type() override;
    void createObject() override;
    // Reads "ns"; always true (an unreadable value leaves it unchanged).
    bool setup(const Json::Value& settings) override;
    std::string settingsToJson() override;

    bool getNs() const { return ns; }

private:
    bool ns;
};

typedef boost::shared_ptr<TTaskCheckMounts> TTaskCheckMountsPtr;

}  // namespace qel

#endif  // QEL_TASKS_TTASKCHECKMOUNTS_H_
