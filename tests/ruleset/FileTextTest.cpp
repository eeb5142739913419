// Writing qel-ruleset's output files: regular files are replaced whole,
// anything else that exists (a FIFO, a device) is written to and stays what
// it is.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "FileText.h"

namespace {

// Each test gets a new folder of its own under /tmp, which is removed with all its content
// afterwards. Tests build their paths from dir, so they neither meet each other's files nor depend
// on what an earlier run left behind.
class FileTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This has to be a writable array, because mkdtemp replaces the six X characters in place.
        char name[] = "/tmp/qel-filetext-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(name));
        dir = name;
    }
    void TearDown() override {
        EXPECT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
    }

    std::string dir;
};

TEST_F(FileTextTest, RegularFileIsReplacedWhole) {
    const std::string path = dir + "/out";
    std::string error;
    ASSERT_TRUE(qelruleset::writeFileText(path, "a longer first text", error)) << error;
    // The second text is shorter on purpose: if the file were overwritten without being cut, the
    // end of the first text would remain.
    ASSERT_TRUE(qelruleset::writeFileText(path, "second", error)) << error;
    std::string text;
    ASSERT_TRUE(qelruleset::readFileText(path, text, error)) << error;
    EXPECT_EQ("second", text);
}

TEST_F(FileTextTest, FifoIsWrittenToAndStaysAFifo) {
    const std::string path = dir + "/fifo";
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    std::string received;
    // Opening a FIFO to write normally blocks until someone opens it to read, so the reader needs
    // a thread of its own.
    std::thread reader([&] {
        const int fd = open(path.c_str(), O_RDONLY);
        char block[256];
        ssize_t n;
        // The loop ends when read returns 0, once the writer has closed its end.
        while (fd >= 0 && (n = read(fd, block, sizeof(block))) > 0) {
            received.append(block, static_cast<size_t>(n));
        }
        if (fd >= 0) {
            close(fd);
        }
    });
    std::string error;
    const bool written = qelruleset::writeFileText(path, "signed text\n", error);
    // The join comes before the checks: received is complete only then, and a failed ASSERT that
    // returned earlier would destroy a thread still joinable, which ends the program.
    reader.join();
    EXPECT_TRUE(written) << error;
    EXPECT_EQ("signed text\n", received);
    struct stat st;
    // If the output had been put in place by a rename, the path would now be a regular file.
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(FileTextTest, FolderIsRefused) {
    std::string error;
    EXPECT_FALSE(qelruleset::writeFileText(dir, "text", error));
    EXPECT_EQ("is a folder", error);
    struct stat st;
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
