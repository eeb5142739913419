// The observer's proc readers, mount-table and file-system figures, and the
// memory lines, over fixture proc trees.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "ErrorRecords.h"
#include "FakeFileSystem.h"
#include "LogCapture.h"
#include "ProcRootTest.h"
#include "dlog.h"
#include "observer/TErrorKovLogMsg.h"
#include "observer/TErrorSimpleConsoleMsg.h"
#include "observer/TObserver.h"
#include "utils/enumprocdir.h"

namespace {

using qeltest::LogCapture;

// A temporary proc root with helpers to lay out its files.
class ProcTreeTest : public qeltest::ProcRootTest {
protected:
    // A process directory with a comm and a statm file.
    void process(const std::string& pid, const std::string& comm, const std::string& statm) {
        file(pid + "/comm", comm);
        file(pid + "/statm", statm);
    }
};

TEST_F(ProcTreeTest, ProcfsFileText) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // Zero bytes, which separate arguments in procfs, become blanks, and blanks at the end are
    // cut: "a\0b\0" turns into "a b " and then "a b". A final line feed stays, and a text of
    // nothing but blanks is not cut at all. The long case checks that 10000 characters come whole.
    const Case cases[] = {
        {std::string("a\0b\0", 4), "a b"},
        {std::string("bash\0-c\0echo  \0\0", 16), "bash -c echo"},
        {"line\n", "line\n"},
        {"   ", "   "},
        {std::string(10000, 'x') + "  ", std::string(10000, 'x')},
    };
    for (const Case& c : cases) {
        file("f", c.bytes);
        std::string text = "stale";
        EXPECT_TRUE(observer->readProcfsFile(root + "/f", text));
        EXPECT_EQ(c.text, text);
    }
}

// An empty file and a missing one are treated alike: the call succeeds, the old text is cleared
// and only a debug line is logged. A process may end at any moment, so its files can vanish
// between listing and reading. Only a read that fails after opening returns false, with a warning.
TEST_F(ProcTreeTest, ProcfsFileWithoutBytes) {
    file("empty", "");
    for (const std::string& path : {root + "/empty", root + "/missing"}) {
        LogCapture log;
        std::string text = "stale";
        EXPECT_TRUE(observer->readProcfsFile(path, text));
        EXPECT_EQ("", text);
        EXPECT_TRUE(log.has(DLOG_DEBUG, "No bytes read from " + path));
    }
    // A folder opens but cannot be read.
    LogCapture log;
    std::string text = "stale";
    EXPECT_FALSE(observer->readProcfsFile(root, text));
    EXPECT_EQ("", text);
    EXPECT_TRUE(log.has(DLOG_WARN, "Cannot read " + root));
}

// An entry counts when its name is all digits and it leads to a directory. The link 77 is followed
// and kept, 78 points nowhere and 42 is a plain file, so both are left out. Byte order compares
// the names as text, which puts 10 before 2.
TEST_F(ProcTreeTest, ProcessDirectoriesInByteOrder) {
    for (const char* name : {"2", "10", "1", "self", "1a", "300"}) {
        ASSERT_EQ(0, mkdir((root + "/" + name).c_str(), 0755));
    }
    file("42", "a file, not a process");
    ASSERT_EQ(0, symlink("300", (root + "/77").c_str()));
    ASSERT_EQ(0, symlink("nowhere", (root + "/78").c_str()));
    std::vector<std::string> dirs;
    observer->listProcessDirs(dirs);
    EXPECT_EQ((std::vector<std::string>{root + "/1", root + "/10", root + "/2", root + "/300",
                                        root + "/77"}),
              dirs);
}

TEST_F(ProcTreeTest, UnreadableProcessFolderKeepsTheList) {
    LogCapture log;
    std::vector<std::string> dirs = {"kept"};
    const std::string missing = dir.path("a\"b&c");
    qel::enumProcDir(missing, dirs);
    EXPECT_EQ(std::vector<std::string>{"kept"}, dirs);
    // The path is logged in quotes with & as the escape character: a quote inside it becomes &"
    // and an & is doubled, so a"b&c reads a&"b&&c.
    EXPECT_TRUE(log.has(DLOG_WARN, "Error reading \"" + dir.path("a&\"b&&c") + "\""));
}

