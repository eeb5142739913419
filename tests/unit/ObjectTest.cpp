/*
 * Checks the run cycle that objects inherit from TObject, using a test object whose data, read
 * result and send result are set by hand. A run reads the data, compares its hash with the stored
 * one and sends only on a change; it returns 0 whether or not anything was sent.
 */
#include <gtest/gtest.h>

#include "TestTasks.h"
#include "object/TObject.h"

namespace {

const char kEmptyHash[] = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";

TEST(ObjectBase, StartsWithTheHashOfNoData) {
    qeltest::TestObject object(4);
    EXPECT_EQ(kEmptyHash, object.getHash());
    EXPECT_EQ(kEmptyHash, object.hashRef());
    EXPECT_EQ(4, object.getTaskId());
    // setHash takes the data itself, not a finished hash: what is stored is the digest of "abc".
    object.setHash("abc");
    EXPECT_EQ("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", object.getHash());
}

// run: check, then send only what changed; a failed check or send is -1.
TEST(ObjectBase, RunSendsOnlyChangedData) {
    qel::TObserverPtr observer;
    qel::TErrorList errors;
    qeltest::TestObject object(1);

    object.data = "";  // empty data never counts as a change
    EXPECT_EQ(0, object.run(observer, errors));
    EXPECT_EQ(0, object.sends);

    object.data = "one";
    EXPECT_EQ(0, object.run(observer, errors));
    EXPECT_EQ(1, object.sends);
    EXPECT_EQ(0, object.run(observer, errors));  // unchanged
    EXPECT_EQ(1, object.sends);

    object.readSucceeds = false;
    EXPECT_EQ(-1, object.run(observer, errors));
    EXPECT_EQ(1, object.sends);

    object.readSucceeds = true;
    object.data = "two";
    object.sendSucceeds = false;
    EXPECT_EQ(-1, object.run(observer, errors));
    EXPECT_EQ(2, object.sends);
    EXPECT_TRUE(errors.empty());
}

// Each item is followed by a blank, the last one too, and an empty list gives a marker instead of
// an empty text.
TEST(ObjectBase, JoinList) {
    EXPECT_EQ("a b ", qel::TObject::joinList({"a", "b"}));
    EXPECT_EQ("/x ", qel::TObject::joinList({"/x"}));
    EXPECT_EQ("<empty list>", qel::TObject::joinList({}));
}

}  // namespace
