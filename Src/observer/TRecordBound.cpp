#include "observer/TRecordBound.h"

#include <iterator>

#include "observer/TErrorSimpleConsoleMsg.h"

namespace qel {

const size_t TRecordBound::kMaxRecords;
const size_t TRecordBound::kMaxRecordBytes;

TRecordBound::TRecordBound(TErrorList& errors)
    : errors(errors), last(errors.end()), seenAny(!errors.empty()) {
    if (seenAny) {
        last = std::prev(errors.end());
    }
}

void TRecordBound::admit() {
    TErrorList::iterator next = seenAny ? std::next(last) : errors.begin();
    while (next != errors.end()) {
        const TErrorSimpleConsoleMsg* console = (*next)->asConsoleMsg();
        if (console != nullptr) {
            const size_t size = console->getMessage().size();
            if (records >= kMaxRecords || size > kMaxRecordBytes - recordBytes) {
                ++recordsLeftOut;
                next = errors.erase(next);
                continue;
            }
            ++records;
            recordBytes += size;
        }
        last = next;
        seenAny = true;
        ++next;
    }
}

void TRecordBound::finish(int32_t taskId) {
    admit();
    if (recordsLeftOut > 0) {
        TErrorSimpleConsoleMsg::add(errors, taskId, "Records left out: ",
                                    std::to_string(recordsLeftOut));
        last = std::prev(errors.end());
        seenAny = true;
        recordsLeftOut = 0;
    }
}

}  // namespace qel
