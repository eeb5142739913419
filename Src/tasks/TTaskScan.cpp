#include "tasks/TTaskScan.h"

#include "object/TObjectScan.h"
#include "observer/TObserverScanFiles.h"

namespace qel {

TTaskScan::TTaskScan() {}

TTaskScan::~TTaskScan() {}

const char* TTaskScan::type() {
    return "scan";
}

void TTaskScan::createObject() {
    if (!isEnabled()) {
        return;
    }
    observer.reset(new TObserverScanFiles());
    setObject(new TObjectScan(id, &files));
}

bool TTaskScan::setup(const Json::Value& settings) {
    return readFiles(settings, "TTaskScan::setup");
}

std::string TTaskScan::settingsToJson() {
    return filesToJson();
}

}  // namespace qel
