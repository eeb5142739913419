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
    // The statvfs replacement is static and would outlive the test's observer; null puts the
    // system's own call back for the next test.
    void TearDown() override { qel::TObserver::setStatvfsFunction(nullptr); }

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

// statvfs stand-ins.
std::vector<std::string> statvfsPaths;

int hugeStatvfs(const char* path, struct statvfs* st) {
    statvfsPaths.push_back(path);
    memset(st, 0, sizeof(*st));
    // Just past 32 bits, so that the cut to 32 bits shows: 2^32 + 5 is written as 5, the next two
    // values as 6 and 7.
    const uint64_t big = (1ull << 32) + 5;
    st->f_fsid = 0xFFFFFFFFul;
    st->f_bsize = 4096;
    st->f_frsize = 1024;
    st->f_blocks = static_cast<fsblkcnt_t>(big);
    st->f_bfree = static_cast<fsblkcnt_t>(big + 1);
    st->f_bavail = 3;
    st->f_files = static_cast<fsfilcnt_t>(big + 2);
    st->f_ffree = 4;
    st->f_favail = 0;
    // The read-only flag becomes the "ro" at the end of the line; the other flag must not appear
    // in it.
    st->f_flag = ST_RDONLY | ST_NOSUID;
    return 0;
}

int deniedStatvfs(const char*, struct statvfs*) {
    errno = EACCES;
    return -1;
}

TEST_F(ProcTreeTest, DriveFiguresAreWrittenAs32BitNumbers) {
    statvfsPaths.clear();
    qel::TObserver::setStatvfsFunction(&hugeStatvfs);
    LogCapture log;
    const std::string line = "sid:4294967295 bs:4096 fbs:1024 b:5 bf:6 ba:3 fn:7 ff:4 fa:0 ro";
    // \040 is a blank, \011 a tab and \134 a backslash in octal, as the mount table writes them.
    EXPECT_EQ(line, observer->statDrive("/mnt/with\\040blank\\011tab\\134x", "ext4"));
    EXPECT_TRUE(log.has(DLOG_WARN, line));
    // The escapes are decoded for the call only.
    EXPECT_EQ(std::vector<std::string>{"/mnt/with blank\ttab\\x"}, statvfsPaths);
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
    qel::TObserver::setStatvfsFunction(&deniedStatvfs);
    dlog_set_hook(&clobberingHook, nullptr);
    const std::string text = observer->statDrive("/x");
    // The hook is global, so it is removed before the check, which may itself end the test.
    dlog_set_hook(nullptr, nullptr);
    EXPECT_EQ("error:13", text);
}

// A statvfs that blocks until the test lets it go, as one on a file system
// whose server is gone.
struct Gate {
    // Guards open and caller, which the probe thread and the test both touch. The counter is
    // atomic instead, so the test can read it without the lock.
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> calls{0};
    std::thread::id caller;
};
// The statvfs replacement is a plain function pointer and cannot carry state, so it finds its gate
// here. A test must set this before it installs blockingStatvfs.
Gate* gate = nullptr;

// A new gate.  Gates are never freed, since a probe thread may still refer
// to one after its test; they stay reachable from here.
Gate* newGate() {
    // The vector lives on the heap so that it is not destroyed at exit either, when a probe may
    // still be waiting on a gate.
    static std::vector<Gate*>* gates = new std::vector<Gate*>();
    gates->push_back(new Gate());
    return gates->back();
}

int blockingStatvfs(const char* path, struct statvfs* st) {
    // Counted before the wait, so that a test sees a call that has started and not returned.
    ++gate->calls;
    {
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->caller = std::this_thread::get_id();
        // The condition is tested first, so a gate that is already open lets the call through at
        // once, and a wakeup without opening goes back to waiting.
        gate->opened.wait(lock, [] { return gate->open; });
    }
    return hugeStatvfs(path, st);
}

