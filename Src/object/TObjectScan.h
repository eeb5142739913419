#ifndef QEL_OBJECT_TOBJECTSCAN_H_
#define QEL_OBJECT_TOBJECTSCAN_H_

#include <stdint.h>

#include <list>
#include <string>

#include <boost/shared_ptr.hpp>

#include "object/TObjectDataBuffer.h"

namespace qel {

// The findings of a scan task: one line per file the plug-in flagged, its
// name and the plug-in's result value, sent through the heuristic path.
// Used on the worker only.
class TObjectScan : public TObjectDataBuffer {
public:
    // Report kind of scan results.
    static constexpr uint32_t kCode = 5;

    // `files` is the owning task's list of paths, not owned; it is read at
    // every scan and must outlive the object.
    TObjectScan(int32_t taskId, const std::list<std::string>* files);
    ~TObjectScan() override;

    // Replaces the buffer with the findings of a scan of `files` through
    // the observer's scanFiles.  False, leaving the buffer, without an
    // observer or when nothing could be scanned (the observer appends the
    // records).
    bool readIntoBuffer(TObserverPtr& observer, TErrorList& errors) override;

private:
    const std::list<std::string>* files;
};

typedef boost::shared_ptr<TObjectScan> TObjectScanPtr;

}  // namespace qel

#endif  // QEL_OBJECT_TOBJECTSCAN_H_
