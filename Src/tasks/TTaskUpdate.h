#ifndef QEL_TASKS_TTASKUPDATE_H_
#define QEL_TASKS_TTASKUPDATE_H_

#include <stdint.h>

#include <boost/shared_ptr.hpp>
#include <json/value.h>

#include "observer/TError.h"
#include "tasks/TTask.h"

namespace qel {

// The task of type "update": keeps the rule set current.  It has no settings
// and no collected-data object, always runs whatever its record or the
// security level say, always has the id 0, and never adds a report fragment.
// Built on one thread and then run on the worker only; not locked.
class TTaskUpdate : public TTask {
public:
    // `version` is the rule-set version the task asks the service about.
    explicit TTaskUpdate(uint32_t version);
    ~TTaskUpdate() override;

    // One update pass.  Never returns 0, so the worker neither reports nor
    // counts the run; -1 when no new rule set was stored.  `fragment` and
    // `errors` are left untouched.
    int run(Json::Value& fragment, TErrorList& errors) override;
    const char* type() override;
    // Always true: the task that fetches the security level must not be
    // stopped by it.
    bool isActive() override;
    bool isEnabled() override;
    // Ignores `id`: the update task is always task 0.
    void setId(int id) override;
    // Does nothing; the task collects no data.
    void createObject() override;
    // Always true; there are no settings to read.
    bool setup(const Json::Value& settings) override;
    // Ignores `value`: the update task cannot be disabled.
    void setEnabled(bool value) override;

    uint32_t getVersion() const { return version; }

protected:
    uint32_t version;
};

typedef boost::shared_ptr<TTaskUpdate> TTaskUpdatePtr;

}  // namespace qel

#endif  // QEL_TASKS_TTASKUPDATE_H_
