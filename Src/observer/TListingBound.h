#ifndef QEL_OBSERVER_TLISTINGBOUND_H_
#define QEL_OBSERVER_TLISTINGBOUND_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "observer/TError.h"

namespace qel {

// What one task's listing may still take: bytes of text counted as the text
// goes on the wire to the service (after the client's JSON escaping), and
// the records of paths that could not be read.  The listing of all the
// task's paths shares one bound, so the text always fits in one frame of the
// client, whatever the device holds.  Not shared between threads.
class TListingBound {
public:
    // Wire bytes of one task's listing: half the development client's frame
    // (32 MiB), which leaves room for the request's other members and keeps
    // the text's copies in the client within the memory ceiling.
    static const size_t kDefaultWireBytes = 16u << 20;
    // Records of one listing naming a path (unreadable folders, entries and
    // link targets), and the bytes of their messages; past either, the
    // paths are only counted (see finish()).
    static const size_t kMaxRecords = 1000;
    static const size_t kMaxRecordBytes = 1u << 20;

    explicit TListingBound(size_t wireBytes = kDefaultWireBytes);

    // Whether `wireBytes` more fit; they are counted when they do.  Once
    // something did not fit the bound stays reached.
    bool take(size_t wireBytes);
    bool reached() const { return isReached; }
    // Wire bytes counted so far.
    size_t used() const { return wireUsed; }
    // Wire bytes that may still be taken.
    size_t room() const { return isReached ? 0 : wireLimit - wireUsed; }

    // Appends a console record `message` for `taskId`, or only counts it
    // past the records' bound.
    void addRecord(const std::string& message, int32_t taskId, TErrorList& errors);
    // Appends the console record `message` of the cut (where the listing
    // ended), which no bound leaves out.
    void addCut(const std::string& message, int32_t taskId, TErrorList& errors);
    // Appends one record saying how many records were left out, if any.
    void finish(int32_t taskId, TErrorList& errors);

    // The state of the bound at one point of the listing: the bytes
    // counted, whether it was reached, and the records it gave.
    struct Checkpoint {
        size_t wireUsed;
        bool reached;
        size_t records;
        size_t recordBytes;
        uint64_t recordsLeftOut;
        size_t given;
    };
    Checkpoint checkpoint() const;
    // Goes back to `point` when the text written since is dropped: the
    // bytes, the reached flag and the record counts are as they were then,
    // and the records given since (which name what was dropped) are taken
    // out of `errors` again, which must be the list they went to.
    void restore(const Checkpoint& point, TErrorList& errors);

private:
    void give(const std::string& message, int32_t taskId, TErrorList& errors);

    size_t wireLimit;
    size_t wireUsed = 0;
    bool isReached = false;
    size_t records = 0;
    size_t recordBytes = 0;
    uint64_t recordsLeftOut = 0;
    // The records given, in order; nobody else takes records out of a
    // task's list while its listing runs, so they stay valid.
    std::vector<TErrorList::iterator> given;
};

}  // namespace qel

#endif  // QEL_OBSERVER_TLISTINGBOUND_H_
