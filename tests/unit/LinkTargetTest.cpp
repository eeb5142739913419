// Link targets read whole whatever room the first read offers, and a file
// system that never stops filling the room costs a bounded number of reads.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "FakeFileSystem.h"
#include "fs/LinkTarget.h"
#include "fs/TFileSystem.h"

namespace {

using qeltest::FakeFileSystem;
using qeltest::FsCall;

TEST(LinkTarget, TargetsLongerThanTheFirstReadComeWhole) {
    qeltest::TempDir dir;
    const struct {
        size_t targetSize;
        size_t firstSize;
        int reads;
    } cases[] = {
        {1, 2, 1},       // the link's size plus one: one read
        {10, 0, 5},      // no size known: 1, 2, 4, 8, 16
        {256, 256, 2},   // fills the first room exactly: read again
        {3000, 256, 5},  // 256, 512, 1024, 2048, 4096
    };
    for (const auto& c : cases) {
        const std::string target(c.targetSize, 't');
        const std::string link = dir.path("link" + std::to_string(c.targetSize));
        ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
        FakeFileSystem fs;
        std::string read = "old";
        EXPECT_TRUE(qel::readLinkTarget(fs, AT_FDCWD, link.c_str(), c.firstSize, read));
        EXPECT_EQ(target, read) << c.targetSize;
        EXPECT_EQ(c.reads, fs.count(FsCall::kReadLink, link)) << c.targetSize;
    }
}

// Says every target fills the room it is given.
class EndlessLinks : public qel::TFileSystem {
public:
    ssize_t readLink(int, const char*, char* buffer, size_t size) override {
        ++reads;
        memset(buffer, 'x', size);
        return static_cast<ssize_t>(size);
    }
    int reads = 0;
};

TEST(LinkTarget, EndlessOrFailingReadsGiveNothing) {
    EndlessLinks endless;
    std::string read = "old";
    errno = 0;
    EXPECT_FALSE(qel::readLinkTarget(endless, AT_FDCWD, "link", 100, read));
    EXPECT_EQ(ENAMETOOLONG, errno);
    EXPECT_EQ("", read);
    // 100, 200, ... 819200 bytes, then kMaxLinkTarget.
    EXPECT_EQ(15, endless.reads);

    FakeFileSystem failing;
    failing.failWhen(FsCall::kReadLink, "/gone", EACCES);
    read = "old";
    EXPECT_FALSE(qel::readLinkTarget(failing, AT_FDCWD, "/gone", 100, read));
    EXPECT_EQ(EACCES, errno);
    EXPECT_EQ("", read);
}

}  // namespace
