#ifndef QEL_OBSERVER_TRECORDBOUND_H_
#define QEL_OBSERVER_TRECORDBOUND_H_

#include <stddef.h>
#include <stdint.h>

#include "observer/TError.h"

namespace qel {

// The bound on the console records one run of a file task ("scan",
// "check_file") adds, which a device could otherwise multiply without end
// (a folder of files that all fail): the first kMaxRecords of them, within
// kMaxRecordBytes of their messages, are kept; the rest are dropped and
// counted, and one record says how many.  The bound watches what is
// appended to an error list after it was made; the records are appended as
// ever, and the caller lets the bound look at them after each step (a
// file, a pattern), so that no more than one step's records are held past
// it.  Other records (service-log ones) are always kept.  Not shared
// between threads.
class TRecordBound {
public:
    static const size_t kMaxRecords = 1000;
    static const size_t kMaxRecordBytes = 1u << 20;

    // Watches `errors` from its current end on; `errors` must outlive the
    // bound.
    explicit TRecordBound(TErrorList& errors);

    // Keeps the console records appended since the last look while within
    // the bound, and drops and counts the others.
    void admit();
    // admit(), then appends one console record "Records left out: " + the
    // count, for `taskId`, if any was dropped.
    void finish(int32_t taskId);

    size_t leftOut() const { return recordsLeftOut; }

private:
    TErrorList& errors;
    // The last element looked at; meaningless while `seenAny` is false.
    TErrorList::iterator last;
    bool seenAny;
    size_t records = 0;
    size_t recordBytes = 0;
    size_t recordsLeftOut = 0;
};

}  // namespace qel

#endif  // QEL_OBSERVER_TRECORDBOUND_H_
