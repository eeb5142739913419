#include "observer/TErrorKovLogMsg.h"

#include "observer/FastWriter2.h"
#include "observer/TObserver.h"
#include "utils/QelLog.h"

namespace qel {

TErrorKovLogMsg::TErrorKovLogMsg(int32_t taskId, int32_t code, const std::string& message)
    : TError(taskId, code), message(message) {}

void TErrorKovLogMsg::generateReport(Json::Value& fragment) {
    TError::generateReport(fragment);
    if (fragment.isObject()) {
        fragment["47"] = message;
    }
}

void TErrorKovLogMsg::add(TErrorList& errors, int32_t taskId, int32_t code, const char* message) {
    TError* record = new TErrorKovLogMsg(taskId, code, message);
    errors.push_back(TErrorPtr(record));
}

void TErrorKovLogMsg::add(TErrorList& errors, int32_t taskId, int32_t code, const char* prefix,
                          const std::string& subject) {
    TError* record = new TErrorKovLogMsg(taskId, code, prefix + subject);
    errors.push_back(TErrorPtr(record));
}

bool TErrorKovLogMsg::onError(TObserver* observer, Json::Value& fragment) {
    generateReport(fragment);
    if (observer == nullptr) {
        return false;
    }
    QEL_WARN(Json::FastWriter2().write(fragment) << " KOV log error");
    return observer->logError(code, taskId, message) != 0;
}

}  // namespace qel
