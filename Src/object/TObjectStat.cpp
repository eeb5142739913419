#include "object/TObjectStat.h"

#include <string>

namespace qel {

TObjectStat::TObjectStat(int32_t taskId) : TObjectDataBuffer(kCode, "stat", "stat", taskId) {
    server = kServerReport;
}

TObjectStat::~TObjectStat() {}

bool TObjectStat::readIntoBuffer(TObserverPtr& observer, TErrorList& errors) {
    if (!observer) {
        return false;
    }
    std::string text;
    if (!observer->readUsage(text, taskId, errors)) {
        return false;
    }
    buffer.swap(text);
    return true;
}

}  // namespace qel
