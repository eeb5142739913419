#include "tasks/TTaskAbstractList.h"

#include "utils/JsonText.h"
#include "utils/QelLog.h"

namespace qel {

TTaskAbstractList::TTaskAbstractList() {}

TTaskAbstractList::~TTaskAbstractList() {}

bool TTaskAbstractList::isEnabled() {
    return TTask::isEnabled() && !files.empty();
}

bool TTaskAbstractList::isEqual(TTask* other) {
    if (!TTask::isEqual(other)) {
        return false;
    }
    return other->kind() == kListTask &&
           files == static_cast<const TTaskAbstractList*>(other)->files;
}

bool TTaskAbstractList::readFiles(const Json::Value& settings, const char* where) {
    try {
        const Json::Value* value = findMember(settings, "files");
        if (value == nullptr) {
            return false;
        }
        if (value->isArray()) {
            // An empty array is accepted too: nothing is appended and the result is true, but
            // isEnabled then keeps the task off.
            for (const Json::Value& element : *value) {
                const std::string path = element.asString();
                QEL_INFO(path);
                files.push_back(path);
            }
            return true;
        }
        if (value->isString()) {
            files.push_back(value->asString());
            return true;
        }
    } catch (const Json::Exception& e) {
        QEL_WARN("Json Exception handled by " << where << "():     " << e.what() << "\n");
    }
    return false;
}

std::string TTaskAbstractList::filesToJson() const {
    if (files.empty()) {
        return "{}";
    }
    // The blank after the colon is part of the stored form.
    std::string text = "{\"files\": ";
    appendJsonStringArray(text, files);
    text += '}';
    return text;
}

}  // namespace qel
