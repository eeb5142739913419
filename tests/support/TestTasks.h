// Small task and object kinds for the tests of the task base and the cycle.
#ifndef QEL_TESTS_TESTTASKS_H_
#define QEL_TESTS_TESTTASKS_H_

#include <functional>
#include <string>

#include <boost/shared_ptr.hpp>

#include "object/TObject.h"
#include "tasks/TTask.h"

namespace qeltest {

// An object whose data the test sets; counts its checks and sends.
class TestObject : public qel::TObject {
public:
    explicit TestObject(int32_t taskId);

    bool check(qel::TObserverPtr& observer, qel::TErrorList& errors) override;
    bool isChanged() override { return changed; }
    bool sendData(qel::TObserverPtr& observer, qel::TErrorList& errors) override;
    const std::string& getData() override { return data; }

    std::string data;
    bool readSucceeds = true;
    bool sendSucceeds = true;
    bool changed = false;
    int checks = 0;
    int sends = 0;
};

// A task of a chosen type name with a TestObject.  `forcedResult`, when
// set, replaces the base run (as the update task's run does).
class TestTask : public qel::TTask {
public:
    explicit TestTask(const char* typeName = "stat");

    int run(Json::Value& fragment, qel::TErrorList& errors) override;
    const char* type() override { return typeName; }
    void createObject() override;
    bool setup(const Json::Value& settings) override;

    TestObject* testObject() { return static_cast<TestObject*>(object.get()); }
    // Gives the task an observer to hold, as the real kinds hold one.
    void holdObserver(const qel::TObserverPtr& held) { observer = held; }

    const char* typeName;
    bool setupResult = true;
    bool hasForcedResult = false;
    int forcedResult = 0;
    Json::Value settingsSeen;
    int runs = 0;
    // Called at the start of each run, on the running thread.
    std::function<void()> onRun;
};

}  // namespace qeltest

#endif  // QEL_TESTS_TESTTASKS_H_
