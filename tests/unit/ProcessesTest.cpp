// The process list object and its parsers and file reader, over literal
// texts and fixture proc trees.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <json/reader.h>

#include "DbTestSupport.h"
#include "ErrorRecords.h"
#include "FakeFileSystem.h"
#include "LogCapture.h"
#include "ProcRootTest.h"
#include "dlog.h"
#include "object/TObjectProcesses.h"
#include "object/TProcessListBounds.h"
#include "observer/TErrorKovLogMsg.h"
#include "observer/TErrorSimpleConsoleMsg.h"
#include "fs/TCallBudget.h"
#include "fs/TGuardedFileSystem.h"
#include "fs/TMountProbe.h"
#include "observer/TObserver.h"
#include "utils/TProcFileReader.h"

namespace {

using qel::TObjectProcesses;
using qel::TProcFileReader;
using qel::TProcessListBounds;
using qeltest::LogCapture;

// A stat line as the kernel writes it, with the fields after the name.
std::string statLine(const std::string& pid, const std::string& name, int ppid, int threads) {
    // The parent's pid is the 4th field and the thread count the 20th: fifteen fixed fields stand
    // between them. Tests that need a broken line write it out by hand.
    return pid + " (" + name + ") S " + std::to_string(ppid) +
           " 1 1 0 -1 4194560 100 0 0 0 3 4 0 0 20 0 " + std::to_string(threads) +
           " 0 12345 1000 200\n";
}

TEST(StatParse, NameBetweenFirstAndLastParenthesis) {
    struct Case {
        std::string text;
        bool readThreads;
        bool ok;
        const char* name;
        int32_t pid;
        int32_t ppid;
        int64_t threads;
    };
    // In "9 (x) Z 1) S 3 ..." the first ")" would give state Z and parent 1, while the last one
    // gives parent 3. Without readThreads a line may end after the parent and the thread count
    // comes back as 0; with it the same short line fails. 99999999999 does not fit the 32-bit
    // parent pid, so it is refused and not wrapped.
    const Case cases[] = {
        {statLine("1", "init", 0, 1), true, true, "init", 1, 0, 1},
        {statLine("42", "Web Content", 7, 23), true, true, "Web Content", 42, 7, 23},
        // The fields after the last ")" count; the name cannot forge them.
        {statLine("9", "x) Z 1", 3, 4), true, true, "x) Z 1", 9, 3, 4},
        {statLine("8", "(sd-pam)", 1, 1), true, true, "(sd-pam)", 8, 1, 1},
        {statLine("5", "", 2, 1), true, true, "", 5, 2, 1},
        {statLine("11", "kworker/0:1", 2, 1), true, true, "kworker/0:1", 11, 2, 1},
        {"3 (a) S 1", false, true, "a", 3, 1, 0},
        {"3 (a) S 1", true, false, "", 0, 0, 0},
        {"3 (a) S 1 1 1 0 -1 4194560 100 0 0 0 3 4 0 0 20 0 many\n", true, false, "", 0, 0, 0},
        {"", false, false, "", 0, 0, 0},
        {"3 a S 1", false, false, "", 0, 0, 0},
        {"3 (a S 1", false, false, "", 0, 0, 0},
        {"(a) S 1", false, false, "", 0, 0, 0},
        {"x (a) S 1", false, false, "", 0, 0, 0},
        {"3 (a) S", false, false, "", 0, 0, 0},
        {"3 (a) S one", false, false, "", 0, 0, 0},
        {"3 (a) S 99999999999", false, false, "", 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Stale start values prove that a successful parse writes all four outputs. After a
        // failure they are not looked at, so callers must not rely on them.
        std::string name = "stale";
        int32_t pid = -7;
        int32_t ppid = -7;
        int64_t threads = -7;
        ASSERT_EQ(c.ok, TObjectProcesses::parseStat(c.text, name, pid, ppid, threads,
                                                    c.readThreads))
            << c.text;
        if (c.ok) {
            EXPECT_EQ(c.name, name) << c.text;
            EXPECT_EQ(c.pid, pid) << c.text;
            EXPECT_EQ(c.ppid, ppid) << c.text;
            EXPECT_EQ(c.threads, threads) << c.text;
        }
    }
}

TEST(StatusUid, FirstNumberOfTheUidLine) {
    // The original reader skipped 256 characters after a line's first word
    // and went on reading words in the rest of a longer line.
    const std::string longName = "Name:\t" + std::string(255, 'a') + " Uid:\t5 x";
    struct Case {
        std::string text;
        bool ok;
        uint32_t uid;
    };
    // "Uid:" must be the whole first word of a line, so "NotUid:", "Uid:5" and a "Uid:" in the
    // middle of a long name line do not match. Blank lines and leading blanks are skipped. The
    // first matching line decides: "Uid:\tx" fails even when a good line follows. 4294967294 still
    // fits 32 bits, 4294967296 does not.
    const Case cases[] = {
        {"Name:\tbash\nUmask:\t0022\nUid:\t1000\t1001\t1000\t1000\nGid:\t0\t0\t0\t0\n", true, 1000},
        {"Uid:\t0\t0\t0\t0\n", true, 0},
        {"Uid:\t4294967294\t4294967294\t4294967294\t4294967294\n", true, 4294967294u},
        {"\n\n   Uid:\t12\n", true, 12},
        {"NotUid:\t3\nUid:\t4\n", true, 4},
        {longName + "\nUid:\t7\t7\t7\t7\n", true, 7},
        {longName + "\n", false, 0},
        {"Uid:\t4294967296\n", false, 0},
        {"Uid:\t-1\n", false, 0},
        {"Uid:\tx\nUid:\t3\n", false, 0},
        {"Uid:\n", false, 0},
        {"Uid:5\n", false, 0},
        {"Name:\tx\nGid:\t0\n", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        uint32_t uid = 99;
        ASSERT_EQ(c.ok, TObjectProcesses::parseStatusUid(c.text, uid)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.uid, uid) << c.text;
        }
    }
}

TEST(ProcessListText, RecordsThenEnvironmentTable) {
    EXPECT_EQ("{\"processes\":[]}", TObjectProcesses::processListText({}, {}));
    EXPECT_EQ("{\"processes\":[{},{\"a\":1}]}",
              TObjectProcesses::processListText({"{}", "{\"a\":1}"}, {}));
    // The records are JSON already and go in unchanged, while the environments are plain text and
    // get escaped here. Each table entry is an object whose only key is its own position, and the
    // table is left out when there are no environments.
    EXPECT_EQ("{\"processes\":[{}],\"xenv\":[{\"0\":\"A=1 B=\\\"2\\\"\"},{\"1\":\"<error>\"}]}",
              TObjectProcesses::processListText({"{}"}, {"A=1 B=\"2\"", "<error>"}));
}

// Process lists read from a temporary proc root.
class ProcessList : public qeltest::ProcRootTest {
protected:
    void file(const std::string& pid, const std::string& name, const std::string& bytes) {
        ProcRootTest::file(pid + "/" + name, bytes);
    }
    static std::string status(const std::string& name, uint32_t uid) {
        // The four numbers of the line are the same, so a test built on this cannot tell which of
        // them was read; the StatusUid cases do that.
        const std::string id = std::to_string(uid);
        return "Name:\t" + name + "\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" + id + "\t" + id +
               "\t" + id + "\t" + id + "\nGid:\t0\t0\t0\t0\n";
    }
    // A process with the files a list reads; no exe link when `exe` is
    // empty, as for a kernel thread.
    void process(const std::string& pid, const std::string& name, int ppid, uint32_t uid,
                 const std::string& cmdline = "", const std::string& environ = "",
                 const std::string& exe = "", int threads = 1) {
        file(pid, "stat", statLine(pid, name, ppid, threads));
        file(pid, "status", status(name, uid));
        file(pid, "cmdline", cmdline);
        file(pid, "environ", environ);
        if (!exe.empty()) {
            // The link target need not exist, because only the text of the link is read. ASSERT_EQ
            // leaves just this helper, and the calling test runs on after a failure.
            ASSERT_EQ(0, symlink(exe.c_str(), (root + "/" + pid + "/exe").c_str()));
        }
    }
    // The buffer after one read, or "<failed>".
    std::string list(bool rootOnly, uint32_t filter, int32_t sort) {
        // Each call builds a new object, so nothing carries over from an earlier read. The errors
        // go to the fixture's list, though, and add up over several calls.
        TObjectProcesses object(5, rootOnly, filter, sort);
        if (!object.readIntoBuffer(observer, errors)) {
            return "<failed>";
        }
        return object.getData();
    }
    // The list of one read, parsed; null when it failed.
    Json::Value parsedList(uint32_t filter) {
        // Sort 2 orders by pid, so a test can match the records to its own table by index.
        const std::string text = list(false, filter, 2);
        Json::Value value;
        if (text != "<failed>") {
            EXPECT_TRUE(Json::Reader().parse(text, value));
        }
        // The size of the raw text is kept for the ceiling test, since the parsed value no longer
        // shows how many bytes the list took.
        listSize = text.size();
        return value;
    }
    static std::string cutWarning(size_t cuts) {
        // The two limits are written out as numbers, so changing kFieldCap or kListCeiling makes
        // these tests fail until the text is changed too.
        return "Fields cut to the process list's bounds: " + std::to_string(cuts) +
               " (65536 bytes a field, 4194304 bytes in all)";
    }

    size_t listSize = 0;
};

TEST_F(ProcessList, ReaderGivesTheObserversText) {
    // Explicit lengths keep the null bytes that a plain literal would end at. The cases cover null
    // bytes between and after words, blanks at the end, nothing but nulls, and a text of 20,003
    // bytes that a single small buffer would not hold.
    const std::string cases[] = {
        std::string("a\0b\0", 4), "  ", std::string("a \0 ", 4), "", "a\n ",
        std::string("\0\0", 2),   std::string(20000, 'x') + std::string("\0y\0", 3),
    };
    TProcFileReader reader;
    for (const std::string& bytes : cases) {
        file("1", "cmdline", bytes);
        std::string expected;
        // The observer's own function supplies the expected text, so the test holds the two
        // readers to the same result instead of spelling out the rules.
        ASSERT_TRUE(observer->readProcfsFile(root + "/1/cmdline", expected));
        ASSERT_TRUE(reader.openDir(root + "/1"));
        ASSERT_EQ(TProcFileReader::kRead, reader.read("cmdline"));
        // bytes() stays raw; only procText() turns the bytes into text.
        EXPECT_EQ(bytes, reader.bytes());
        std::string text = "stale";
        reader.procText(text);
        EXPECT_EQ(expected, text) << bytes.size();
    }
}

TEST_F(ProcessList, ReaderResults) {
    file("1", "stat", "x");
    // A directory can be opened for reading but not read, which tells kReadFailed from the
    // kNotOpened of an absent file.
    ASSERT_EQ(0, mkdir((root + "/1/status").c_str(), 0755));
    ASSERT_EQ(0, mkfifo((root + "/1/fifo").c_str(), 0644));
    // As long as a link target may be.
    const std::string target = "/" + std::string(4094, 'l');
    ASSERT_EQ(0, symlink(target.c_str(), (root + "/1/exe").c_str()));
    TProcFileReader reader;
    ASSERT_TRUE(reader.openDir(root + "/1"));
    EXPECT_EQ(TProcFileReader::kNotOpened, reader.read("absent"));
    EXPECT_EQ(TProcFileReader::kReadFailed, reader.read("status"));
    // Never waits for a writer.
    EXPECT_EQ(TProcFileReader::kRead, reader.read("fifo"));
    EXPECT_EQ("", reader.bytes());
    std::string link;
    EXPECT_TRUE(reader.readLink("exe", link));
    EXPECT_EQ(target, link);
    EXPECT_FALSE(reader.readLink("stat", link));
    // A failed readLink leaves the caller's string as it was, so only the return value tells
    // whether the text is new.
    EXPECT_EQ(target, link);
    // A directory that cannot be opened has no files, not those of the
    // working directory.
    EXPECT_FALSE(reader.openDir(root + "/2"));
    EXPECT_EQ(TProcFileReader::kNotOpened, reader.read("stat"));
    reader.closeDir();
    // Once closeDir has been called, a full path can be read again, although the last openDir
    // failed.
    EXPECT_EQ(TProcFileReader::kRead, reader.read((root + "/1/stat").c_str()));
    EXPECT_EQ("x", reader.bytes());
}

TEST_F(ProcessList, ReaderStopsAtItsLimit) {
    // A file that never ends would fill memory without the limit.
    TProcFileReader reader;
    ASSERT_EQ(TProcFileReader::kRead, reader.read("/dev/zero", 100001));
    EXPECT_EQ(std::string(100001, '\0'), reader.bytes());

    struct Case {
        std::string bytes;
        std::string text;
        bool cut;
    };
    const size_t cap = 5;
    // The cap counts raw bytes, before the nulls at the end are dropped. "ab" and six nulls are 8
    // bytes, more than 5, so the field counts as cut although its text is a complete "ab". Exactly
    // 5 bytes are not cut.
    const Case cases[] = {
        {"abcd", "abcd", false},
        {"abcde", "abcde", false},
        {"abcdef", "abcde", true},
        {std::string("ab\0\0\0\0\0\0", 8), "ab", true},
        {std::string(40000, 'x'), "xxxxx", true},
    };
    for (const Case& c : cases) {
        file("1", "cmdline", c.bytes);
        ASSERT_TRUE(reader.openDir(root + "/1"));
        std::string text = "stale";
        // Starts as the opposite of the expected value, so a reader that never sets the flag fails
        // the test.
        bool cut = !c.cut;
        EXPECT_TRUE(reader.readText("cmdline", root + "/1/cmdline", text, cap, &cut));
        EXPECT_EQ(c.text, text) << c.bytes.size();
        EXPECT_EQ(c.cut, cut) << c.bytes.size();
        // No more than the cap stays in the reader: for "abcdef" that is min(6, 5) = 5 bytes,
        // although the reader must find out that a sixth exists to report the cut.
        EXPECT_EQ(std::min(c.bytes.size(), cap), reader.bytes().size());
    }
}

TEST_F(ProcessList, ReadStatProcFile) {
    file("1", "stat", statLine("1", "init", 0, 3));
    file("2", "stat", statLine("2", "", 0, 1));
    ASSERT_EQ(0, mkdir((root + "/3").c_str(), 0755));
    ASSERT_EQ(0, mkdir((root + "/4").c_str(), 0755));
    ASSERT_EQ(0, mkdir((root + "/4/stat").c_str(), 0755));
    struct Case {
        const char* pid;
        const char* name;
        bool ok;
    };
    // Process 2 really has an empty name, while 3 has no stat and 4 has a directory in its place.
    // All three return "", so only the ok flag tells an empty name from a failure.
    const Case cases[] = {{"1", "init", true}, {"2", "", true}, {"3", "", false}, {"4", "", false}};
    for (const Case& c : cases) {
        int32_t pid = 0;
        int32_t ppid = 0;
        int64_t threads = 0;
        bool ok = !c.ok;
        EXPECT_EQ(c.name, TObjectProcesses::readStatProcFile(root + "/" + c.pid, pid, ppid,
                                                             threads, true, &ok));
        EXPECT_EQ(c.ok, ok) << c.pid;
    }
}

TEST_F(ProcessList, DefaultFilter) {
    process("1", "init", 0, 0, std::string("/sbin/init\0splash\0", 18), "", "/lib/systemd/systemd");
    process("2", "kthreadd", 0, 0);
    process("10", "Web Content", 1, 1000, std::string("/usr/lib/firefox\0-contentproc\0", 30), "",
            "/usr/lib/firefox/firefox");
    process("11", "kworker/0:1", 2, 0);
    LogCapture log;
    TObjectProcesses object(5, false, 31, 1);
    // The filter is logged by the constructor, before anything is read.
    EXPECT_EQ((std::vector<std::string>{"Out fields set to 31"}), log.messages(DLOG_DEBUG));
    ASSERT_TRUE(object.readIntoBuffer(observer, errors));
    // Sort 1 compares the records as text. Here "cmd" comes first in each, and "/" sorts before
    // "?", so the two kernel threads come last, ordered by name. "?" stands in for an empty
    // command line, and a missing exe link gives an empty string, neither of which is an error.
    EXPECT_EQ(
        "{\"processes\":["
        "{\"cmd\":\"/sbin/init splash\",\"exe\":\"/lib/systemd/systemd\",\"name\":\"init\","
        "\"parent\":\"\",\"uid\":0},"
        "{\"cmd\":\"/usr/lib/firefox -contentproc\",\"exe\":\"/usr/lib/firefox/firefox\","
        "\"name\":\"Web Content\",\"parent\":\"init\",\"uid\":1000},"
        "{\"cmd\":\"?\",\"exe\":\"\",\"name\":\"kthreadd\",\"parent\":\"\",\"uid\":0},"
        "{\"cmd\":\"?\",\"exe\":\"\",\"name\":\"kworker/0:1\",\"parent\":\"kthreadd\",\"uid\":0}"
        "]}",
        object.getData());
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(log.has(DLOG_INFO, "Read 4 out of 4 processes with filter 31"));
    EXPECT_TRUE(log.has(DLOG_DEBUG, "No bytes read from " + root + "/11/cmdline"));
    EXPECT_EQ("list_proc", object.getType());
    // The description is fixed text and does not follow the proc root in use.
    EXPECT_EQ("/proc/*", object.getDescription());
    EXPECT_EQ(1u, object.getCode());
}

TEST_F(ProcessList, AllAttributesAndSharedEnvironments) {
    // Processes 1 and 10 get the same environment, so both point at position "0" and the text is
    // stored once. An empty environment is entered as "<error>", here at position 1.
    const std::string shared("PATH=/bin\0HOME=/\0", 17);
    process("1", "init", 0, 0, std::string("/sbin/init\0", 11), shared, "/sbin/init", 1);
    process("2", "kthreadd", 0, 0);
    process("3", "quoted", 1, 0, "q", std::string("X=\"q\"\0", 6), "/bin/q", 2);
    process("10", "sh", 1, 1000, std::string("sh\0-c\0echo hi\0", 14), shared, "/bin/dash", 7);
    LogCapture log;
    EXPECT_EQ(
        "{\"processes\":["
        "{\"cmd\":\"/sbin/init\",\"exe\":\"/sbin/init\",\"name\":\"init\",\"parent\":\"\","
        "\"pid\":1,\"ppid\":0,\"threads\":1,\"uid\":0,\"xenv\":\"0\"},"
        "{\"cmd\":\"?\",\"exe\":\"\",\"name\":\"kthreadd\",\"parent\":\"\","
        "\"pid\":2,\"ppid\":0,\"threads\":1,\"uid\":0,\"xenv\":\"1\"},"
        "{\"cmd\":\"q\",\"exe\":\"/bin/q\",\"name\":\"quoted\",\"parent\":\"init\","
        "\"pid\":3,\"ppid\":1,\"threads\":2,\"uid\":0,\"xenv\":\"2\"},"
        "{\"cmd\":\"sh -c echo hi\",\"exe\":\"/bin/dash\",\"name\":\"sh\",\"parent\":\"init\","
        "\"pid\":10,\"ppid\":1,\"threads\":7,\"uid\":1000,\"xenv\":\"0\"}"
        "],\"xenv\":[{\"0\":\"PATH=/bin HOME=/\"},{\"1\":\"<error>\"},{\"2\":\"X=\\\"q\\\"\"}]}",
        list(false, 511, 2));
    // 511 is the default 31 plus environment 32, pid 64, ppid 128 and threads 256. An empty
    // environ leaves a debug line and no error record.
    EXPECT_TRUE(log.has(DLOG_DEBUG, "No bytes read from " + root + "/2/environ"));
    EXPECT_TRUE(log.has(DLOG_INFO, "Read 4 out of 4 processes with filter 511"));
    EXPECT_TRUE(errors.empty());
}

TEST_F(ProcessList, SortOrders) {
    process("1", "zeta", 0, 0);
    process("10", "alpha", 0, 0);
    process("2", "mid", 0, 0);
    const std::string one = "{\"name\":\"zeta\",\"pid\":1}";
    const std::string ten = "{\"name\":\"alpha\",\"pid\":10}";
    const std::string two = "{\"name\":\"mid\",\"pid\":2}";
    struct Case {
        int32_t sort;
        std::string records;
    };
    // Filter 0x41 is name + pid. Sort 1 puts "alpha" first by record text and sort 2 orders pids
    // as numbers. With any other value tried here the folder names stay in text order, so "10"
    // comes before "2".
    const Case cases[] = {
        {1, ten + "," + two + "," + one},
        {2, one + "," + two + "," + ten},
        {0, one + "," + ten + "," + two},
        {3, one + "," + ten + "," + two},
    };
    for (const Case& c : cases) {
        EXPECT_EQ("{\"processes\":[" + c.records + "]}", list(false, 0x41, c.sort)) << c.sort;
    }
}

TEST_F(ProcessList, UnknownBitsGiveEmptyRecords) {
    process("1", "init", 0, 0);
    process("2", "kthreadd", 0, 0);
    // 512 lies above the nine known bits. A process still gets its record, just an empty one, so
    // the number of records stays the number of processes listed.
    EXPECT_EQ("{\"processes\":[{},{}]}", list(false, 512, 1));
}

TEST_F(ProcessList, NamesWithBlanksParenthesesOrNothing) {
    process("5", "real-parent", 0, 0);
    process("6", "x) Z 1", 5, 0, "", "", "", 4);
    process("7", "", 5, 0);
    process("8", "child", 7, 0);
    // The chain from 9 runs 8, 7, 5, and the names are joined by a blank. As 7 has no name, two
    // blanks stand between "child" and "real-parent".
    process("9", "Web Content", 8, 0);
    // An empty name does not end the ancestors; it joins them like any other.
    EXPECT_EQ("{\"processes\":["
              "{\"name\":\"real-parent\",\"parent\":\"\",\"ppid\":0,\"threads\":1},"
              "{\"name\":\"x) Z 1\",\"parent\":\"real-parent\",\"ppid\":5,\"threads\":4},"
              "{\"name\":\"\",\"parent\":\"real-parent\",\"ppid\":5,\"threads\":1},"
              "{\"name\":\"child\",\"parent\":\"real-parent\",\"ppid\":7,\"threads\":1},"
              "{\"name\":\"Web Content\",\"parent\":\"child  real-parent\",\"ppid\":8,"
              "\"threads\":1}"
              "]}",
              list(false, 0x189, 2));
}

TEST_F(ProcessList, AncestorChainsEnd) {
    // 1 and 2 name each other as parent, so a walk that stopped only at a missing parent would
    // never end. From 1 it takes "two" and stops on coming back to 1. Process 5 is outside the
    // loop: it takes "one two" and must stop when 1 turns up a second time.
    process("1", "one", 2, 0);
    process("2", "two", 1, 0);
    process("3", "self", 3, 0);
    // A parent that has no stat file ends the chain at once, so 4 gets an empty parent text, as a
    // process does that is its own parent.
    process("4", "orphan", 40, 0);
    process("5", "five", 1, 0);
    // 40 vanished: its status is left, its stat is gone.
    file("40", "status", status("gone", 0));
    // 50 is named although its own status cannot be read.
    file("50", "stat", statLine("50", "fifty", 0, 1));
    process("51", "fifty-one", 50, 0);
    EXPECT_EQ("{\"processes\":["
              "{\"parent\":\"two\",\"pid\":1},{\"parent\":\"one\",\"pid\":2},"
              "{\"parent\":\"\",\"pid\":3},{\"parent\":\"\",\"pid\":4},"
              "{\"parent\":\"one two\",\"pid\":5},{\"parent\":\"fifty\",\"pid\":51}"
              "]}",
              list(false, 0x48, 2));
    // 50 has a stat but no status, so it is left out with an error record and still names the
    // parent of 51. 40 has no stat and is left out without a record.
    EXPECT_EQ((std::vector<std::string>{"console: Cannot read " + root + "/50"}), records());
}

TEST_F(ProcessList, SkippedProcesses) {
    process("1", "init", 0, 0);
    file("40", "status", status("gone", 0));
    file("50", "stat", statLine("50", "no-status", 0, 1));
    file("60", "stat", statLine("60", "no-uid", 0, 1));
    file("60", "status", "Name:\tno-uid\nGid:\t0\t0\t0\t0\n");
    file("61", "stat", statLine("61", "status-dir", 0, 1));
    ASSERT_EQ(0, mkdir((root + "/61/status").c_str(), 0755));
    // The parent pid is missing, so this stat does not parse. 62 is skipped without a record, like
    // 40, which has no stat at all. A record is made only when the stat is good but the uid cannot
    // be had: no status, no Uid line, or a status that cannot be read.
    file("62", "stat", "62 (broken) S\n");
    file("62", "status", status("broken", 0));
    LogCapture log;
    EXPECT_EQ("{\"processes\":[{\"name\":\"init\"}]}", list(false, 1, 1));
    EXPECT_EQ((std::vector<std::string>{"console: Cannot read " + root + "/50",
                                        "console: Cannot read " + root + "/60",
                                        "console: Cannot read " + root + "/61"}),
              records());
    // The second number counts the process folders found, not those that could be read: 1, 40, 50,
    // 60, 61 and 62.
    EXPECT_TRUE(log.has(DLOG_INFO, "Read 1 out of 6 processes with filter 1"));
}

TEST_F(ProcessList, RootFilterUsesTheRealUid) {
    process("1", "init", 0, 0);
    process("20", "session", 1, 1000);
    process("21", "sudo", 20, 0);
    process("22", "app", 20, 1000);
    process("23", "big-uid", 1, 4294967294u);
    struct Case {
        bool rootOnly;
        std::string records;
    };
    // With the root filter, 20 is not listed but still appears in the parent text of 21, because
    // the filter applies to the records and not to the ancestors. Uid 4294967294 must be written
    // as unsigned and not as -2.
    const Case cases[] = {
        {true,
         "{\"name\":\"init\",\"parent\":\"\",\"uid\":0},"
         "{\"name\":\"sudo\",\"parent\":\"session init\",\"uid\":0}"},
        {false,
         "{\"name\":\"init\",\"parent\":\"\",\"uid\":0},"
         "{\"name\":\"session\",\"parent\":\"init\",\"uid\":1000},"
         "{\"name\":\"sudo\",\"parent\":\"session init\",\"uid\":0},"
         "{\"name\":\"app\",\"parent\":\"session init\",\"uid\":1000},"
         "{\"name\":\"big-uid\",\"parent\":\"init\",\"uid\":4294967294}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ("{\"processes\":[" + c.records + "]}", list(c.rootOnly, 0x19, 2)) << c.rootOnly;
        EXPECT_TRUE(errors.empty());
    }
}

TEST_F(ProcessList, NoProcessListedFailsTheRun) {
    process("7", "user", 0, 1000);
    TObjectProcesses rootOnly(5, true, 31, 1);
    // An empty list is a failure of the run, not an empty result: nothing reaches the buffer. The
    // number after "log" in the record is the object's code, 2 for the root variant and 1 for the
    // other.
    EXPECT_EQ(-1, rootOnly.run(observer, errors));
    EXPECT_EQ("", rootOnly.getData());
    EXPECT_EQ(2u, rootOnly.getCode());
    EXPECT_EQ("list_root_proc", rootOnly.getType());
    EXPECT_EQ((std::vector<std::string>{"log 2: No processes read"}), records());

    errors.clear();
    TObjectProcesses all(5, false, 1, 1);
    ASSERT_TRUE(all.readIntoBuffer(observer, errors));
    // Without its status the only process can no longer be listed, so the second read finds
    // nothing.
    ASSERT_EQ(0, unlink((root + "/7/status").c_str()));
    EXPECT_EQ(-1, all.run(observer, errors));
    // A failed run leaves the buffer of the last good read in place, so callers must go by the
    // result of run() and not by whether getData() is empty.
    EXPECT_EQ("{\"processes\":[{\"name\":\"user\"}]}", all.getData());
    EXPECT_EQ((std::vector<std::string>{"console: Cannot read " + root + "/7",
                                        "log 1: No processes read"}),
              records());
}

TEST_F(ProcessList, MissingRootOrObserverFailsTheRunOnly) {
    // The proc root now points to a path that does not exist. The exception raised for it ends
    // inside run(), which returns -1 and logs a warning but adds no error record.
    observer->setProcPath(dir.path("absent"));
    TObjectProcesses object(5, false, 31, 1);
    LogCapture log;
    EXPECT_EQ(-1, object.run(observer, errors));
    EXPECT_TRUE(log.has(DLOG_WARN, "Exception " + dir.path("absent") +
                                       " is not a directory while reading list_proc"));
    qel::TObserverPtr none;
    // A null observer makes the read return false instead of crashing, again with no error record.
    EXPECT_FALSE(object.readIntoBuffer(none, errors));
    EXPECT_TRUE(errors.empty());
}

TEST_F(ProcessList, FieldsPastTheCapKeepTheirStartAndAMarker) {
    const size_t cap = TProcessListBounds::kFieldCap;
    const std::string cut = TProcessListBounds::kCutMarker;
    struct Case {
        std::string pid;
        std::string cmdline;
        std::string environ;
        std::string cmd;
        std::string env;
    };
    const std::string over(cap + 1, 'F');
    // Exactly the cap is kept whole; one byte more keeps the first 65,536 bytes and adds the
    // marker. The cap counts bytes before JSON escaping, so 3 keeps a full cap of control
    // characters although each grows to six bytes in the list.
    const Case cases[] = {
        {"1", std::string(cap, 'a'), std::string(cap, 'E'), std::string(cap, 'a'),
         std::string(cap, 'E')},
        {"2", std::string(cap + 1, 'b'), over, std::string(cap, 'b') + cut,
         std::string(cap, 'F') + cut},
        // Six bytes each as JSON writes them, ten times the cap on the device.
        {"3", std::string(10 * cap, '\x01'), "A=1", std::string(cap, '\x01') + cut, "A=1"},
        // Cut the same way as 2's, so it shares 2's entry.
        {"4", "x", over + "more", "x", std::string(cap, 'F') + cut},
    };
    for (const Case& c : cases) {
        process(c.pid, "p" + c.pid, 0, 0, c.cmdline, c.environ);
    }
    LogCapture log;
    const Json::Value value = parsedList(TObjectProcesses::kCmd | TObjectProcesses::kEnv |
                                         TObjectProcesses::kPid);
    const Json::Value& processes = value["processes"];
    ASSERT_EQ(4u, processes.size());
    for (Json::ArrayIndex i = 0; i < 4; ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(std::stoi(c.pid), processes[i]["pid"].asInt());
        EXPECT_EQ(c.cmd, processes[i]["cmd"].asString()) << c.pid;
        const std::string position = processes[i]["xenv"].asString();
        // The "xenv" of a process is a position written as a string. It serves twice: as the index
        // into the table and as the key inside that entry.
        EXPECT_EQ(c.env, value["xenv"][std::stoi(position)][position].asString()) << c.pid;
    }
    EXPECT_EQ(processes[1]["xenv"], processes[3]["xenv"]);
    // Four processes share three entries, since 2 and 4 differ only past the cap. Sharing
    // therefore goes by the text after cutting.
    EXPECT_EQ(3u, value["xenv"].size());
    // The four cuts are the command lines of 2 and 3 and the environments of 2 and 4. The cut of 4
    // counts although its text adds no new entry, and one warning sums up the whole read.
    EXPECT_EQ(std::vector<std::string>{cutWarning(4)}, log.messages(DLOG_WARN));
    EXPECT_TRUE(errors.empty());
}

TEST_F(ProcessList, CeilingCutsTheLargestFieldsFirst) {
    // A field cut at the cap takes 65,543 bytes of the ceiling as JSON
    // writes it (the cap, the marker, two quotation marks).  After one of
    // 40,002 bytes, 63 of them fit and leave 25,093 bytes.
    const size_t cap = TProcessListBounds::kFieldCap;
    const std::string cut = TProcessListBounds::kCutMarker;
    const size_t quoted = cap + cut.size() + 2;
    const std::string medium(40000, 'm');
    const size_t giants = (TProcessListBounds::kListCeiling - medium.size() - 2) / quoted;
    const size_t left = TProcessListBounds::kListCeiling - medium.size() - 2 - giants * quoted;
    ASSERT_EQ(63u, giants);
    ASSERT_EQ(25093u, left);
    const std::string giant(cap + 1, 'x');
    const std::string kept = std::string(cap, 'x') + cut;
    struct Case {
        std::string cmdline;
        std::string cmd;
    };
    std::vector<Case> cases;
    cases.push_back({medium, medium});
    // The last two give way to later, shorter fields.
    for (size_t i = 0; i < giants; ++i) {
        cases.push_back({giant, i < giants - 2 ? kept : cut});
    }
    cases.push_back({giant, cut});  // as large as the largest: it gives way itself
    cases.push_back({std::string(left - 1, 'y'), std::string(left - 1, 'y')});  // the 63rd goes
    cases.push_back({std::string(30000, 'w'), std::string(30000, 'w')});        // fits
    cases.push_back({std::string(36000, 'u'), std::string(36000, 'u')});        // the 62nd goes
    cases.push_back({std::string(TProcessListBounds::kSmallField - 2, 'v'),
                     std::string(TProcessListBounds::kSmallField - 2, 'v')});  // never charged
    for (size_t i = 0; i < cases.size(); ++i) {
        process(std::to_string(100 + i), "p", 0, 0, cases[i].cmdline);
    }
    LogCapture log;
    const Json::Value value = parsedList(TObjectProcesses::kCmd | TObjectProcesses::kPid);
    const Json::Value& processes = value["processes"];
    ASSERT_EQ(cases.size(), processes.size());
    for (Json::ArrayIndex i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(static_cast<int>(100 + i), processes[i]["pid"].asInt());
        const std::string cmd = processes[i]["cmd"].asString();
        EXPECT_EQ(cases[i].cmd, cmd) << "process " << 100 + i << ": " << cmd.size() << " bytes";
    }
    EXPECT_LE(listSize, TProcessListBounds::kListCeiling + 40 * cases.size());
    // Each giant is counted once, when it was cut at the cap.
    EXPECT_EQ(std::vector<std::string>{cutWarning(giants + 1)}, log.messages(DLOG_WARN));
}

TEST_F(ProcessList, AncestorChainsKeepTheirShare) {
    // 64 giant command lines fill the ceiling of the other fields, 3 MiB:
    // 47 of them fit.  Three ancestor chains of 30,002 bytes each still fit
    // in the ancestors' share.
    const size_t cap = TProcessListBounds::kFieldCap;
    const std::string cut = TProcessListBounds::kCutMarker;
    const size_t quoted = cap + cut.size() + 2;
    const size_t fitting =
        (TProcessListBounds::kListCeiling - TProcessListBounds::kAncestorShare) / quoted;
    ASSERT_EQ(47u, fitting);
    const std::string ancestor(30000, 'a');
    process("1", ancestor, 0, 0, "init");
    for (int pid = 2; pid < 5; ++pid) {
        process(std::to_string(pid), "child", 1, 0, "c");
    }
    const size_t giants = 64;
    for (size_t i = 0; i < giants; ++i) {
        process(std::to_string(100 + i), "g", 0, 0, std::string(cap + 1, 'x'));
    }
    LogCapture log;
    const Json::Value value = parsedList(TObjectProcesses::kCmd | TObjectProcesses::kParent |
                                         TObjectProcesses::kPid);
    const Json::Value& processes = value["processes"];
    ASSERT_EQ(4 + giants, processes.size());
    EXPECT_EQ("", processes[0]["parent"].asString());
    for (Json::ArrayIndex i = 1; i < 4; ++i) {
        EXPECT_EQ(ancestor, processes[i]["parent"].asString()) << i;
    }
    for (Json::ArrayIndex i = 0; i < giants; ++i) {
        const std::string expected = i < fitting ? std::string(cap, 'x') + cut : cut;
        EXPECT_EQ(expected, processes[4 + i]["cmd"].asString()) << 100 + i;
    }
    EXPECT_EQ(std::vector<std::string>{cutWarning(giants)}, log.messages(DLOG_WARN));
}

TEST_F(ProcessList, LongAncestorChainIsCut) {
    const size_t cap = TProcessListBounds::kFieldCap;
    const std::string a(30000, 'a');
    const std::string b(30000, 'b');
    const std::string c(30000, 'c');
    process("1", a, 0, 0);
    process("2", b, 1, 0);
    process("3", c, 2, 0);
    process("4", "leaf", 3, 0);
    LogCapture log;
    const Json::Value value = parsedList(TObjectProcesses::kParent | TObjectProcesses::kPid);
    const Json::Value& processes = value["processes"];
    ASSERT_EQ(4u, processes.size());
    // Two names and a blank are 60,001 bytes, which is under the cap, so this chain stays whole.
    EXPECT_EQ(b + " " + a, processes[2]["parent"].asString());
    // The full chain is 90,002 bytes. The nearest ancestors come first and survive the cut: c, b
    // and their blanks take 60,002 bytes, which leaves 5,534 bytes of a.
    EXPECT_EQ((c + " " + b + " " + a).substr(0, cap) + TProcessListBounds::kCutMarker,
              processes[3]["parent"].asString());
    EXPECT_EQ(std::vector<std::string>{cutWarning(1)}, log.messages(DLOG_WARN));
}

// A process whose memory map stays locked (one of its threads faults a page
// of its own hung file system while another waits to change the map): the
// reads of its command line and environment never return.  The list ends,
// the process keeps its record with the fallbacks, each lost read has its
// record, and no more than one call per process is left behind.
TEST_F(ProcessList, ReadsThatWaitForALockedMemoryMapEndAtTheirDeadline) {
    process("1", "init", 0, 0, "init", "A=1", "/sbin/init");
    process("20", "locked", 1, 1000, "locked", "B=2", "/bin/locked");
    qeltest::FakeFileSystem fake;
    fake.hangWhen(qeltest::FsCall::kRead, "cmdline");
    observer->setFileSystem(&fake);
    qel::TCallBudget budget;
    observer->setCycleBudget(&budget);
    const auto begin = std::chrono::steady_clock::now();
    const Json::Value list = parsedList(TObjectProcesses::kName | TObjectProcesses::kCmd |
                                        TObjectProcesses::kEnv | TObjectProcesses::kPid);
    const auto took = std::chrono::steady_clock::now() - begin;
    observer->setCycleBudget(nullptr);
    // Two stuck reads, one per process, each about its 2 s.
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_EQ(2, qel::TMountProbe::stuckCalls());
    ASSERT_EQ(2u, list["processes"].size());
    EXPECT_EQ("?", list["processes"][1]["cmd"].asString());
    EXPECT_EQ("locked", list["processes"][1]["name"].asString());
    EXPECT_EQ((std::vector<std::string>{"console: Cannot read " + root + "/1/cmdline",
                                        "console: Cannot read " + root + "/1/environ",
                                        "console: Cannot read " + root + "/20/cmdline",
                                        "console: Cannot read " + root + "/20/environ"}),
              records());
    EXPECT_EQ(2, fake.count(qeltest::FsCall::kRead, "cmdline"));
    // The environment was not read: its process's call is pending.
    EXPECT_EQ(0, fake.count(qeltest::FsCall::kRead, "environ"));
    fake.release();
    for (int i = 0; i < 500 && qel::TMountProbe::stuckCalls() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(0, qel::TMountProbe::stuckCalls());
    observer->setFileSystem(nullptr);
    // The readers left behind ended with their calls; the next list gets a
    // reader of its own and reads everything at once.
    errors.clear();
    const auto again = std::chrono::steady_clock::now();
    const Json::Value later = parsedList(TObjectProcesses::kName | TObjectProcesses::kCmd);
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(1));
    ASSERT_EQ(2u, later["processes"].size());
    EXPECT_EQ("locked", later["processes"][1]["cmd"].asString());
    EXPECT_TRUE(records().empty());
}

TEST_F(ProcessList, EachFileIsReadOnce) {
    process("1", "init", 0, 0, "init", "A=1", "/sbin/init");
    process("2", "kthreadd", 0, 0);
    process("20", "session", 1, 1000, "session", "A=1", "/bin/session");
    for (int pid = 30; pid < 34; ++pid) {
        process(std::to_string(pid), "worker", 20 + pid % 2, 0, "w", "B=2", "/bin/w");
    }
    file("40", "stat", statLine("40", "no-status", 1, 1));
    qeltest::FakeFileSystem fake;
    observer->setFileSystem(&fake);
    TObjectProcesses object(5, true, 511, 1);
    const bool read = object.readIntoBuffer(observer, errors);
    observer->setFileSystem(nullptr);
    ASSERT_TRUE(read);
    // Every open and link read of a process's folder or files, by path.
    std::map<std::string, int> accesses;
    for (const qeltest::FsCallRecord& call : fake.calls()) {
        if ((call.call == qeltest::FsCall::kOpen || call.call == qeltest::FsCall::kReadLink) &&
            call.path.compare(0, root.size() + 1, root + "/") == 0) {
            ++accesses[call.path];
        }
    }
    // Ancestors are named from the stat files read once for all processes,
    // also for those that are not listed.
    std::map<std::string, int> expected;
    for (const char* pid : {"1", "2", "20", "30", "31", "32", "33", "40"}) {
        const std::string process = root + "/" + pid;
        expected[process] = 1;
        expected[process + "/stat"] = 1;
        expected[process + "/status"] = 1;
        if (std::string(pid) != "20" && std::string(pid) != "40") {
            expected[process + "/cmdline"] = 1;
            expected[process + "/environ"] = 1;
            expected[process + "/exe"] = 1;
        }
    }
    EXPECT_EQ(expected, accesses);
    EXPECT_NE(std::string::npos,
              object.getData().find("\"name\":\"worker\",\"parent\":\"session init\""));
}

// Process folders that go (or are replaced by another process's) when a
// reader opens one of their files, as when the process ends meanwhile.
class EndedProcesses : public ProcessList {
protected:
    void SetUp() override {
        ProcessList::SetUp();
        vanishedTo = dir.path("vanished");
        ASSERT_EQ(0, mkdir(vanishedTo.c_str(), 0755));
        observer->setFileSystem(&fake);
    }
    void TearDown() override { observer->setFileSystem(nullptr); }

    // The folder of process `pid` goes (is renamed away) just before its
    // `file` is opened; `replaced`: another folder takes its place.
    void vanishAt(const std::string& pid, const std::string& file, bool replaced) {
        const std::string folder = root + "/" + pid;
        const std::string to = vanishedTo + "/" + pid;
        fake.beforeCallOnPath(qeltest::FsCall::kOpen, folder + "/" + file,
                              [this, folder, to, replaced] {
                                  ASSERT_EQ(0, rename(folder.c_str(), to.c_str())) << folder;
                                  if (replaced) {
                                      ASSERT_EQ(0, mkdir(folder.c_str(), 0755)) << folder;
                                  }
                                  ++vanished;
                              });
    }

    qeltest::FakeFileSystem fake;
    std::string vanishedTo;
    int vanished = 0;
};

TEST_F(EndedProcesses, ListLeavesOutWhatWentWithoutRecord) {
    process("1", "init", 0, 0);
    // No status in any of them: 7 goes, 8 is replaced, 9 stays.
    for (const char* pid : {"7", "8", "9"}) {
        file(pid, "stat", statLine(pid, "short-lived", 1, 1));
    }
    vanishAt("7", "status", false);
    vanishAt("8", "status", true);
    EXPECT_EQ("{\"processes\":[{\"name\":\"init\"}]}", list(false, 1, 1));
    EXPECT_EQ(2, vanished);
    EXPECT_EQ(std::vector<std::string>{"console: Cannot read " + root + "/9"}, records());
}

TEST_F(EndedProcesses, MemoryLinesLeaveOutWhatWentWithoutRecord) {
    file("2", "comm", "init\n");
    file("2", "statm", "1 2 3 4 0 5 0\n");
    // 7 and 9 have no comm, 8 and 10 no statm; 7 goes, 8 is replaced.
    ASSERT_EQ(0, mkdir((root + "/7").c_str(), 0755));
    ASSERT_EQ(0, mkdir((root + "/9").c_str(), 0755));
    file("8", "comm", "ending\n");
    file("10", "comm", "stuck\n");
    vanishAt("7", "comm", false);
    vanishAt("8", "statm", true);
    std::vector<std::string> lines;
    EXPECT_TRUE(observer->readProcessesMemory(lines, 5, errors));
    EXPECT_EQ(2, vanished);
    EXPECT_EQ(std::vector<std::string>{"2 init 1 2 3 4 0 5 0"}, lines);
    EXPECT_EQ((std::vector<std::string>{"console: Cannot read " + root + "/10/statm",
                                        "console: Cannot read " + root + "/9/comm"}),
              records());
}

}  // namespace