// Only the number at the start counts: 2 sorts before 10 although its text is greater, and "7" and
// "7 z" are equal, so neither is less. A text without a number sorts below 1.
TEST(ObserverNumbers, LessByNumber) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    const Case cases[] = {
        {"2 x", "10 y", true}, {"10 y", "2 x", false}, {"7", "7 z", false},
        {"x", "1", true},      {"-3 a", "0", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.less, qel::TObserver::lessByNumber(c.a, c.b)) << c.a << " < " << c.b;
    }
}

// The source column decides as well as the type: "none" is left out although its type is ext4. A
// source is listed once, at its first mount point, so the second /dev/root line adds nothing.
// Mount points keep the table's octal escapes, which statDrive decodes later.
TEST_F(ProcTreeTest, PermanentDrives) {
    struct Case {
        const char* table;
        std::vector<std::string> mountPoints;
        std::vector<std::string> types;
        const char* record;
    };
    const Case cases[] = {
        {"/dev/root / ext4 rw 0 0\n"
         "proc /proc proc rw 0 0\n"
         "sysfs /sys sysfs rw 0 0\n"
         "tmpfs /run tmpfs rw 0 0\n"
         "none /x ext4 rw 0 0\n"
         "rootfs / rootfs rw 0 0\n"
         "short line\n"
         "/dev/mmcblk0p3 /opt ext4 rw 0 0\n"
         "/dev/root /mnt/again ext4 ro 0 0\n"
         "//server/share /mnt/with\\040blank cifs rw 0 0\n",
         {"/", "/opt", "/mnt/with\\040blank"},
         {"ext4", "ext4", "cifs"},
         ""},
        {"proc /proc proc rw 0 0\nsysfs /sys sysfs rw 0 0\ntmpfs /run tmpfs rw 0 0\n",
         {},
         {},
         "log 8: No non-temporary fs"},
        {"", {}, {}, "log 8: No non-temporary fs"},
    };
    for (const Case& c : cases) {
        file("1/mounts", c.table);
        errors.clear();
        std::vector<std::string> mountPoints;
        std::vector<std::string> types;
        // An empty expected record stands for success, so the same field gives both the expected
        // return value and the expected list of records.
        EXPECT_EQ(*c.record == '\0', observer->readDrives(mountPoints, types, 5, errors));
        EXPECT_EQ(c.mountPoints, mountPoints);
        EXPECT_EQ(c.types, types);
        EXPECT_EQ(*c.record == '\0' ? std::vector<std::string>{}
                                    : std::vector<std::string>{c.record},
                  records());
    }
}

// Without the table the record differs from that for a table listing only temporary file systems,
// so the two causes can be told apart.
TEST_F(ProcTreeTest, NoMountTableOfProcess1) {
    std::vector<std::string> mountPoints;
    std::vector<std::string> types;
    EXPECT_FALSE(observer->readDrives(mountPoints, types, 5, errors));
    EXPECT_EQ(std::vector<std::string>{"log 8: Cannot read mounts"}, records());
}

// Figures past 32 bits in every count, for every statvfs the double lets
// through.
struct statvfs hugeFigures() {
    struct statvfs st;
    memset(&st, 0, sizeof(st));
    const uint64_t big = (1ull << 32) + 5;
    st.f_fsid = 0xFFFFFFFFul;
    st.f_bsize = 4096;
    st.f_frsize = 1024;
    st.f_blocks = static_cast<fsblkcnt_t>(big);
    st.f_bfree = static_cast<fsblkcnt_t>(big + 1);
    st.f_bavail = 3;
    st.f_files = static_cast<fsfilcnt_t>(big + 2);
    st.f_ffree = 4;
    st.f_favail = 0;
    st.f_flag = ST_RDONLY | ST_NOSUID;
    return st;
}

