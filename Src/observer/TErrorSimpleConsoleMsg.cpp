#include "observer/TErrorSimpleConsoleMsg.h"

#include "observer/FastWriter2.h"
#include "utils/QelLog.h"

namespace qel {

TErrorSimpleConsoleMsg::TErrorSimpleConsoleMsg(int32_t taskId, const std::string& message)
    : TError(taskId, 0), message(message) {}

void TErrorSimpleConsoleMsg::generateReport(Json::Value& fragment) {
    TError::generateReport(fragment);
    if (fragment.isObject()) {
        fragment["47"] = message;
    }
}

bool TErrorSimpleConsoleMsg::onError(TObserver*, Json::Value& fragment) {
    generateReport(fragment);
    QEL_WARN(Json::FastWriter2().write(fragment));
    return true;
}

}  // namespace qel
