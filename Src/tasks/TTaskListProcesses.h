#ifndef QEL_TASKS_TTASKLISTPROCESSES_H_
#define QEL_TASKS_TTASKLISTPROCESSES_H_

#include <stdint.h>

#include <string>

#include <boost/shared_ptr.hpp>

#include "tasks/TTask.h"

namespace qel {

// The "list_proc" task: reports the running processes, with the attributes
// its filter selects, in its sort order.  Built on one thread, then run on
// the worker only.
class TTaskListProcesses : public TTask {
public:
    // Name, exe, cmd, parent and uid; also what a filter of 0 becomes.
    static constexpr uint32_t kDefaultFilter = 31;

    TTaskListProcesses();
    ~TTaskListProcesses() override;

    const char* type() override;
    // Makes a TObjectProcesses over all processes, with copies of the
    // filter and the sort order.
    void createObject() override;
    // Reads "filter" (a number, or words naming the attributes) and "sort"
    // (1, 2, "string" or "pid").  False, after a warning, when a number
    // cannot be read as unsigned.
    bool setup(const Json::Value& settings) override;
    // Equal when the base fields and the filter are; the sort order is not
    // compared.
    bool isEqual(TTask* other) override;
    std::string settingsToJson() override;
    Kind kind() const override { return kProcessListTask; }

    uint32_t getFilter() const { return filter; }
    int32_t getSort() const { return sort; }

protected:
    // createObject of both kinds; `root` lists only root's processes.
    void createProcessesObject(bool root);

    uint32_t filter;
    int32_t sort;
};

typedef boost::shared_ptr<TTaskListProcesses> TTaskListProcessesPtr;

}  // namespace qel

#endif  // QEL_TASKS_TTASKLISTPROCESSES_H_
