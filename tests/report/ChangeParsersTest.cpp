// The readers of each text kind that "qel-report changes" compares, on
// literal texts as the library writes them, and on texts of another kind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DirListingChanges.h"
#include "MountLinesChanges.h"
#include "OctalEscapes.h"
#include "ProcessListChanges.h"
#include "ScanTextChanges.h"
#include "StatTextChanges.h"

namespace {

using namespace qelreport;

TEST(OctalEscapesTest, UndoesThreeDigitEscapesOnly) {
    const struct {
        const char* text;
        std::string decoded;
    } cases[] = {
        {"a\\012b", "a\nb"},
        {"\\015\\134\\040", "\r\\ "},
        {"a\\134012", "a\\012"},  // an escaped backslash before digits
        {"\\12x", "\\12x"},       // two digits: kept
        {"\\400", "\\400"},       // no byte
        {"end\\01", "end\\01"},
        {"\\", "\\"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.decoded, decodeOctalEscapes(c.text)) << c.text;
    }
}

TEST(DirListingParseTest, ReadsEveryLayoutAndName) {
    const struct {
        const char* what;
        std::string text;
        bool inodes, times;
        std::string name;
        uint64_t size;
        uint32_t mode;
        std::string target;
        bool hasTarget;
    } cases[] = {
        {"plain", "[/d]\nhosts 20 000081A4 0 0 1\n", false, false, "hosts", 20, 0x000081A4, "",
         false},
        {"times before 1970", "[/d]\nold 1 000081A4 0 0 1 -86400 -1 0\n", false, true, "old", 1,
         0x000081A4, "", false},
        {"times and link",
         "[/d]\ncur 8 0000A1FF 0 0 1 1798937714 1798937715 1798937716 -> app.conf\n", false, true,
         "cur", 8, 0x0000A1FF, "app.conf", true},
        {"inode", "[/d]\n123 a 9 000081A4 1 2 1\n77 b c 9 000081A4 1 2 1\n", true, false, "a",
         9, 0x000081A4, "", false},
        {"blanks and escapes",
         "[/d]\n  two  words\\012line\\134 5 000081A4 0 0 1 1 2 3\n", false, true,
         "  two  words\nline\\", 5, 0x000081A4, "", false},
        {"a name like fields", "[/d]\nx 1 000081A4 0 0 1 7 000081A4 0 0 1\n", false, false,
         "x 1 000081A4 0 0 1", 7, 0x000081A4, "", false},
        {"target with blanks and arrow", "[/d]\nl 3 0000A1FF 0 0 1 -> a -> b \\012\n", false,
         false, "l", 3, 0x0000A1FF, "a -> b \n", true},
        {"numeric names, no inode", "[/d]\n42 5 000081A4 0 0 1\nfile 5 000081A4 0 0 1\n", false,
         false, "42", 5, 0x000081A4, "", false},
    };
    for (const auto& c : cases) {
        DirListing listing;
        std::string error;
        ASSERT_TRUE(DirListingChanges::parse(c.text, listing, error)) << c.what << ": " << error;
        ASSERT_FALSE(listing.entries.empty()) << c.what;
        const DirListing::Entry& entry = listing.entries[0];
        EXPECT_EQ(c.inodes, listing.inodes) << c.what;
        EXPECT_EQ(c.times, listing.times) << c.what;
        EXPECT_EQ(c.name, entry.name) << c.what;
        EXPECT_EQ(c.size, entry.size) << c.what;
        EXPECT_EQ(c.mode, entry.mode) << c.what;
        EXPECT_EQ(c.hasTarget, entry.hasTarget) << c.what;
        EXPECT_EQ(c.target, entry.target) << c.what;
    }
}

TEST(DirListingParseTest, FoldersAreDecodedAndKeepTheirEntries) {
    DirListing listing;
    std::string error;
    ASSERT_TRUE(DirListingChanges::parse(
        "[/a\\012b]\nx 1 000081A4 0 0 1\n[/a\\012b/sub]\n[/c]\ny 2 000041ED 0 0 2\n", listing,
        error))
        << error;
    EXPECT_EQ((std::vector<std::string>{"/a\nb", "/a\nb/sub", "/c"}), listing.folders);
    ASSERT_EQ(2u, listing.entries.size());
    EXPECT_EQ("/a\nb/x", DirListingChanges::path(listing, listing.entries[0]));
    EXPECT_EQ("/c/y", DirListingChanges::path(listing, listing.entries[1]));
}

TEST(DirListingParseTest, RefusesWhatIsNoListing) {
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"x 1 000081A4 0 0 1\n", "line 1: an entry before the first folder"},
        {"[/d]\nx 1 81A4 0 0 1\n", "line 2: not an entry line"},
        {"[/d]\nx 1 000081A4 0 0\n", "line 2: not an entry line"},
        {"[/d]\nx 1 000081A4 99999999999 0 1\n", "line 2: a number too large"},
        {"[/d]\n\nx 1 000081A4 0 0 1\n", "line 2: an empty line"},
        // A plain file's line cannot carry a target.
        {"[/d]\nx 1 000081A4 0 0 1 -> y\n", "line 2: not an entry line"},
        {"{\"processes\":[]}", "line 1: an entry before the first folder"},
    };
    for (const auto& c : cases) {
        DirListing listing;
        std::string error;
        EXPECT_FALSE(DirListingChanges::parse(c.text, listing, error)) << c.text;
        EXPECT_EQ(c.error, error) << c.text;
    }
}

