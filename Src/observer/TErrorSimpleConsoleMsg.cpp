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

// With new rather than boost::make_shared, as the library's other shared
// objects, and owned as a TError (its destructor is virtual): one plain
// control block serves every kind of record, where make_shared's brings a
// deleter, its type id and its set-up for each.
void TErrorSimpleConsoleMsg::add(TErrorList& errors, int32_t taskId, const std::string& message) {
    TError* record = new TErrorSimpleConsoleMsg(taskId, message);
    errors.push_back(TErrorPtr(record));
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
