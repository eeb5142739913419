/*
 * Pairs a new stat object, made with the task's id, with the observer from getObserver() rather
 * than one of its own.
 */
#include "tasks/TTaskStat.h"

#include <boost/make_shared.hpp>

#include "QelGlobals.h"
#include "object/TObjectStat.h"

namespace qel {

TTaskStat::TTaskStat() {}

TTaskStat::~TTaskStat() {}

const char* TTaskStat::type() {
    return "stat";
}

void TTaskStat::createObject() {
    object = boost::make_shared<TObjectStat>(id);
    observer = getObserver();
}

bool TTaskStat::setup(const Json::Value&) {
    return true;
}

}  // namespace qel
