#include "tasks/TTaskCheckFile.h"

#include "QelGlobals.h"
#include "object/TObjectFile.h"

namespace qel {

TTaskCheckFile::TTaskCheckFile() {}

TTaskCheckFile::~TTaskCheckFile() {}

const char* TTaskCheckFile::type() {
    return "check_file";
}

void TTaskCheckFile::createObject() {
    // Such a task counts as disabled at every run, so it never needs one.
    if (!isEnabled()) {
        return;
    }
    observer = getObserver();
    setObject(new TObjectFile(id, &files));
}

bool TTaskCheckFile::setup(const Json::Value& settings) {
    return readFiles(settings, "TTaskCheckFile::setup");
}

std::string TTaskCheckFile::settingsToJson() {
    return filesToJson();
}

int TTaskCheckFile::run(Json::Value& fragment, TErrorList& errors) {
    const int r = TTask::run(fragment, errors);
    // createObject is the only one to set the object, and it makes a file
    // object.
    if (object) {
        static_cast<TObjectFile*>(object.get())->keepHashOnly();
    }
    return r;
}

}  // namespace qel
