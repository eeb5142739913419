#include "tasks/TTaskUpdate.h"

#include "utils/QelLog.h"

namespace qel {

TTaskUpdate::TTaskUpdate(uint32_t version) : version(version) {
    id = 0;
}

TTaskUpdate::~TTaskUpdate() {}

int TTaskUpdate::run(Json::Value&, TErrorList&) {
    QEL_DEBUG("Call for update");
    // TODO: the update pass (fetching the security level and the update,
    // checking its signature, storing the new tasks) is still to come.  Until
    // then every pass ends as one without a service connection.
    QEL_DEBUG("Cannot update");
    return -1;
}

const char* TTaskUpdate::type() {
    return "update";
}

bool TTaskUpdate::isActive() {
    return true;
}

bool TTaskUpdate::isEnabled() {
    return true;
}

void TTaskUpdate::setId(int) {
    TTask::setId(0);
}

void TTaskUpdate::createObject() {}

bool TTaskUpdate::setup(const Json::Value&) {
    return true;
}

void TTaskUpdate::setEnabled(bool) {
    TTask::setEnabled(true);
}

}  // namespace qel