// The first call gives up with 110, ETIMEDOUT on Linux, while its probe stays blocked on another
// thread. Until that probe returns, the same drive is answered with the same error and no further
// probe, so repeated calls cannot pile up threads. Other drives are not held up by it.
TEST_F(ProcTreeTest, FileSystemThatHangsTimesOut) {
    gate = newGate();
    qel::TObserver::setStatvfsFunction(&blockingStatvfs);
    LogCapture log;
    EXPECT_EQ("error:110", observer->statDrive("/mnt/gone", "fuseblk"));
    EXPECT_TRUE(log.has(DLOG_WARN, "error stat /mnt/gone"));
    EXPECT_EQ(1, gate->calls.load());
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        EXPECT_NE(std::this_thread::get_id(), gate->caller);
    }
    // Still pending: answered at once, without another probe.
    EXPECT_EQ("error:110", observer->statDrive("/mnt/gone", "fuseblk"));
    EXPECT_EQ(1, gate->calls.load());
    // Another drive still gets its figures, from a new probe.
    statvfsPaths.clear();
    qel::TObserver::setStatvfsFunction(&hugeStatvfs);
    EXPECT_EQ(0u, observer->statDrive("/mnt/other", "ext4").find("sid:"));
    // From here on new calls for /mnt/gone go through the gate again; once it is open they give
    // the figures without blocking.
    qel::TObserver::setStatvfsFunction(&blockingStatvfs);
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->open = true;
    }
    gate->opened.notify_all();
    // Once the server answers again the figures come back.
    std::string line;
    // The released probe needs a moment to finish, and until then calls may still report the
    // timeout. Up to 200 tries, 10 ms apart, leave it about two seconds; the loop ends at the
    // first line with figures.
    for (int i = 0; i < 200 && line.compare(0, 4, "sid:") != 0; ++i) {
        line = observer->statDrive("/mnt/gone", "fuseblk");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ("sid:4294967295 bs:4096 fbs:1024 b:5 bf:6 ba:3 fn:7 ff:4 fa:0 ro", line);
}

TEST(DriveStatTypes, EveryTypeUsesTheOneReusedProbe) {
    // Any file system may hang its statvfs (a FUSE daemon behind fuseblk, an
    // automounter): every call runs on a probe, the same one each time.
    const char* const types[] = {"nfs",  "nfs4",    "cifs",   "fuse", "fuse.sshfs", "fuseblk",
                                 "autofs", "ext4",  "vfat",   "exfat", ""};
    LogCapture log;
    gate = newGate();
    // Opened before any call is made, so blockingStatvfs does not wait here and serves only to
    // note the thread it runs on.
    gate->open = true;
    qel::TObserver::setStatvfsFunction(&blockingStatvfs);
    qel::TObserver observer;
    std::thread::id probe;
    for (const char* type : types) {
        const std::string line = observer.statDrive(std::string("/mnt/") + type, type);
        EXPECT_EQ(0u, line.find("sid:")) << type << ": " << line;
        std::lock_guard<std::mutex> lock(gate->mutex);
        EXPECT_NE(std::this_thread::get_id(), gate->caller) << type;
        // A default-constructed id stands for no thread, so the first round stores the probe's id
        // and the later ones must match it.
        if (probe == std::thread::id()) {
            probe = gate->caller;
        }
        EXPECT_EQ(probe, gate->caller) << type;
    }
    // This test has no fixture whose TearDown would put the real call back.
    qel::TObserver::setStatvfsFunction(nullptr);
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
    qel::TObserver::setStatvfsFunction(&hugeStatvfs);
    const std::string figures = "sid:4294967295 bs:4096 fbs:1024 b:5 bf:6 ba:3 fn:7 ff:4 fa:0 ro";
    file("1/mounts", "/dev/root / ext4 rw 0 0\nproc /proc proc rw 0 0\n");
    // The only process folder, 1's, has no comm: the memory part is empty.
    std::string text = "stale";
    // The disk part alone is enough for success: the memory heading stands with no lines under it,
    // and the unreadable process leaves a record. Folder 1 exists only because the mount table was
    // written into it.
    EXPECT_TRUE(observer->readUsage(text, 5, errors));
    EXPECT_EQ("disk usage:\n/ ext4 " + figures + "\n\nmemory usage:\n", text);
    EXPECT_EQ(std::vector<std::string>{"console: Cannot read " + root + "/1/comm"}, records());

    // Records pile up over calls, so they are cleared for the final check that a full reading adds
    // none.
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
    // The new table has no ext4 line, so this beginning can only come from the previous call:
    // after a failure the text must not be taken for a fresh reading.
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
