#include "observer/TErrorSimpleConsoleMsg.h"

#include <boost/make_shared.hpp>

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

void TErrorSimpleConsoleMsg::add(TErrorList& errors, int32_t taskId, const std::string& message) {
    errors.push_back(boost::make_shared<TErrorSimpleConsoleMsg>(taskId, message));
}

void TErrorSimpleConsoleMsg::add(TErrorList& errors, int32_t taskId, const char* prefix,
                                 const std::string& subject) {
    add(errors, taskId, prefix + subject);
}

bool TErrorSimpleConsoleMsg::onError(TObserver*, Json::Value& fragment) {
    generateReport(fragment);
    QEL_WARN(Json::FastWriter2().write(fragment));
    return true;
}

}  // namespace qel
