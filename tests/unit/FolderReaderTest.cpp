// The entries of a folder come once each, over as many blocks as the folder
// needs, and a read that fails or a block that lies ends the folder as a
// failure instead of a short list, a loop or a read past the block.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "FakeFileSystem.h"
#include "fs/TFileSystem.h"
#include "fs/TFolderReader.h"

namespace {

using qel::TFolderReader;
using qeltest::FakeFileSystem;
using qeltest::FsCall;

// A folder of `count` files with names of 60 bytes: about 80 bytes of
// record each, so a few hundred fill one block.
std::set<std::string> makeFolder(qeltest::TempDir& dir, int count) {
    std::set<std::string> names;
    for (int i = 0; i < count; ++i) {
        std::string name = "file" + std::to_string(i);
        name.resize(60, 'n');
        qeltest::writeFile(dir.path(name), "");
        names.insert(name);
    }
    return names;
}

TEST(FolderReader, FolderOfManyBlocksComesWhole) {
    qeltest::TempDir dir;
    const std::set<std::string> expected = makeFolder(dir, 2000);
    FakeFileSystem fs;
    const int fd = fs.openAt(AT_FDCWD, dir.path("").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    TFolderReader folder(fs);
    std::set<std::string> seen;
    for (int pass = 0; pass < 2; ++pass) {
        folder.start(fd);
        seen.clear();
        size_t entries = 0;
        while (folder.next() == TFolderReader::kEntry) {
            ++entries;
            EXPECT_EQ(strlen(folder.name()), folder.nameSize());
            EXPECT_TRUE(folder.type() == DT_REG || folder.type() == DT_UNKNOWN);
            seen.insert(std::string(folder.name(), folder.nameSize()));
        }
        EXPECT_EQ(TFolderReader::kEnd, folder.next());
        EXPECT_EQ(expected.size(), entries);
        EXPECT_EQ(expected, seen);
        // The second pass reads the folder again from its start.
        ASSERT_EQ(0, lseek(fd, 0, SEEK_SET));
    }
    EXPECT_GE(fs.count(FsCall::kReadEntries, "/"), 2 * 4);
    fs.close(fd);
}

TEST(FolderReader, ReadFailingAfterTheFirstBlockFailsTheFolder) {
    qeltest::TempDir dir;
    makeFolder(dir, 2000);
    FakeFileSystem fs;
    fs.failWhen(FsCall::kReadEntries, "/", EIO, 1);
    const int fd = fs.openAt(AT_FDCWD, dir.path("").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    TFolderReader folder(fs);
    folder.start(fd);
    size_t entries = 0;
    TFolderReader::Result result;
    while ((result = folder.next()) == TFolderReader::kEntry) {
        ++entries;
    }
    EXPECT_EQ(TFolderReader::kFailed, result);
    EXPECT_EQ(EIO, errno);
    EXPECT_GT(entries, 0u);
    EXPECT_LT(entries, 2000u);
    EXPECT_EQ(TFolderReader::kFailed, folder.next());
    EXPECT_STREQ("", folder.name());
    fs.close(fd);
}

// Gives one block of records written by the test, then the end.
class LiteralBlock : public qel::TFileSystem {
public:
    explicit LiteralBlock(std::vector<char> block) : block(std::move(block)) {}
    ssize_t readEntries(int, void* buffer, size_t size) override {
        const size_t n = given || block.size() > size ? 0 : block.size();
        memcpy(buffer, block.data(), n);
        given = true;
        return static_cast<ssize_t>(n);
    }
    std::vector<char> block;
    bool given = false;
};

// A record that says it has `reclen` bytes, named `name` as far as they
// hold it (not NUL-ended when it fills them), at the end of `block`; it
// takes 24 bytes of the block at least.
void addRecord(std::vector<char>& block, const std::string& name, unsigned short reclen) {
    const size_t header = offsetof(struct dirent64, d_name);
    const size_t at = block.size();
    block.resize(at + std::max<size_t>(reclen, 24), '\0');
    auto* record = reinterpret_cast<struct dirent64*>(block.data() + at);
    record->d_reclen = reclen;
    record->d_type = DT_REG;
    const size_t room = reclen > header ? reclen - header : 0;
    memcpy(record->d_name, name.data(), std::min(room, name.size()));
}

TEST(FolderReader, RecordsThatDoNotFitFailTheFolder) {
    const size_t header = offsetof(struct dirent64, d_name);
    const struct {
        const char* what;
        unsigned short reclen;  // of the record after a good one
        size_t cut;             // bytes taken off the end of the block
    } cases[] = {
        {"zero length", 0, 0},                                     // looped for ever
        {"header only", static_cast<unsigned short>(header), 0},   // no name
        {"past the block", 64, 8},                                 // read past it
        {"name without its end", 24, 0},                           // "abcdefgh" fills it
        {"block ending inside a header", 24, 20},
    };
    for (const auto& c : cases) {
        std::vector<char> block;
        addRecord(block, "good", 24);
        addRecord(block, "abcdefgh", c.reclen);
        block.resize(block.size() - c.cut);
        LiteralBlock fs(block);
        TFolderReader folder(fs);
        folder.start(3);
        ASSERT_EQ(TFolderReader::kEntry, folder.next()) << c.what;
        EXPECT_STREQ("good", folder.name());
        EXPECT_EQ(DT_REG, folder.type());
        errno = 0;
        EXPECT_EQ(TFolderReader::kFailed, folder.next()) << c.what;
        EXPECT_EQ(EIO, errno) << c.what;
    }
}

}  // namespace