const char kHugeLine[] = "sid:4294967295 bs:4096 fbs:1024 b:5 bf:6 ba:3 fn:7 ff:4 fa:0 ro";

// A file-system double for the observer's statvfs.  Never freed, since a
// probe thread may still call one after its test; they stay reachable
// from here.
qeltest::FakeFileSystem& newStatFileSystem() {
    static std::vector<qeltest::FakeFileSystem*>* made =
        new std::vector<qeltest::FakeFileSystem*>();
    made->push_back(new qeltest::FakeFileSystem());
    made->back()->answerStatvfs(hugeFigures());
    return *made->back();
}

// The paths of the statvfs calls of `fs`, in order.
std::vector<std::string> statvfsPaths(const qeltest::FakeFileSystem& fs) {
    std::vector<std::string> paths;
    for (const qeltest::FsCallRecord& call : fs.calls()) {
        if (call.call == qeltest::FsCall::kStatvfs) {
            paths.push_back(call.name);
        }
    }
    return paths;
}

// The mount table of process 1, the process folders and their files are
// read through the observer's file system: a call there that fails loses what it read,
// with its record.
TEST_F(ProcTreeTest, FailedReadsThroughTheFileSystemAreRecorded) {
    struct Case {
        qeltest::FsCall call;
        const char* suffix;
        std::vector<std::string> records;
    };
    file("1/mounts", "/dev/root / ext4 rw 0 0\n");
    process("12", "sh\n", "6 5 4 3 0 2 0\n");
    const Case cases[] = {
        {qeltest::FsCall::kRead, "/1/mounts", {"log 8: Cannot read mounts"}},
        {qeltest::FsCall::kOpen, "/1/mounts", {"log 8: Cannot read mounts"}},
        {qeltest::FsCall::kStatus, "/1/mounts", {"log 8: Cannot read mounts"}},
        {qeltest::FsCall::kReadEntries, "/proc", {"console: No processes read"}},
        {qeltest::FsCall::kRead, "statm",
         {"console: Cannot read " + root + "/1/comm", "console: Cannot read " + root + "/12/statm"}},
    };
    for (const Case& c : cases) {
        qeltest::FakeFileSystem& fs = newStatFileSystem();
        fs.failWhen(c.call, c.suffix, EIO);
        observer->setFileSystem(&fs);
        errors.clear();
        std::string text;
        observer->readUsage(text, 5, errors);
        EXPECT_EQ(c.records, records()) << c.suffix;
        EXPECT_EQ(1, fs.count(c.call, c.suffix)) << c.suffix;
    }
}

TEST_F(ProcTreeTest, DriveFiguresAreWrittenAs32BitNumbers) {
    qeltest::FakeFileSystem& fs = newStatFileSystem();
    observer->setFileSystem(&fs);
    LogCapture log;
    EXPECT_EQ(kHugeLine, observer->statDrive("/mnt/with\\040blank\\011tab\\134x", "ext4"));
    EXPECT_TRUE(log.has(DLOG_WARN, kHugeLine));
    // The escapes are decoded for the call only.
    EXPECT_EQ(std::vector<std::string>{"/mnt/with blank\ttab\\x"}, statvfsPaths(fs));
}

TEST_F(ProcTreeTest, FailedDriveStatGivesTheErrorNumber) {
    LogCapture log;
    EXPECT_EQ("error:2", observer->statDrive(dir.path("absent")));
    EXPECT_TRUE(log.has(DLOG_WARN, "error stat " + dir.path("absent")));
    // A real folder whose name the table writes with an escaped blank.
    ASSERT_EQ(0, mkdir(dir.path("a b").c_str(), 0755));
    // Were the escape passed on undecoded, no folder of that name would exist and the result would
    // be error:2, as above.
    const std::string line = observer->statDrive(dir.path("a\\040b"), "ext4");
    EXPECT_EQ(0u, line.find("sid:")) << line;
    EXPECT_NE(std::string::npos, line.find(" rw")) << line;
}

