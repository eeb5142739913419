#ifndef QEL_TASKS_TTASK_H_
#define QEL_TASKS_TTASK_H_

#include <stdint.h>

#include <list>
#include <string>

#include <boost/shared_ptr.hpp>
#include <json/value.h>

#include "object/TObject.h"
#include "observer/TError.h"
#include "observer/TObserver.h"
#include "tasks/TSchedStat.h"

namespace qel {

// Base of every task kind: the shared part of the task record (id, enabled
// flag, security level, run limit), the active test, one run through the
// task's collected-data object and the report fragment of a successful run.
// A kind adds its settings, its type name and its object.  A task is built
// on one thread and then run on the worker only; it is not locked.
class TTask {
public:
    // Result of a run of a task that is disabled or above the security level.
    static constexpr int kInactive = -13;

    TTask();
    virtual ~TTask();

    // Runs the task once.  Returns 0 and fills `fragment` on success,
    // kInactive (with an error record) when the task may not run, -1 when it
    // has no object, or the object's failure code.
    virtual int run(Json::Value& fragment, TErrorList& errors);
    virtual const char* type() = 0;
    virtual bool isActive();
    virtual bool isEnabled();
    virtual void setId(int id);
    virtual void createObject() = 0;
    // The task record as compact JSON text.
    virtual std::string toJsonString();
    virtual bool equals(TTask* other);
    // Reads the kind's settings; false refuses the record.
    virtual bool setup(const Json::Value& settings) = 0;
    virtual bool isEqual(TTask* other);
    virtual void setEnabled(bool value);
    virtual std::string settingsToJson();
    // The family a task belongs to, for a cast to that kind (or a kind
    // derived from it): the shipped library has no run-time type information.
    enum Kind { kOtherTask, kListTask, kProcessListTask, kUpdateTask };
    virtual Kind kind() const { return kOtherTask; }

    // Sets the task up from its record.  False (after a warning) when the
    // record cannot be read; the task must then be dropped.
    bool setupAll(const Json::Value& record);
    // Writes the report fragment of a run with result `result`.
    void generateReport(int result, Json::Value& fragment);
    // Stores `count`, or -1 (no limit) when it is negative.
    void setMaxRunCount(int count);

    // A JSON boolean, a non-zero number, or one of the strings "yes", "YES",
    // "Y" and "1" is true; everything else is false.
    static bool getBoolFromJson(const Json::Value& value);

    // The member `name` of `object`, or null when it has none.  Raises the
    // JSON library's exception when `object` is neither an object nor null.
    static const Json::Value* findMember(const Json::Value& object, const char* name);

    int32_t getId() const { return id; }
    int32_t getMaxRunCount() const { return maxRunCount; }
    int32_t getSecurityLevel() const { return securityLevel; }
    int64_t getRecordId() const { return recordId; }
    void setRecordId(int64_t value) { recordId = value; }
    const TSchedStat& getSched() const { return sched; }
    const TObjectPtr& getObject() const { return object; }
    // Not named getObserver: inside the task classes that name would hide
    // the library's getObserver, which they call unqualified.
    const TObserverPtr& getTaskObserver() const { return observer; }

protected:
    // Makes `made` the task's object, owned as a TObject (its destructor is
    // virtual), so that one kind of shared count serves every object.
    void setObject(TObject* made) { object.reset(made); }

    TObjectPtr object;
    TObserverPtr observer;
    int32_t securityLevel;
    int32_t maxRunCount;
    TSchedStat sched;
    bool enabled;
    int32_t id;
    int64_t recordId;

private:
    TTask(const TTask&) = delete;
    TTask& operator=(const TTask&) = delete;
};

typedef boost::shared_ptr<TTask> TTaskPtr;
typedef std::list<TTaskPtr> TTaskList;

}  // namespace qel

#endif  // QEL_TASKS_TTASK_H_
