#ifndef QEL_OBJECT_TOBJECTDIR_H_
#define QEL_OBJECT_TOBJECTDIR_H_

#include <stdint.h>

#include <list>
#include <string>

#include <boost/shared_ptr.hpp>

#include "object/TObjectDataBuffer.h"

namespace qel {

// The listing of a "list_dir" task's directory trees as collected data.  It
// reads the owning task's directories, depth and flags at every run, so a
// change of the task's settings takes effect at the next run.  Used on the
// worker only.
class TObjectDir : public TObjectDataBuffer {
public:
    // Report kind of directory listings.
    static constexpr uint32_t kCode = 6;

    // The pointers lead into the owning task, which owns this object and so
    // outlives it; none may be null.
    TObjectDir(int32_t taskId, const std::list<std::string>* dirs, const int32_t* depth,
               const bool* resolveLinks, const bool* inode, const bool* fileTime);
    ~TObjectDir() override;

    // Replaces the buffer with the listing of the directories that could be
    // listed, within the listing bound.  False, leaving the buffer, without
    // an observer, when none could be listed (the observer appends the
    // records) or when listing raised an exception (out of memory).
    bool readIntoBuffer(TObserverPtr& observer, TErrorList& errors) override;

private:
    const std::list<std::string>* dirs;
    const int32_t* depth;
    const bool* resolveLinks;
    const bool* inode;
    const bool* fileTime;
};

typedef boost::shared_ptr<TObjectDir> TObjectDirPtr;

}  // namespace qel

#endif  // QEL_OBJECT_TOBJECTDIR_H_
