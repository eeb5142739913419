#include "tasks/TTaskListDir.h"

#include "QelGlobals.h"
#include "object/TObjectDir.h"
#include "utils/JsonText.h"
#include "utils/QelLog.h"

namespace qel {

namespace {

// A flag read as the task base reads booleans; absent is false.
bool flagOf(const Json::Value& settings, const char* name) {
    const Json::Value* member = TTask::findMember(settings, name);
    return member != nullptr && TTask::getBoolFromJson(*member);
}

}  // namespace

TTaskListDir::TTaskListDir() : depth(1), resolveLinks(false), inode(false), fileTime(false) {}

TTaskListDir::~TTaskListDir() {}

const char* TTaskListDir::type() {
    return "list_dir";
}

void TTaskListDir::createObject() {
    // Such a task counts as disabled at every run, so it never needs one.
    if (!isEnabled()) {
        return;
    }
    observer = getObserver();
    setObject(new TObjectDir(id, &files, &depth, &resolveLinks, &inode, &fileTime));
}

bool TTaskListDir::setup(const Json::Value& settings) {
    // Settings that are no object hold no "dir" either; asking them for a
    // member would raise.
    if (!settings.isObject()) {
        return false;
    }
    try {
        const Json::Value* dir = findMember(settings, "dir");
        if (dir != nullptr && dir->isArray()) {
            for (const Json::Value& element : *dir) {
                const std::string path = element.asString();
                QEL_DEBUG(path);
                files.push_back(path);
            }
        } else if (dir != nullptr && dir->isString()) {
            const std::string path = dir->asString();
            QEL_DEBUG(path);
            files.push_back(path);
        } else {
            return false;
        }
        const Json::Value* levels = findMember(settings, "depth");
        depth = levels != nullptr ? levels->asInt() : 1;
    } catch (const Json::Exception& e) {
        // A rule set written by hand may hold one odd value; the rest of
        // the task is still worth running.
        QEL_WARN_JSON("TTaskListDir::setup", e);
    }
    resolveLinks = flagOf(settings, "resolveLinks");
    inode = flagOf(settings, "inode");
    fileTime = flagOf(settings, "fileTime");
    QEL_DEBUG("Resolve links=" << (resolveLinks ? 1 : 0) << " Read inode=" << (inode ? 1 : 0)
                               << " Read filetime=" << (fileTime ? 1 : 0));
    return true;
}

std::string TTaskListDir::settingsToJson() {
    std::string text = "{\"resolveLinks\":";
    text += resolveLinks ? '1' : '0';
    text += ",\"inode\":";
    text += inode ? '1' : '0';
    text += ",\"fileTime\":";
    text += fileTime ? '1' : '0';
    text += ",\"depth\":";
    text += std::to_string(depth);
    text += ",\"dir\":";
    if (files.size() == 1) {
        appendJsonString(text, files.front());
    } else {
        appendJsonStringArray(text, files);
    }
    text += '}';
    return text;
}

}  // namespace qel
