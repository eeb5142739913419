#include "tasks/TTaskCheckMounts.h"

#include "QelGlobals.h"
#include "object/TObjectMounts.h"
#include "utils/QelLog.h"

namespace qel {

TTaskCheckMounts::TTaskCheckMounts() : ns(false) {}

TTaskCheckMounts::~TTaskCheckMounts() {}

const char* TTaskCheckMounts::type() {
    return "list_mounts";
}

void TTaskCheckMounts::createObject() {
    observer = getObserver();
    setObject(new TObjectMounts(id, ns));
}

bool TTaskCheckMounts::setup(const Json::Value& settings) {
    try {
        // A missing member reads as null, which converts to 0 and gives false; 2 gives false as
        // well.
        ns = settings["ns"].asInt() == 1;
    } catch (const Json::Exception& e) {
        QEL_WARN_JSON("TTaskCheckMounts::setup", e);
    }
    return true;
}

std::string TTaskCheckMounts::settingsToJson() {
    return ns ? "{\"ns\":1}" : "{}";
}

}  // namespace qel