TEST(ProcessListParseTest, ReadsRecordsAndEnvironments) {
    ProcessList list;
    std::string error;
    ASSERT_TRUE(ProcessListChanges::parse(
        "{\"processes\":[{\"cmd\":\"a\\nb \\\\x\",\"name\":\"sh\",\"parent\":\"init\",\"pid\":7,"
        "\"xenv\":\"0\"},{\"name\":\"k\"}],\"xenv\":[{\"0\":\"PATH=/bin\"}]}",
        list, error))
        << error;
    ASSERT_EQ(2u, list.processes.size());
    EXPECT_EQ(7, *list.processes[0].pid);
    EXPECT_EQ("a\nb \\x", list.processes[0].cmd);
    EXPECT_EQ("init", list.processes[0].parent);
    EXPECT_FALSE(list.processes[1].pid.has_value());
    EXPECT_EQ((std::vector<std::string>{"PATH=/bin"}), list.environments);
}

TEST(ProcessListParseTest, RefusesWhatIsNoProcessList) {
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"[/d]\n", "no JSON: * Line 1, Column 2"},
        {"{\"processes\":{}}", "no \"processes\" array"},
        {"{\"processes\":[1]}", "process 0: not an object"},
        {"{\"processes\":[{\"pid\":\"7\"}]}", "process 0: a pid that is no integer"},
        {"{\"processes\":[{\"pid\":18446744073709551615}]}", "process 0: a pid that is no integer"},
        {"{\"processes\":[{\"pid\":1e30}]}", "process 0: a pid that is no integer"},
        {"{\"processes\":[{\"name\":3}]}",
         "process 0: a name, command line or parent that is no string"},
        {"{\"processes\":[],\"xenv\":[{\"1\":\"A=1\"}]}", "environment 0: not {\"0\": TEXT}"},
    };
    for (const auto& c : cases) {
        ProcessList list;
        std::string error;
        EXPECT_FALSE(ProcessListChanges::parse(c.text, list, error)) << c.text;
        EXPECT_EQ(c.error, error.substr(0, std::string(c.error).size())) << c.text;
    }
}

TEST(LineTextsParseTest, MountScanAndStatTexts) {
    std::vector<std::string> mounts;
    std::string error;
    EXPECT_TRUE(MountLinesChanges::parse("/dev/vda / ext4 rw 0 0\nproc /proc proc rw 0 0\n",
                                         mounts, error));
    EXPECT_EQ(2u, mounts.size());
    EXPECT_FALSE(MountLinesChanges::parse("/dev/vda /\n", mounts, error));
    EXPECT_EQ("line 1: not a mount line", error);

    ScanFindings findings;
    ASSERT_TRUE(ScanTextChanges::parse("/d/a b\\012c 7\n/d/x 2\n", findings, error)) << error;
    EXPECT_EQ((ScanFindings{{"/d/a b\nc", "7"}, {"/d/x", "2"}}), findings);
    EXPECT_FALSE(ScanTextChanges::parse("/d/x seven\n", findings, error));
    EXPECT_EQ("line 1: not a path and a code", error);

    StatText stat;
    ASSERT_TRUE(StatTextChanges::parse(
        "disk usage:\n/mnt/a\\040b ext4 sid:1 bs:4096 fbs:4096 b:100 bf:40 ba:30 fn:9 ff:8 fa:8 "
        "ro\n/net nfs error:110\n\nmemory usage:\n1 qel host\\012 900 120 50 3 0 80 0\n",
        stat, error))
        << error;
    ASSERT_EQ(2u, stat.fileSystems.size());
    EXPECT_EQ("/mnt/a b", stat.fileSystems[0].mountPoint);
    EXPECT_EQ(100u, stat.fileSystems[0].blocks);
    EXPECT_EQ(40u, stat.fileSystems[0].freeBlocks);
    EXPECT_TRUE(stat.fileSystems[0].readOnly);
    EXPECT_TRUE(stat.fileSystems[1].failed);
    EXPECT_EQ("110", stat.fileSystems[1].error);
    ASSERT_TRUE(stat.hasMemory);
    ASSERT_EQ(1u, stat.memory.size());
    EXPECT_EQ("qel host\n", stat.memory[0].name);
    EXPECT_EQ(120u, stat.memory[0].resident);

    ASSERT_TRUE(StatTextChanges::parse("disk usage:\n/ ext4 error:5\n", stat, error)) << error;
    EXPECT_FALSE(stat.hasMemory);
    const struct {
        std::string text;
        const char* error;
    } refused[] = {
        {"/ ext4 sid:1\n", "line 1: not \"disk usage:\""},
        {"disk usage:\n/ ext4 sid:1 bs:1\n", "line 2: not a file system's figures"},
        {"disk usage:\n/ ext4 error:5\n\nmemory:\n", "line 4: not \"memory usage:\""},
        {"disk usage:\n/ ext4 error:5\n\nmemory usage:\n1 sh 1 2 3\n",
         "line 5: not a process's memory line"},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(StatTextChanges::parse(c.text, stat, error)) << c.text;
        EXPECT_EQ(c.error, error) << c.text;
    }
}

}  // namespace
