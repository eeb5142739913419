#ifndef QEL_TASKS_TTASKMANAGER_H_
#define QEL_TASKS_TTASKMANAGER_H_

#include <stdint.h>

#include <string>

#include <boost/shared_ptr.hpp>

#include "database/TQelDatabase.h"
#include "tasks/TTask.h"

namespace qel {

// Owns the library's task list and the rule-set version that came with it.
// Fills the list from the writable task database, falls back to the copy
// installed with the library, and always ends the list with an update task.
// What the writable copy stores besides tasks outranks the installed copy:
// its version and signed floor (an update may have stored an empty rule
// set) and its security level (stored on its own by an update pass).
// Built and rebuilt on one thread at a time (the host's inside qelInit, the
// worker after a rule-set update); the worker walks `tasks` directly.
class TTaskManager {
public:
    // Reads the databases at their built-in paths.
    TTaskManager();
    // Reads the given files instead (tests point these at fixtures).
    TTaskManager(const std::string& writableFile, const std::string& installedFile);
    virtual ~TTaskManager();

    // Rebuilds `tasks` (and `version`, `signedFloor` and the library-wide
    // security level) from the databases.
    void initTaskList();
    // Reads the tasks of the installed copy (`useDefault`) or of the
    // writable one into `tasks`, and tells what else the copy holds.  False,
    // with a warning, when the reader yielded no task.
    bool initTasksFromDb(bool useDefault, TQelDatabase::Contents& contents);
    // Appends an update task unless the list holds one.
    void addUpdateTaskIfNotPresent();

    uint32_t version;
    // The signed floor read with `version`; every update task judges
    // replays by it.
    uint32_t signedFloor;
    TTaskList tasks;

private:
    // Rebuilds each update task of the list that would ask the service about
    // another version than `version`, from its own record.
    void giveVersionToUpdateTasks();
    // Gives `signedFloor` to every update task of the list.
    void giveFloorToUpdateTasks();

    TQelDatabasePtr database;
    std::string installedFile;

    TTaskManager(const TTaskManager&) = delete;
    TTaskManager& operator=(const TTaskManager&) = delete;
};

typedef boost::shared_ptr<TTaskManager> TTaskManagerPtr;

}  // namespace qel

#endif  // QEL_TASKS_TTASKMANAGER_H_
