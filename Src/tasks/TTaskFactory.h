#ifndef QEL_TASKS_TTASKFACTORY_H_
#define QEL_TASKS_TTASKFACTORY_H_

#include <stdint.h>

#include <string>

#include <boost/shared_ptr.hpp>
#include <json/value.h>

#include "tasks/TTask.h"

namespace qel {

// Turns task records (JSON) into ready-to-run tasks: picks the kind by its
// type name, sets the task up from the record and lets it create its
// collected-data object.  Holds no state, so callers make one where they
// need it, and several threads may use factories at once.
class TTaskFactory {
public:
    // A set-up task of kind `type` with its object, or an empty pointer when
    // `type` names no kind (not logged) or the record is refused (logged).
    // Exceptions of the kind's constructor or createObject pass through.
    TTaskPtr newTask(const std::string& type, const Json::Value& record,
                     uint32_t version) const;

    // As newTask, then appends the task to the end of `list`.  False (logged)
    // when no task was made; `list` is then unchanged.
    bool createAndStoreNewTask(const std::string& type, const Json::Value& record,
                               TTaskList& list, uint32_t version) const;

    // Makes every task that `text` describes (one task record, or an object
    // whose "tasks" array holds task records) and appends them, in order, to
    // `list`.  All or nothing: false (logged) when the text is not JSON,
    // describes no task or holds a record that cannot be made; `list` is then
    // unchanged.  Never throws.
    bool getTasks(TTaskList& list, const std::string& text, uint32_t version) const;
};

typedef boost::shared_ptr<TTaskFactory> TTaskFactoryPtr;

}  // namespace qel

#endif  // QEL_TASKS_TTASKFACTORY_H_
