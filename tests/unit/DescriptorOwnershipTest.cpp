// Descriptors of the tree walk and the pattern expansion are owned: an
// allocation that fails at any point of either (thrown here from the
// file-system double, between an open and the matching close) leaves no
// descriptor open.
#include <fcntl.h>
#include <sys/stat.h>

#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "FakeFileSystem.h"
#include "observer/TListingBound.h"
#include "observer/TPatternExpander.h"
#include "observer/TTreeWalker.h"
#include "fs/UniqueFd.h"

namespace {

using qeltest::FakeFileSystem;
using qeltest::FsCall;

// Throws std::bad_alloc at the `nth` status of an open descriptor, or the
// `nth` read of a folder's entries.
class FailingAllocationFs : public FakeFileSystem {
public:
    FailingAllocationFs(FsCall call, int nth) : call(call), left(nth) {}
    int status(int dirFd, const char* name, int flags, qel::TFileStatus& result) override {
        if (call == FsCall::kStatus && *name == '\0' && --left == 0) {
            throw std::bad_alloc();
        }
        return FakeFileSystem::status(dirFd, name, flags, result);
    }
    ssize_t readEntries(int fd, void* buffer, size_t size) override {
        if (call == FsCall::kReadEntries && --left == 0) {
            throw std::bad_alloc();
        }
        return FakeFileSystem::readEntries(fd, buffer, size);
    }
    bool thrown() const { return left <= 0; }

private:
    FsCall call;
    int left;
};

class DescriptorOwnershipTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A chain deeper than the walk holds, with two sides at its end, so
        // the second side is entered from the chain opened again.
        top = dir.path("top");
        std::string path = top;
        ASSERT_EQ(0, mkdir(path.c_str(), 0755));
        for (size_t i = 0; i < qel::TTreeWalker::kMaxHeldFolders + 8; ++i) {
            path += "/d";
            ASSERT_EQ(0, mkdir(path.c_str(), 0755));
        }
        for (const char* side : {"/x", "/x/in", "/y", "/y/in"}) {
            ASSERT_EQ(0, mkdir((path + side).c_str(), 0755));
        }
        qeltest::writeFile(path + "/y/in/f", "f");
    }

    // Runs `work` on a double that fails at the 1st, 2nd, ... call of
    // `call` until one run goes through; after each, every descriptor
    // opened was closed.
    template <class Work>
    void failEverywhere(FsCall call, Work work) {
        for (int nth = 1;; ++nth) {
            FailingAllocationFs fs(call, nth);
            bool threw = false;
            try {
                work(fs);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            EXPECT_EQ(fs.count(FsCall::kOpen, ""), fs.count(FsCall::kClose, ""))
                << "failed at call " << nth;
            if (!threw) {
                EXPECT_GT(nth, 2);
                break;
            }
        }
    }

    qeltest::TempDir dir;
    std::string top;
    qel::TErrorList errors;
};

TEST_F(DescriptorOwnershipTest, AFailedAllocationLeavesNoDescriptorOpen) {
    const auto walk = [this](qel::TFileSystem& fs) {
        qel::TListingBound bound;
        std::string text;
        qel::TTreeWalker(fs, qel::TListingOptions(), bound).walk(top, 100, text, 1, errors);
        ASSERT_NE(std::string::npos, text.find("\nf 1 "));
    };
    failEverywhere(FsCall::kStatus, walk);
    failEverywhere(FsCall::kReadEntries, walk);
    failEverywhere(FsCall::kReadEntries, [this](qel::TFileSystem& fs) {
        std::vector<std::string> matches;
        qel::TPatternExpander(fs, 1, errors)
            .expand(top + "/*/*/*/*/*", qel::TPatternExpander::Want::kDirectory, matches);
        ASSERT_FALSE(matches.empty());
    });
}

// The owner closes through the file system it was given, once, and a move
// hands the duty on.
TEST_F(DescriptorOwnershipTest, TheOwnerClosesOnceThroughItsFileSystem) {
    FakeFileSystem fs;
    {
        qel::UniqueFd first(fs, fs.openAt(AT_FDCWD, top.c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_TRUE(first.valid());
        qel::UniqueFd second(std::move(first));
        EXPECT_FALSE(first.valid());
        qel::UniqueFd third;
        third = std::move(second);
        EXPECT_EQ(0, fs.count(FsCall::kClose, ""));
    }
    EXPECT_EQ(1, fs.count(FsCall::kClose, ""));
}

}  // namespace
