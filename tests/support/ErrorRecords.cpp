/*
 * Turns each error record into a short text chosen by its dynamic type, with a fixed text for
 * types it does not know, so the result has one entry per record.
 */
#include "ErrorRecords.h"

#include <gtest/gtest.h>

#include "observer/TErrorKovLogMsg.h"
#include "observer/TErrorSimpleConsoleMsg.h"

namespace qeltest {

std::vector<std::string> recordTexts(const qel::TErrorList& errors, int64_t taskId) {
    std::vector<std::string> texts;
    for (const qel::TErrorPtr& error : errors) {
        if (auto* console = dynamic_cast<qel::TErrorSimpleConsoleMsg*>(error.get())) {
            texts.push_back("console: " + console->getMessage());
        } else if (auto* log = dynamic_cast<qel::TErrorKovLogMsg*>(error.get())) {
            texts.push_back("log " + std::to_string(log->getCode()) + ": " + log->getMessage());
        } else {
            texts.push_back("other record");
        }
        // The check follows the push so that texts.back() names the record at fault; a mismatch
        // does not stop the loop.
        if (taskId != kAnyTask) {
            EXPECT_EQ(taskId, error->getTaskId()) << texts.back();
        }
    }
    return texts;
}

}  // namespace qeltest
