#include "tasks/TTaskManager.h"

#include <string.h>

#include <boost/make_shared.hpp>
#include <json/value.h>

#include "tasks/TTaskFactory.h"
#include "utils/QelLog.h"

namespace qel {

TTaskManager::TTaskManager()
    : TTaskManager(TQelDatabase::defaultFileName(true), TQelDatabase::defaultFileName(false)) {}

TTaskManager::TTaskManager(const std::string& writableFile, const std::string& installedFile)
    : version(0), database(boost::make_shared<TQelDatabase>(true)), installedFile(installedFile) {
    database->setFileName(writableFile);
}

TTaskManager::~TTaskManager() {}

void TTaskManager::initTaskList() {
    QEL_DEBUG("Build tasks..");
    tasks.clear();
    initTasksFromDb(false);
    if (tasks.empty()) {
        initTasksFromDb(true);
    }
    QEL_DEBUG("..tasks read..");
    addUpdateTaskIfNotPresent();
}

bool TTaskManager::initTasksFromDb(bool useDefault) {
    TQelDatabasePtr handle = database;
    if (useDefault) {
        handle = boost::make_shared<TQelDatabase>(false);
        handle->setFileName(installedFile);
    }
    uint32_t read = version;
    if (handle && handle->readTasks(tasks, read)) {
        version = read;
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
