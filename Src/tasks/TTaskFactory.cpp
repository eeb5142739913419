#include "tasks/TTaskFactory.h"

#include <exception>

#include <json/writer.h>

#include "observer/TError.h"
#include "tasks/TTaskCheckFile.h"
#include "tasks/TTaskCheckMounts.h"
#include "tasks/TTaskListDir.h"
#include "tasks/TTaskListProcesses.h"
#include "tasks/TTaskListRootProcesses.h"
#include "tasks/TTaskScan.h"
#include "tasks/TTaskStat.h"
#include "tasks/TTaskUpdate.h"
#include "utils/QelLog.h"

namespace qel {

namespace {

typedef TTaskPtr (*TaskCreator)(uint32_t version);

// Creator of a kind whose constructor takes no argument.  Every task is
// owned as a TTask (its destructor is virtual), so that one kind of shared
// count serves them all.
template <class Kind>
TTaskPtr newPlainTask(uint32_t) {
    TTask* task = new Kind();
    return TTaskPtr(task);
}

TTaskPtr newUpdateTask(uint32_t version) {
    TTask* task = new TTaskUpdate(version);
    return TTaskPtr(task);
}

struct TaskKind {
    const char* name;
    TaskCreator create;
};

// Every task kind by its type name: list_proc, list_root_proc, list_dir,
// list_mounts, check_file, stat, update and scan, searched in this order by
// exact, case-sensitive comparison.  The update task is made with the
// rule-set version it asks about; every other kind is made without one.
const TaskKind kTaskKinds[] = {
    {"list_proc", &newPlainTask<TTaskListProcesses>},
    {"list_root_proc", &newPlainTask<TTaskListRootProcesses>},
    {"list_dir", &newPlainTask<TTaskListDir>},
    {"list_mounts", &newPlainTask<TTaskCheckMounts>},
    {"check_file", &newPlainTask<TTaskCheckFile>},
    {"stat", &newPlainTask<TTaskStat>},
    {"update", &newUpdateTask},
    {"scan", &newPlainTask<TTaskScan>},
};

// The element as the JSON library's stream output writes it: indented over
// several lines.
std::string styled(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    return Json::writeString(builder, value);
}

}  // namespace

TTaskPtr TTaskFactory::newTask(const std::string& type, const Json::Value& record,
                               uint32_t version) const {
    TTaskPtr task;
    for (const TaskKind& kind : kTaskKinds) {
        if (type == kind.name) {
            task = kind.create(version);
            break;
        }
    }
    if (!task) {
        return task;
    }
    if (!task->setupAll(record)) {
        QEL_WARN("Cannot setup task " << type);
        return TTaskPtr();
    }
    task->createObject();
    return task;
}

bool TTaskFactory::createAndStoreNewTask(const std::string& type, const Json::Value& record,
                                         TTaskList& list, uint32_t version) const {
    QEL_DEBUG("new task " << type);
    TTaskPtr task = newTask(type, record, version);
    if (!task) {
        QEL_WARN("Unknown task type [" << type << "] or could not setup the task");
        return false;
    }
    list.push_back(task);
    return true;
}

bool TTaskFactory::getTasks(TTaskList& list, const std::string& text, uint32_t version) const {
    try {
        boost::shared_ptr<Json::Value> root = strToJson(text);
        // The tasks are collected apart and handed over only when every
        // record of the text could be made.
        TTaskList made;
        // A value that is no object (an array, a number, null) has no
        // usable member; asking it for one would raise.
        const Json::Value* member = nullptr;
        if (root->isObject() && (member = TTask::findMember(*root, "tasks")) != nullptr) {
            const Json::Value& tasks = *member;
            if (tasks.isArray()) {
                QEL_WARN("Tasks in update : " << tasks.size());
                for (Json::ArrayIndex i = 0; i < tasks.size(); ++i) {
                    const Json::Value& element = tasks[i];
                    QEL_WARN("#" << i + 1);
                    if (!element.isObject()) {
                        QEL_WARN("Not an Json object");
                        return false;
                    }
                    const Json::Value& taskType = element["taskType"];
                    if (!taskType.isString()) {
                        QEL_WARN("taskType is not a string value " << styled(element));
                        return false;
                    }
                    if (!createAndStoreNewTask(taskType.asString(), element, made, version)) {
                        return false;
                    }
                }
            }
        } else if (root->isObject() && (member = TTask::findMember(*root, "taskType")) != nullptr &&
                   member->isString()) {
            if (!createAndStoreNewTask(member->asString(), *root, made, version)) {
                return false;
            }
        }
        if (made.empty()) {
            return false;
        }
        QEL_INFO("TTaskFactory:: Copy " << made.size() << " elements");
        // Logged before the hand-over, which cannot fail: a failure of the
        // logging must not leave `list` half changed.
        QEL_INFO("TTaskFactory:: Result task list contains " << list.size() + made.size()
                                                              << " elements");
        list.splice(list.end(), made);
        return true;
    } catch (const Json::Exception& e) {
        QEL_WARN_JSON("TTaskFactory::getTasks", e);
    } catch (const std::exception& e) {
        QEL_WARN("Exception: " << e.what());
    }
    return false;
}

}  // namespace qel
