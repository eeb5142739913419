#ifndef QEL_OBJECT_TOBJECTSTAT_H_
#define QEL_OBJECT_TOBJECTSTAT_H_

#include <stdint.h>

#include <boost/shared_ptr.hpp>

#include "object/TObjectDataBuffer.h"

namespace qel {

// Disk usage of the permanent file systems and memory usage of the
// processes, as one text sent through the report path.  Used on the worker
// only.
class TObjectStat : public TObjectDataBuffer {
public:
    // Report kind of statistics data.
    static constexpr uint32_t kCode = 8;

    explicit TObjectStat(int32_t taskId);
    ~TObjectStat() override;

    // Replaces the buffer with the observer's statistics text.  False,
    // leaving the buffer, without an observer or when no file system can be
    // read (the observer appends the record).
    bool readIntoBuffer(TObserverPtr& observer, TErrorList& errors) override;
};

typedef boost::shared_ptr<TObjectStat> TObjectStatPtr;

}  // namespace qel

#endif  // QEL_OBJECT_TOBJECTSTAT_H_
