#ifndef QEL_TASKS_TTASKLISTDIR_H_
#define QEL_TASKS_TTASKLISTDIR_H_

#include <stdint.h>

#include <string>

#include <boost/shared_ptr.hpp>

#include "tasks/TTaskAbstractList.h"

namespace qel {

// The "list_dir" task: lists directory trees (absolute paths or patterns of
// them) down to a depth, optionally with inode numbers, file times and link
// targets, and sends the listing when it changed.  The directories are the
// base's path list.  Runs on the worker only.
class TTaskListDir : public TTaskAbstractList {
public:
    TTaskListDir();
    ~TTaskListDir() override;

    const char* type() override;
    // Gives the task its listing object, unless it is disabled or has no
    // directory.
    void createObject() override;
    // Appends the directories of "dir" (an array, or one text) and reads
    // the depth and the flags.  False only when "dir" is missing or of
    // another type; a value that cannot be read is logged and skipped, and
    // what was read before it is kept.
    bool setup(const Json::Value& settings) override;
    // {"resolveLinks":0,"inode":0,"fileTime":0,"depth":1,"dir":...}, the
    // directories as [] for none, a text for one, an array for more.
    std::string settingsToJson() override;

    int32_t getDepth() const { return depth; }
    bool getResolveLinks() const { return resolveLinks; }
    bool getInode() const { return inode; }
    bool getFileTime() const { return fileTime; }

private:
    int32_t depth;
    bool resolveLinks;
    bool inode;
    bool fileTime;
};

typedef boost::shared_ptr<TTaskListDir> TTaskListDirPtr;

}  // namespace qel

#endif  // QEL_TASKS_TTASKLISTDIR_H_
