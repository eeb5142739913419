// What each differ of "qel-report changes" finds between two literal texts
// of its kind, written as the change lines of ChangeWriter.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ChangeWriter.h"
#include "DirListingChanges.h"
#include "FileCheckChanges.h"
#include "MountLinesChanges.h"
#include "ProcessListChanges.h"
#include "ScanTextChanges.h"
#include "StatTextChanges.h"

namespace {

using namespace qelreport;

// Each change as its line (changed attributes one line each).
std::vector<std::string> lines(const std::vector<TextChange>& changes) {
    std::vector<std::string> out;
    for (size_t i = 0; i < changes.size(); ++i) {
        out.push_back(ChangeWriter::line(changes, i, 1));
    }
    return out;
}

DirListing listing(const std::string& text) {
    DirListing out;
    std::string error;
    EXPECT_TRUE(DirListingChanges::parse(text, out, error)) << error;
    return out;
}

std::vector<std::string> dirChanges(const std::string& before, const std::string& after,
                                    const std::optional<std::string>& beforeCut = std::nullopt,
                                    const std::optional<std::string>& afterCut = std::nullopt) {
    std::vector<TextChange> changes;
    DirListingChanges::compare(listing(before), listing(after), beforeCut, afterCut, changes);
    return lines(changes);
}

TEST(DirListingCompareTest, EachAttributeHasItsLetter) {
    const std::string base = "[/d]\n1 f 5 000081A4 0 0 1 100 200 300\n";
    const struct {
        std::string after;
        std::vector<std::string> changes;
    } cases[] = {
        {base, {}},
        {"[/d]\n1 f 6 000081A4 0 0 1 100 200 300\n", {"~ entry ....s...... /d/f: size 5 → 6"}},
        {"[/d]\n1 f 5 000081ED 0 0 1 100 200 300\n",
         {"~ entry .p......... /d/f: mode 000081A4 (-rw-r--r--) → 000081ED (-rwxr-xr-x)"}},
        {"[/d]\n1 f 5 0000A1A4 0 0 1 100 200 300 -> x\n",
         {"~ entry t.........L /d/f: mode 000081A4 (-rw-r--r--) → 0000A1A4 (lrw-r--r--)",
          "~ entry t.........L /d/f: link target  → x"}},
        {"[/d]\n1 f 5 000081A4 7 8 2 100 200 300\n",
         {"~ entry ..ug.n..... /d/f: owner 0 → 7", "~ entry ..ug.n..... /d/f: group 0 → 8",
          "~ entry ..ug.n..... /d/f: links 1 → 2"}},
        {"[/d]\n2 f 5 000081A4 0 0 1 101 200 301\n",
         {"~ entry ......ia.c. /d/f: inode 1 → 2",
          "~ entry ......ia.c. /d/f: access time 1970-01-01T00:01:40Z → 1970-01-01T00:01:41Z",
          "~ entry ......ia.c. /d/f: change time 1970-01-01T00:05:00Z → 1970-01-01T00:05:01Z"}},
        {"[/d]\n1 f 5 000081A4 0 0 1 100 201 300\n",
         {"~ entry ........m.. /d/f: modification time 1970-01-01T00:03:20Z → "
          "1970-01-01T00:03:21Z"}},
        {"[/d]\n1 g 5 000081A4 0 0 1 100 200 300\n",
         {"+ entry +++++++++++ /d/g", "- entry ----------- /d/f"}},
        {"[/e]\n1 f 5 000081A4 0 0 1 100 200 300\n",
         {"+ entry +++++++++++ /e/f", "- entry ----------- /d/f"}},
    };
    EXPECT_STREQ("tpugsniamcL", DirListingChanges::kCodeLetters);
    for (const auto& c : cases) {
        EXPECT_EQ(c.changes, dirChanges(base, c.after)) << c.after;
    }
}

TEST(DirListingCompareTest, NamesWithLineFeedsAndBackslashesAreOneEntry) {
    // Shown escaped for the terminal.
    EXPECT_EQ((std::vector<std::string>{"~ entry ....s...... /d\\nx/a\\\\b\\nc: size 1 → 2"}),
              dirChanges("[/d\\012x]\na\\134b\\012c 1 000081A4 0 0 1\n",
                         "[/d\\012x]\na\\134b\\012c 2 000081A4 0 0 1\n"));
}

TEST(DirListingCompareTest, AFolderListedTwiceIsMatchedBlockByBlock) {
    // Two patterns of the task name the same folder.
    const std::string twice = "[/d]\nf 1 000081A4 0 0 1\n[/d]\nf 1 000081A4 0 0 1\n";
    EXPECT_EQ(std::vector<std::string>{}, dirChanges(twice, twice));
    EXPECT_EQ((std::vector<std::string>{"- entry ----------- /d/f"}),
              dirChanges(twice, "[/d]\nf 1 000081A4 0 0 1\n"));
}

TEST(DirListingCompareTest, ACutListingIsComparedUpToItsCut) {
    const std::string whole =
        "[/t]\na 1 000081A4 0 0 1\nb 1 000081A4 0 0 1\n[/t/m]\nc 1 000081A4 0 0 1\n"
        "d 1 000081A4 0 0 1\n[/t/z]\ne 1 000081A4 0 0 1\n";
    // Cut in /t/m after c: d and all of /t/z are not shown as removed; b,
    // gone before the cut, is.
    const std::string cut = "[/t]\na 1 000081A4 0 0 1\n[/t/m]\nc 2 000081A4 0 0 1\n";
    EXPECT_EQ((std::vector<std::string>{"! listing cut at /t/m", "- entry ----------- /t/b",
                                        "~ entry ....s...... /t/m/c: size 1 → 2"}),
              dirChanges(whole, cut, std::nullopt, std::string("/t/m")));
    // Cut before /t/m's block began: its folder is in no block of the cut
    // listing.
    EXPECT_EQ((std::vector<std::string>{"! listing cut at /t/m"}),
              dirChanges(whole, "[/t]\na 1 000081A4 0 0 1\nb 1 000081A4 0 0 1\n", std::nullopt,
                         std::string("/t/m")));
    // The earlier listing was cut: what follows its cut is not new.
    EXPECT_EQ((std::vector<std::string>{"! listing cut at /t/m", "+ entry +++++++++++ /t/new"}),
              dirChanges("[/t]\na 1 000081A4 0 0 1\n[/t/m]\nc 1 000081A4 0 0 1\n",
                         "[/t]\na 1 000081A4 0 0 1\nnew 1 000081A4 0 0 1\n[/t/m]\n"
                         "c 1 000081A4 0 0 1\nd 1 000081A4 0 0 1\n[/t/z]\ne 1 000081A4 0 0 1\n",
                         std::string("/t/m"), std::nullopt));
}

std::vector<std::string> processChanges(const std::string& before, const std::string& after) {
    ProcessList a, b;
    std::string error;
    EXPECT_TRUE(ProcessListChanges::parse(before, a, error)) << error;
    EXPECT_TRUE(ProcessListChanges::parse(after, b, error)) << error;
    std::vector<TextChange> changes;
    ProcessListChanges::compare(a, b, changes);
    return lines(changes);
}

TEST(ProcessListCompareTest, AProcessIsItsPidNameAndCommandLine) {
    const struct {
        const char* what;
        std::string before, after;
        std::vector<std::string> changes;
    } cases[] = {
        {"command line changed",
         R"({"processes":[{"cmd":"sh -c a","name":"sh","pid":7}]})",
         R"({"processes":[{"cmd":"sh -c b","name":"sh","pid":7}]})",
         {"+ process 7 sh: sh -c b", "- process 7 sh: sh -c a"}},
        {"other attributes are no identity",
         R"({"processes":[{"cmd":"x","exe":"/a","name":"x","pid":7,"uid":0}]})",
         R"({"processes":[{"cmd":"x","exe":"/b","name":"x","pid":7,"uid":5}]})",
         {}},
        {"a cut field matches",
         R"({"processes":[{"cmd":"java -cp aaaa<cut>","name":"java","pid":9},)"
         R"({"cmd":"<cut>","name":"y","pid":10}]})",
         R"({"processes":[{"cmd":"<cut>","name":"java","pid":9},)"
         R"({"cmd":"y --long","name":"y","pid":10}]})",
         {}},
        {"a cut field does not hide another change",
         R"({"processes":[{"cmd":"<cut>","name":"a","pid":9}]})",
         R"({"processes":[{"cmd":"<cut>","name":"b","pid":9}]})",
         {"+ process 9 b: <cut>", "- process 9 a: <cut>"}},
        {"without pids: name, command line and parent; each copy counts",
         R"({"processes":[{"cmd":"s","name":"s","parent":"init"},)"
         R"({"cmd":"s","name":"s","parent":"init"}]})",
         R"({"processes":[{"cmd":"s","name":"s","parent":"init"},)"
         R"({"cmd":"s","name":"s","parent":"sh init"}]})",
         {"+ process s: s (parent sh init)", "- process s: s (parent init)"}},
        {"names as JSON strings",
         R"({"processes":[]})",
         R"({"processes":[{"cmd":"a\nb\\c","name":"n\u001b","pid":1}]})",
         {"+ process 1 n\\x1b: a\\nb\\\\c"}},
        {"environments",
         R"({"processes":[],"xenv":[{"0":"A=1"},{"1":"B=2"}]})",
         R"({"processes":[],"xenv":[{"0":"B=2"},{"1":"C=3"}]})",
         {"+ environment C=3", "- environment A=1"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.changes, processChanges(c.before, c.after)) << c.what;
    }
}

TEST(LineTextsCompareTest, MountsFindingsAndFileChecks) {
    std::vector<TextChange> changes;
    MountLinesChanges::compare({"/dev/a / ext4 rw 0 0", "tmp /t tmpfs rw 0 0", "tmp /t tmpfs rw 0 0"},
                               {"/dev/a / ext4 ro 0 0", "tmp /t tmpfs rw 0 0",
                                "/dev/b /mnt/usb\\040key vfat rw 0 0"},
                               changes);
    EXPECT_EQ((std::vector<std::string>{"+ mount /dev/a / ext4 ro 0 0",
                                        "+ mount /dev/b /mnt/usb key vfat rw 0 0",
                                        "- mount /dev/a / ext4 rw 0 0",
                                        "- mount tmp /t tmpfs rw 0 0"}),
              lines(changes));

    changes.clear();
    ScanTextChanges::compare({{"/d/a", "7"}, {"/d/b", "2"}}, {{"/d/b", "9"}, {"/d/c\n", "7"}},
                             changes);
    EXPECT_EQ((std::vector<std::string>{"+ finding /d/c\\n: code 7", "- finding /d/a: code 7",
                                        "~ finding /d/b: code 2 → 9"}),
              lines(changes));

    changes.clear();
    const FileCheck a{"/b/a", "AA", "", 0, 0}, b{"/b/b", "BB", "", 1, 42},
        gone{"/b/m", "", "No such file or directory", -1, 0};
    FileCheck a2 = a, b2 = b;
    a2.sha256 = "A2";
    b2.status = 0;
    b2.detail = 0;
    FileCheckChanges::compare({a, b}, {a2, b2, gone}, changes);
    EXPECT_EQ((std::vector<std::string>{"+ file /b/m: verdict not found",
                                        "~ file /b/a: hash AA → A2",
                                        "~ file /b/b: verdict malicious (detail 42) → not malicious"}),
              lines(changes));
}

std::vector<std::string> statChanges(const std::string& before, const std::string& after,
                                     double threshold = 1.0) {
    StatText a, b;
    std::string error;
    EXPECT_TRUE(StatTextChanges::parse(before, a, error)) << error;
    EXPECT_TRUE(StatTextChanges::parse(after, b, error)) << error;
    std::vector<TextChange> changes;
    StatTextChanges::compare(a, b, threshold, changes);
    return lines(changes);
}

std::string disk(int freeBlocks, const char* access = "rw") {
    return "/ ext4 sid:1 bs:4096 fbs:4096 b:1000 bf:" + std::to_string(freeBlocks) +
           " ba:0 fn:9 ff:8 fa:8 " + access + "\n";
}

TEST(StatCompareTest, OnlyMovesPastTheThresholdCount) {
    const std::string head = "disk usage:\n";
    const std::string memory = "\nmemory usage:\n1 init 900 100 50 3 0 80 0\n";
    const struct {
        const char* what;
        std::string before, after;
        double threshold;
        std::vector<std::string> changes;
    } cases[] = {
        {"10 of 1000 blocks: 1 %, not more", head + disk(500), head + disk(510), 1.0, {}},
        {"11 of 1000 blocks", head + disk(500), head + disk(489), 1.0,
         {"~ file system / (ext4): free 500 of 1000 blocks free (50.0 %) → 489 of 1000 blocks "
          "free (48.9 %)"}},
        {"another threshold", head + disk(500), head + disk(510), 0.5,
         {"~ file system / (ext4): free 500 of 1000 blocks free (50.0 %) → 510 of 1000 blocks "
          "free (51.0 %)"}},
        {"read-only now", head + disk(500), head + disk(500, "ro"), 1.0,
         {"~ file system / (ext4): access rw → ro"}},
        {"statvfs failed", head + disk(500), head + "/ ext4 error:110\n", 1.0,
         {"~ file system / (ext4): state read → error:110"}},
        {"file systems added and removed", head + disk(500),
         head + "/mnt/a\\040b vfat error:5\n", 1.0,
         {"+ file system /mnt/a b (vfat)", "- file system / (ext4)"}},
        {"resident pages, against what they were", head + disk(500) + memory,
         head + disk(500) + "\nmemory usage:\n1 init 900 101 50 3 0 80 0\n2 sh 10 5 1 1 0 1 0\n",
         1.0, {"+ memory 2 sh"}},
        {"resident pages past the threshold", head + disk(500) + memory,
         head + disk(500) + "\nmemory usage:\n1 init 900 102 50 3 0 80 0\n", 1.0,
         {"~ memory 1 init: resident 100 pages → 102 pages"}},
        {"a mount point mounted over: matched in order", head + disk(500) + disk(200),
         head + disk(500) + disk(200), 1.0, {}},
        {"no memory part: memory not compared", head + disk(500) + memory, head + disk(500), 1.0,
         {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.changes, statChanges(c.before, c.after, c.threshold)) << c.what;
    }
}

}  // namespace
