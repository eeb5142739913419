// The listing bound's checkpoint: going back to it restores the bytes, the
// reached flag and the records together, whatever happened since.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ErrorRecords.h"
#include "observer/TListingBound.h"

namespace {

using qel::TListingBound;
using Texts = std::vector<std::string>;

const int32_t kTaskId = 4;

TEST(ListingBound, ACheckpointRestoresBytesReachedFlagAndRecordsTogether) {
    struct Case {
        const char* what;
        size_t take;        // bytes taken after the checkpoint
        size_t records;     // records added after it
        bool cut;           // the cut's record added after it
    };
    const Case cases[] = {
        {"bytes only", 40, 0, false},
        {"bytes and records", 40, 3, false},
        {"reached, with the cut's record", 200, 2, true},
        {"records past their bound", 0, TListingBound::kMaxRecords + 5, false},
    };
    for (const Case& c : cases) {
        TListingBound bound(100);
        qel::TErrorList errors;
        ASSERT_TRUE(bound.take(30));
        bound.addRecord("Cannot read /kept", kTaskId, errors);
        const TListingBound::Checkpoint point = bound.checkpoint();

        bound.take(c.take);
        for (size_t i = 0; i < c.records; ++i) {
            bound.addRecord("Cannot read /dropped/" + std::to_string(i), kTaskId, errors);
        }
        if (c.cut) {
            EXPECT_TRUE(bound.reached()) << c.what;
            bound.addCut("Listing cut at /dropped", kTaskId, errors);
        }
        bound.restore(point, errors);

        EXPECT_EQ(30u, bound.used()) << c.what;
        EXPECT_FALSE(bound.reached()) << c.what;
        EXPECT_EQ(70u, bound.room()) << c.what;
        EXPECT_EQ(Texts{"console: Cannot read /kept"}, qeltest::recordTexts(errors, kTaskId))
            << c.what;
        // The counts went back too: as many records as before fit, and
        // none is counted as left out.
        for (size_t i = 1; i < TListingBound::kMaxRecords; ++i) {
            bound.addRecord("Cannot read /again", kTaskId, errors);
        }
        bound.finish(kTaskId, errors);
        EXPECT_EQ(TListingBound::kMaxRecords, errors.size()) << c.what;
        bound.addRecord("Cannot read /one-more", kTaskId, errors);
        bound.finish(kTaskId, errors);
        EXPECT_EQ("console: Records left out: 1", qeltest::recordTexts(errors, kTaskId).back())
            << c.what;
    }
}

}  // namespace
