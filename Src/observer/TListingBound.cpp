/*
 * Counts what a listing takes against fixed limits. Text and records have separate budgets: text
 * that does not fit closes its budget for good, while a record that does not fit is only counted.
 */
#include "observer/TListingBound.h"

#include <boost/make_shared.hpp>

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
    // A shorter message may still fit after a longer one was left out.
    if (records >= kMaxRecords || message.size() > kMaxRecordBytes - recordBytes) {
        ++recordsLeftOut;
        return;
    }
    ++records;
    recordBytes += message.size();
    errors.push_back(boost::make_shared<TErrorSimpleConsoleMsg>(taskId, message));
}

void TListingBound::finish(int32_t taskId, TErrorList& errors) {
    if (recordsLeftOut > 0) {
        errors.push_back(boost::make_shared<TErrorSimpleConsoleMsg>(
            taskId, "Records left out: " + std::to_string(recordsLeftOut)));
        // A second call then adds no duplicate.
        recordsLeftOut = 0;
    }
}

}  // namespace qel
