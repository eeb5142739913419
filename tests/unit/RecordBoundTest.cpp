// The bound on the console records of one file task's run.
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ErrorRecords.h"
#include "observer/TErrorKovLogMsg.h"
#include "observer/TErrorSimpleConsoleMsg.h"
#include "observer/TRecordBound.h"

namespace {

using qel::TRecordBound;

const int32_t kTaskId = 7;

void console(qel::TErrorList& errors, const std::string& message) {
    errors.push_back(boost::make_shared<qel::TErrorSimpleConsoleMsg>(kTaskId, message));
}

std::vector<std::string> consoleTexts(size_t from, size_t count) {
    std::vector<std::string> texts;
    for (size_t i = from; i < from + count; ++i) {
        texts.push_back("console: Scan error for /f" + std::to_string(i));
    }
    return texts;
}

TEST(RecordBoundTest, KeepsTheFirstRecordsAndCountsTheRest) {
    struct Case {
        const char* name;
        size_t records;   // console records "Scan error for /fN" appended
        size_t perLook;   // appended between two looks of the bound
        std::vector<std::string> kept;
        const char* leftOut;  // the last record, or "" for none
    };
    const Case cases[] = {
        {"at the bound", 1000, 1, consoleTexts(0, 1000), ""},
        {"one past it", 1001, 1, consoleTexts(0, 1000), "console: Records left out: 1"},
        {"many past it, all at one look", 10000, 10000, consoleTexts(0, 1000),
         "console: Records left out: 9000"},
        {"looks of 7 records", 1500, 7, consoleTexts(0, 1000), "console: Records left out: 500"},
    };
    for (const Case& c : cases) {
        qel::TErrorList errors;
        TRecordBound bound(errors);
        for (size_t i = 0; i < c.records; ++i) {
            console(errors, "Scan error for /f" + std::to_string(i));
            if ((i + 1) % c.perLook == 0) {
                bound.admit();
                EXPECT_LE(errors.size(), TRecordBound::kMaxRecords) << c.name;
            }
        }
        bound.finish(kTaskId);
        std::vector<std::string> expected = c.kept;
        if (*c.leftOut != '\0') {
            expected.push_back(c.leftOut);
        }
        EXPECT_EQ(expected, qeltest::recordTexts(errors, kTaskId)) << c.name;
    }
}

// Records of 1 MiB in all: one that does not fit is left out, a shorter
// one after it still fits.  Service-log records and the records made
// before the bound are never touched.
TEST(RecordBoundTest, BytesOfTheMessagesAndWhatIsNeverCounted) {
    qel::TErrorList errors;
    for (int i = 0; i < 1500; ++i) {
        console(errors, "earlier");
    }
    TRecordBound bound(errors);
    const std::string big(600 * 1024, 'b');
    const std::string large(500 * 1024, 'l');
    console(errors, big);
    errors.push_back(boost::make_shared<qel::TErrorKovLogMsg>(kTaskId, 4, "No files found"));
    console(errors, large);
    bound.admit();
    console(errors, "short");
    bound.finish(kTaskId);
    std::vector<std::string> expected(1500, "console: earlier");
    expected.insert(expected.end(), {"console: " + big, "log 4: No files found",
                                     "console: short", "console: Records left out: 1"});
    EXPECT_EQ(expected, qeltest::recordTexts(errors, kTaskId));
}

}  // namespace
