#include "observer/TListingBound.h"

#include <iterator>

#include "observer/TErrorSimpleConsoleMsg.h"

namespace qel {

const size_t TListingBound::kDefaultWireBytes;
const size_t TListingBound::kMaxRecords;
const size_t TListingBound::kMaxRecordBytes;

TListingBound::TListingBound(size_t wireBytes) : wireLimit(wireBytes) {}

bool TListingBound::take(size_t wireBytes) {
    // Subtracting avoids a sum that could wrap. With a limit of 100 and 90 used, 10 fits and 11
    // does not.
    if (isReached || wireBytes > wireLimit - wireUsed) {
        isReached = true;
        return false;
    }
    wireUsed += wireBytes;
    return true;
}

void TListingBound::addRecord(const std::string& message, int32_t taskId, TErrorList& errors) {
    if (records >= kMaxRecords || message.size() > kMaxRecordBytes - recordBytes) {
        ++recordsLeftOut;
        return;
    }
    ++records;
    recordBytes += message.size();
    give(message, taskId, errors);
}

void TListingBound::addCut(const std::string& message, int32_t taskId, TErrorList& errors) {
    give(message, taskId, errors);
}

void TListingBound::give(const std::string& message, int32_t taskId, TErrorList& errors) {
    given.reserve(given.size() + 1);
    TErrorSimpleConsoleMsg::add(errors, taskId, message);
    given.push_back(std::prev(errors.end()));
}

TListingBound::Checkpoint TListingBound::checkpoint() const {
    return Checkpoint{wireUsed, isReached, records, recordBytes, recordsLeftOut, given.size()};
}

void TListingBound::restore(const Checkpoint& point, TErrorList& errors) {
    wireUsed = point.wireUsed;
    isReached = point.reached;
    records = point.records;
    recordBytes = point.recordBytes;
    recordsLeftOut = point.recordsLeftOut;
    while (given.size() > point.given) {
        errors.erase(given.back());
        given.pop_back();
    }
}

void TListingBound::finish(int32_t taskId, TErrorList& errors) {
    if (recordsLeftOut > 0) {
        TErrorSimpleConsoleMsg::add(errors, taskId, "Records left out: ",
                                    std::to_string(recordsLeftOut));
        recordsLeftOut = 0;
    }
}

}  // namespace qel
