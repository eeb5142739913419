#include "tasks/TTaskStat.h"

#include "QelGlobals.h"
#include "object/TObjectStat.h"

namespace qel {

TTaskStat::TTaskStat() {}

TTaskStat::~TTaskStat() {}

const char* TTaskStat::type() {
    return "stat";
}

void TTaskStat::createObject() {
    setObject(new TObjectStat(id));
    observer = getObserver();
}

bool TTaskStat::setup(const Json::Value&) {
    return true;
}

}  // namespace qel
