// The one table that tells a path that is gone (passed over in silence)
// from one that could not be read (recorded).
#include <errno.h>

#include <gtest/gtest.h>

#include "utils/ReadOutcome.h"

namespace {

using qel::ReadOutcome;

TEST(ReadOutcome, OnlyAPathThatIsGoneIsSilent) {
    struct Case {
        int error;
        ReadOutcome plain;     // outcomeOfError
        ReadOutcome noFollow;  // outcomeOfNoFollowOpen
    };
    const ReadOutcome gone = ReadOutcome::kGone;
    const ReadOutcome unreadable = ReadOutcome::kUnreadable;
    const Case cases[] = {
        {ENOENT, gone, gone},
        {ENOTDIR, gone, gone},
        // A FUSE mount without allow_other, to anyone but its owner.
        {EACCES, unreadable, unreadable},
        {EPERM, unreadable, unreadable},
        // A hung network or FUSE mount, cut by the guard's deadline.
        {ETIMEDOUT, unreadable, unreadable},
        // A link loop; only an entry opened without following links that
        // a link replaced is gone.
        {ELOOP, unreadable, gone},
        {EIO, unreadable, unreadable},
        {ENOMEM, unreadable, unreadable},
        {EMFILE, unreadable, unreadable},
        {ENAMETOOLONG, unreadable, unreadable},
        {ESRCH, unreadable, unreadable},
        {EINTR, unreadable, unreadable},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.plain, qel::outcomeOfError(c.error)) << c.error;
        EXPECT_EQ(c.noFollow, qel::outcomeOfNoFollowOpen(c.error)) << c.error;
    }
}

}  // namespace
