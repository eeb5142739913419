/*
 * Scripted object and task kinds whose public fields choose each outcome and count the calls.
 */
#include "TestTasks.h"

#include <boost/make_shared.hpp>

namespace qeltest {

TestObject::TestObject(int32_t taskId) : qel::TObject(8, "stat", "stat", taskId) {}

bool TestObject::check(qel::TObserverPtr&, qel::TErrorList&) {
    ++checks;
    if (!readSucceeds) {
        changed = false;
        return false;
    }
    // The previous hash is saved first, because setHash replaces it; a failed read leaves it alone
    // for the next comparison.
    std::string old = hash;
    setHash(data);
    changed = hash != old;
    return true;
}

bool TestObject::sendData(qel::TObserverPtr&, qel::TErrorList&) {
    ++sends;
    if (!sendSucceeds) {
        // After a failed send the next successful check compares against the hash of an empty
        // text, not that of the unsent data.
        setHash(std::string());
    }
    return sendSucceeds;
}

TestTask::TestTask(const char* typeName) : typeName(typeName) {}

int TestTask::run(Json::Value& fragment, qel::TErrorList& errors) {
    ++runs;
    if (onRun) {
        onRun();
    }
    return hasForcedResult ? forcedResult : qel::TTask::run(fragment, errors);
}

void TestTask::createObject() {
    object = boost::make_shared<TestObject>(id);
}

bool TestTask::setup(const Json::Value& settings) {
    settingsSeen = settings;
    return setupResult;
}

}  // namespace qeltest
