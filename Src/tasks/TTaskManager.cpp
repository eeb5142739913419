#include "tasks/TTaskManager.h"

#include <string.h>

#include <json/value.h>

#include "QelGlobals.h"
#include "observer/TError.h"
#include "tasks/TTaskFactory.h"
#include "tasks/TTaskUpdate.h"
#include "utils/QelLog.h"

namespace qel {

TTaskManager::TTaskManager()
    : TTaskManager(TQelDatabase::defaultFileName(true), TQelDatabase::defaultFileName(false)) {}

TTaskManager::TTaskManager(const std::string& writableFile, const std::string& installedFile)
    : version(0),
      signedFloor(0),
      database(new TQelDatabase(true)),
      installedFile(installedFile) {
    database->setFileName(writableFile);
}

TTaskManager::~TTaskManager() {}

void TTaskManager::initTaskList() {
    QEL_DEBUG("Build tasks..");
    tasks.clear();
    TQelDatabase::Contents writable;
    if (initTasksFromDb(false, writable)) {
        version = writable.version;
        signedFloor = writable.signedFloor;
        // A level that could not be read stays as it is rather than drop to
        // 0, which would stop every task above level 0.
        if (writable.complete) {
            currentSecurityLevel = writable.hasLevel ? writable.level : 0;
        }
    } else {
        // A version or level the writable copy holds was stored by an update
        // after the installed copy was made, so it stays in force while the
        // installed tasks run: an empty rule set keeps its version, and the
        // service is not asked again for one it already delivered.
        const bool ownVersion = writable.complete && writable.hasVersion;
        const bool ownLevel = writable.complete && writable.hasLevel;
        if (ownVersion) {
            version = writable.version;
            signedFloor = writable.signedFloor;
        }
        if (ownLevel) {
            currentSecurityLevel = writable.level;
        }
        TQelDatabase::Contents installed;
        if (initTasksFromDb(true, installed)) {
            if (!ownVersion) {
                version = installed.version;
                signedFloor = installed.signedFloor;
            }
            if (!ownLevel && installed.complete) {
                currentSecurityLevel = installed.hasLevel ? installed.level : 0;
            }
        }
    }
    QEL_DEBUG("..tasks read..");
    giveVersionToUpdateTasks();
    addUpdateTaskIfNotPresent();
    giveFloorToUpdateTasks();
}

void TTaskManager::giveFloorToUpdateTasks() {
    for (const TTaskPtr& task : tasks) {
        if (task->kind() == TTask::kUpdateTask) {
            static_cast<TTaskUpdate*>(task.get())->setSignedFloor(signedFloor);
        }
    }
}

void TTaskManager::giveVersionToUpdateTasks() {
    // An update record of the installed copy was built with that copy's
    // version, but the writable copy's outranks it (an update stored an
    // empty rule set since): asked about the older one, the service would
    // deliver the same rule set again every cycle.
    try {
        TTaskFactory factory;
        for (TTaskPtr& task : tasks) {
            if (task->kind() != TTask::kUpdateTask ||
                static_cast<const TTaskUpdate*>(task.get())->getVersion() == version) {
                continue;
            }
            boost::shared_ptr<Json::Value> record = strToJson(task->toJsonString());
            TTaskPtr rebuilt = record ? factory.newTask("update", *record, version) : TTaskPtr();
            if (rebuilt) {
                rebuilt->setRecordId(task->getRecordId());
                task = rebuilt;
            }
        }
    } catch (const Json::Exception& e) {
        QEL_WARN_JSON("TTaskManager::giveVersionToUpdateTasks", e);
    }
}

bool TTaskManager::initTasksFromDb(bool useDefault, TQelDatabase::Contents& contents) {
    TQelDatabasePtr handle = database;
    if (useDefault) {
        handle.reset(new TQelDatabase(false));
        handle->setFileName(installedFile);
    }
    if (handle && handle->readTasks(tasks, contents)) {
        return true;
    }
    QEL_WARN("Can't read tasks from '" << (handle ? handle->getFileName() : "invalid") << "'.");
    return false;
}

void TTaskManager::addUpdateTaskIfNotPresent() {
    for (const TTaskPtr& task : tasks) {
        if (task && strcmp(task->type(), "update") == 0) {
            return;
        }
    }
    QEL_INFO("Here is no update task! Add update task with default settings");
    try {
        Json::Value record(Json::objectValue);
        record["id"] = 0;
        TTaskFactory factory;
        TTaskPtr update = factory.newTask("update", record, version);
        if (update) {
            tasks.push_back(update);
        }
    } catch (const Json::Exception& e) {
        QEL_WARN_JSON("TTaskManager::addUpdateTaskIfNotPresent", e);
    }
}

}  // namespace qel
