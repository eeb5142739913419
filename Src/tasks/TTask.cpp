#include "tasks/TTask.h"

#include <string.h>
#include <time.h>

#include <exception>

#include "QelGlobals.h"
#include "observer/TErrorSimpleConsoleMsg.h"
#include "utils/QelLog.h"

namespace qel {

TTask::TTask()
    : observer(getObserver()),
      securityLevel(0),
      maxRunCount(-1),
      enabled(true),
      id(-1),
      recordId(-1) {}

TTask::~TTask() {}

int TTask::run(Json::Value& fragment, TErrorList& errors) {
    if (!isActive()) {
        TErrorSimpleConsoleMsg::add(errors, id, std::string("Task [") + type() + "] is disabled.");
        return kInactive;
    }
    if (!object) {
        return -1;
    }
    sched.startTime = static_cast<int32_t>(time(nullptr));
    int r = object->run(observer, errors);
    sched.endTime = static_cast<int32_t>(time(nullptr));
    if (r == 0) {
        generateReport(0, fragment);
    }
    return r;
}

bool TTask::isActive() {
    // The current level is read at each call, so a change counts from the next run. A task of
    // level 2 is inactive while the current level is 1 and may run once it is 2.
    if (securityLevel > currentSecurityLevel.load()) {
        return false;
    }
    return isEnabled();
}

bool TTask::isEnabled() {
    return enabled;
}

void TTask::setId(int value) {
    id = value;
    if (object) {
        object->setTaskId(value);
    }
}

std::string TTask::toJsonString() {
    // Plain appends: a rule set is written back by the thousand, and a
    // string stream per record costs more than the record.
    std::string text = "{\"taskType\":\"";
    text += type();
    text += "\",\"id\":";
    text += std::to_string(id);
    text += ",\"enabled\":";
    // Written as a number, which getBoolFromJson reads back as the same flag.
    text += isEnabled() ? '1' : '0';
    text += ",\"securityLevel\":";
    text += std::to_string(securityLevel);
    text += ",\"maxRunCount\":";
    text += std::to_string(maxRunCount);
    text += ",\"settings\":";
    // Appended unescaped, so an override of settingsToJson must return complete JSON text.
    text += settingsToJson();
    text += '}';
    return text;
}

bool TTask::equals(TTask* other) {
    return isEqual(other);
}

bool TTask::isEqual(TTask* other) {
    // The enabled flag, security level and settings do not count, so tasks differing only there
    // are equal.
    return other != nullptr && id == other->id && strcmp(type(), other->type()) == 0 &&
           maxRunCount == other->maxRunCount;
}

void TTask::setEnabled(bool value) {
    enabled = value;
}

std::string TTask::settingsToJson() {
    return "{}";
}

bool TTask::setupAll(const Json::Value& record) {
    // One look-up per member: tasks are set up by the thousand at start-up.
    try {
        const Json::Value* member = findMember(record, "id");
        // A record without an id resets it to -1, while the other members keep their present value
        // when absent.
        setId(member != nullptr ? member->asInt() : -1);
        if ((member = findMember(record, "enabled")) != nullptr) {
            setEnabled(getBoolFromJson(*member));
        }
        if ((member = findMember(record, "maxRunCount")) != nullptr) {
            setMaxRunCount(member->asInt());
        }
        if ((member = findMember(record, "securityLevel")) != nullptr) {
            securityLevel = member->asInt();
        }
        if ((member = findMember(record, "settings")) == nullptr) {
            return true;
        }
        return setup(*member);
    } catch (const Json::Exception& e) {
        QEL_WARN_JSON("TTask::setupAll", e);
    } catch (const std::exception&) {
        QEL_WARN("Exception in TTask::setupAll");
    }
    // Fields set before the exception keep their new values.
    return false;
}

const Json::Value* TTask::findMember(const Json::Value& object, const char* name) {
    return object.find(name, name + strlen(name));
}

void TTask::generateReport(int result, Json::Value& fragment) {
    try {
        fragment["0"] = sched.startTime;
        fragment["41"] = sched.endTime;
        fragment["7"] = type();
        fragment["4"] = object ? object->getHash() : std::string();
        fragment["83"] = id;
        fragment["84"] = id;
        fragment["5"] = result;
    } catch (const Json::Exception& e) {
        QEL_WARN_JSON("TTask::generateReport", e);
    }
}

void TTask::setMaxRunCount(int count) {
    // Every negative count becomes -1: -5 is stored as -1, 0 stays 0.
    maxRunCount = count >= 0 ? count : -1;
}

bool TTask::getBoolFromJson(const Json::Value& value) {
    if (value.isBool()) {
        return value.asBool();
    }
    if (value.isNumeric()) {
        try {
            return value.asInt() != 0;
        } catch (const Json::Exception& e) {
            QEL_WARN_JSON("TTask::getBoolFromJson", e);
            // A number outside the int range, such as 3000000000, makes asInt throw; it is not
            // zero, so it counts as true.
            return true;
        }
    }
    if (value.isString()) {
        const std::string text = value.asString();
        return text == "yes" || text == "YES" || text == "Y" || text == "1";
    }
    return false;
}

}  // namespace qel
