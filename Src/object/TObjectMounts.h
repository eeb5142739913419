#ifndef QEL_OBJECT_TOBJECTMOUNTS_H_
#define QEL_OBJECT_TOBJECTMOUNTS_H_

#include <string>

#include "object/TObjectDataBuffer.h"

namespace qel {

// The mount table as collected data: its lines without the mounts of
// removable USB storage and with the volatile "used memory=" value masked,
// so the hash changes only when mounts or their options change.  Used on the
// worker only.
class TObjectMounts : public TObjectDataBuffer {
public:
    // Report kind of mount data.
    static constexpr uint32_t kCode = 3;

    // `ns` reads the table of process 1 instead of this process's.
    TObjectMounts(int32_t taskId, bool ns);
    ~TObjectMounts() override;

    // Replaces the buffer with the filtered table.  False, with a service-log
    // record, when the table cannot be read or nothing is left of it.
    bool readIntoBuffer(TObserverPtr& observer, TErrorList& errors) override;

    // The line as it is kept, in `output`; false when the line is dropped.
    static bool filterMountLine(const std::string& line, std::string& output);

    bool getNs() const { return ns; }

private:
    bool ns;
};

}  // namespace qel

#endif  // QEL_OBJECT_TOBJECTMOUNTS_H_