// Sets errno, as any library call made while logging might.
void clobberingHook(void*, log_id_t, int, const char*, const char*) {
    errno = EIO;
}

TEST_F(ProcTreeTest, ErrorNumberIsTakenBeforeLogging) {
    qeltest::FakeFileSystem& fs = newStatFileSystem();
    fs.failWhen(qeltest::FsCall::kStatvfs, "/x", EACCES);
    observer->setFileSystem(&fs);
    dlog_set_hook(&clobberingHook, nullptr);
    const std::string text = observer->statDrive("/x");
    dlog_set_hook(nullptr, nullptr);
    EXPECT_EQ("error:13", text);
}

TEST_F(ProcTreeTest, FileSystemThatHangsTimesOut) {
    // A statvfs that blocks until the test lets it go, as one on a file
    // system whose server is gone.
    qeltest::FakeFileSystem& fs = newStatFileSystem();
    fs.hangWhen(qeltest::FsCall::kStatvfs, "/mnt/gone");
    observer->setFileSystem(&fs);
    LogCapture log;
    EXPECT_EQ("error:110", observer->statDrive("/mnt/gone", "fuseblk"));
    EXPECT_TRUE(log.has(DLOG_WARN, "error stat /mnt/gone"));
    EXPECT_EQ(1, fs.count(qeltest::FsCall::kStatvfs, "/mnt/gone"));
    EXPECT_EQ(1, fs.countOffThread(qeltest::FsCall::kStatvfs, "/mnt/gone",
                                   std::this_thread::get_id()));
    // Still pending: answered at once, without another probe.
    EXPECT_EQ("error:110", observer->statDrive("/mnt/gone", "fuseblk"));
    EXPECT_EQ(1, fs.count(qeltest::FsCall::kStatvfs, "/mnt/gone"));
    // Another drive still gets its figures, from a new probe.
    EXPECT_EQ(kHugeLine, observer->statDrive("/mnt/other", "ext4"));
    fs.release();
    // Once the server answers again the figures come back.
    std::string line;
    for (int i = 0; i < 200 && line.compare(0, 4, "sid:") != 0; ++i) {
        line = observer->statDrive("/mnt/gone", "fuseblk");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(kHugeLine, line);
}

TEST(DriveStatTypes, EveryTypeUsesTheOneReusedProbe) {
    // Any file system may hang its statvfs (a FUSE daemon behind fuseblk, an
    // automounter): every call runs on a probe, the same one each time.
    const char* const types[] = {"nfs",  "nfs4",    "cifs",   "fuse", "fuse.sshfs", "fuseblk",
                                 "autofs", "ext4",  "vfat",   "exfat", ""};
    LogCapture log;
    qeltest::FakeFileSystem& fs = newStatFileSystem();
    qel::TObserver observer;
    observer.setFileSystem(&fs);
    for (const char* type : types) {
        const std::string line = observer.statDrive(std::string("/mnt/") + type, type);
        EXPECT_EQ(0u, line.find("sid:")) << type << ": " << line;
    }
    const std::vector<qeltest::FsCallRecord> calls = fs.calls();
    ASSERT_EQ(sizeof(types) / sizeof(types[0]), calls.size());
    for (const qeltest::FsCallRecord& call : calls) {
        EXPECT_EQ(qeltest::FsCall::kStatvfs, call.call) << call.name;
        EXPECT_NE(std::this_thread::get_id(), call.thread) << call.name;
        EXPECT_EQ(calls.front().thread, call.thread) << call.name;
    }
}

// The name holds a real backslash followed by 012, then a real line feed. The backslash becomes
// \134 and the line feed \012, so the two stay distinct; the final line feed, which ends the comm
// file, is dropped.
TEST_F(ProcTreeTest, MemoryLinesEscapeABackslashToo) {
    // Written out, a line feed's escape would read back as a line feed.
    process("8", "a\\012b\nc\n", "8 8 8 8 0 8 0\n");
    std::vector<std::string> lines;
    EXPECT_TRUE(observer->readProcessesMemory(lines, 5, errors));
    EXPECT_EQ(std::vector<std::string>{"8 a\\134012b\\012c 8 8 8 8 0 8 0"}, lines);
}

// Each line joins the pid, the name and the statm figures. The folders are listed in byte order,
// with 10 first, so the lines are sorted again by number. A process that cannot be read costs one
// record and its own line, while the call still succeeds. Process 3 has one byte in its comm file,
// so it counts as live, and its empty name leaves two blanks in a row.
TEST_F(ProcTreeTest, MemoryLinesByProcessNumber) {
    process("10", "sh\n", "10 2 1 1 0 1 0\n");
    process("2", "init\n", "20 3 2 1 0 2 0\n");
    // A live process with an empty name keeps its line; a name with line
    // breaks cannot start another one.
    process("3", "\n", "1 1 1 1 0 1 0\n");
    process("4", "a\nb\rc\n", "4 4 4 4 0 4 0\n");
    // Ended while being read: its files give no bytes.
    process("5", "", "5 5 5 5 0 5 0\n");
    process("6", "gone\n", "");
    ASSERT_EQ(0, mkdir((root + "/7").c_str(), 0755));
    std::vector<std::string> lines;
    EXPECT_TRUE(observer->readProcessesMemory(lines, 5, errors));
    EXPECT_EQ((std::vector<std::string>{"2 init 20 3 2 1 0 2 0", "3  1 1 1 1 0 1 0",
                                        "4 a\\012b\\015c 4 4 4 4 0 4 0", "10 sh 10 2 1 1 0 1 0"}),
              lines);
    EXPECT_EQ((std::vector<std::string>{"console: Cannot read " + root + "/5/comm",
                                        "console: Cannot read " + root + "/6/statm",
                                        "console: Cannot read " + root + "/7/comm"}),
              records());
}

// With no process folder at all the call fails, unlike a run in which single processes are
// skipped.
TEST_F(ProcTreeTest, NoProcessForMemoryLines) {
    std::vector<std::string> lines;
    EXPECT_FALSE(observer->readProcessesMemory(lines, 5, errors));
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(std::vector<std::string>{"console: No processes read"}, records());
}

TEST_F(ProcTreeTest, UsageText) {
    observer->setFileSystem(&newStatFileSystem());
    const std::string figures = kHugeLine;
    file("1/mounts", "/dev/root / ext4 rw 0 0\nproc /proc proc rw 0 0\n");
    // The only process folder, 1's, has no comm: the memory part is empty.
    std::string text = "stale";
    EXPECT_TRUE(observer->readUsage(text, 5, errors));
    EXPECT_EQ("disk usage:\n/ ext4 " + figures + "\n\nmemory usage:\n", text);
    EXPECT_EQ(std::vector<std::string>{"console: Cannot read " + root + "/1/comm"}, records());

    errors.clear();
    process("1", "init\n", "1 2 3 4 0 5 0\n");
    process("12", "sh\n", "6 5 4 3 0 2 0\n");
    EXPECT_TRUE(observer->readUsage(text, 5, errors));
    EXPECT_EQ("disk usage:\n/ ext4 " + figures +
                  "\n\nmemory usage:\n1 init 1 2 3 4 0 5 0\n12 sh 6 5 4 3 0 2 0\n",
              text);
    EXPECT_TRUE(errors.empty());

    file("1/mounts", "tmpfs /run tmpfs rw 0 0\n");
    EXPECT_FALSE(observer->readUsage(text, 5, errors));
    EXPECT_EQ(0u, text.find("disk usage:\n/ ext4 "));
    EXPECT_EQ(std::vector<std::string>{"log 8: No non-temporary fs"}, records());
}

// A missing root raises, whereas enumProcDir only logs a folder it cannot read and leaves the list
// alone. Callers of listProcessDirs therefore have to expect an exception.
TEST_F(ProcTreeTest, MissingProcRootRaises) {
    observer->setProcPath(dir.path("absent"));
    std::vector<std::string> dirs;
    EXPECT_THROW(observer->listProcessDirs(dirs), std::runtime_error);
}

}  // namespace
