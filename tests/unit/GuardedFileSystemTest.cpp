// Calls on mounts that may never answer: the mount table, the reusable probe
// thread, and the guarded file system as the walker, the file check and the
// scan meet it, over a real folder that a test's mount table declares a
// FUSE (or other) mount, with the file-system double making calls there hang
// or fail.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "ErrorRecords.h"
#include "FakeFileSystem.h"
#include "FakeKovClient.h"
#include "FakeScanPlugin.h"
#include "LogCapture.h"
#include "Sanitizers.h"
#include "SmallStack.h"
#include "fs/TCallBudget.h"
#include "fs/TGuardedFileSystem.h"
#include "observer/TListingBound.h"
#include "fs/TMountProbe.h"
#include "fs/TMountTable.h"
#include "observer/TObserver.h"
#include "observer/TObserverScanFiles.h"
#include "observer/TTreeWalker.h"

namespace {

using qeltest::FakeFileSystem;
using qeltest::FakeKovService;
using qeltest::FakeScanPlugin;
using qeltest::FsCall;

// The same id goes into the calls that may record an error and into recordTexts, which reads the
// records back.
const int32_t kTaskId = 12;
// Short, so the hung cases end quickly; the library waits 2 s.
const int kWaitMs = 100;

using qeltest::kSanitized;

// Waits until the probe's pending call on `mount` returned.
bool waitUntilIdle(const std::string& mount) {
    // At most 500 sleeps of 10 ms, so about 5 s. The state is asked once more after the loop, so
    // the answer is right even when the call returns during the last sleep.
    for (int i = 0; i < 500 && qel::TMountProbe::isHung(mount); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !qel::TMountProbe::isHung(mount);
}

TEST(MountTable, KeepsTheMountsThatMayHangWithTheirPathsDecoded) {
    // The lines have the form of /proc/self/mountinfo. The number of fields before the lone "-"
    // varies (none, "shared:1", "shared:7 master:2"), so the type can be found only by that
    // separator and not by its position. "\040" is a space written in octal. The last line has no
    // newline and must still count.
    const std::string text =
        "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "22 21 0:5 / /proc rw - proc proc rw\n"
        "23 21 0:40 / /mnt/usb\\040drive rw,nosuid shared:7 master:2 - fuseblk /dev/sdb1 rw\n"
        "24 21 0:41 / /net rw - autofs systemd-1 rw,fd=5\n"
        "25 24 0:42 / /net/srv rw - nfs4 srv:/ rw\n"
        "26 21 0:43 / /home/u/remote rw - fuse.sshfs u@h: rw\n"
        "27 21 0:44 / /run/user/1000/doc rw - fuse portal rw\n"
        "28 21 8:17 / /media/card rw - vfat /dev/sdc1 rw\n"
        "29 21 0:45 / /tmp rw - tmpfs tmpfs rw\n"
        "30 21 0:46 / /share rw - cifs //h/s rw\n"
        "garbage\n"
        "31 21 0:47 / /no/separator rw nfs4 srv:/ rw\n"
        "32 21 0:48 / /last rw - 9p tag rw";
    const qel::TMountTable table = qel::TMountTable::parse(text);
    // The mounts come in the order of the text. "/last" stands after the garbage and after the
    // nfs4 line without a separator, so a line that cannot be parsed is dropped by itself and does
    // not end the parsing.
    EXPECT_EQ((std::vector<std::string>{"/mnt/usb drive", "/net", "/net/srv", "/home/u/remote",
                                        "/run/user/1000/doc", "/share", "/last"}),
              table.mountPoints());

    struct Case {
        const char* path;
        const char* mount;  // null: on none
    };
    // A mount holds a path by whole components: "/mnt/usb drivex" begins with the text of a mount
    // point but is not on it. Where mounts are nested the deepest wins: "/net/srv/x" lies below
    // both "/net" and "/net/srv" and belongs to the latter, while "/net/other" falls back to
    // "/net".
    const Case cases[] = {
        {"/mnt/usb drive", "/mnt/usb drive"}, {"/mnt/usb drive/a/b", "/mnt/usb drive"},
        {"/mnt/usb drivex", nullptr},         {"/mnt", nullptr},
        {"/net/srv/x", "/net/srv"},           {"/net/other", "/net"},
        {"/media/card/x", nullptr},           {"/", nullptr},
    };
    for (const Case& c : cases) {
        const std::string* mount = table.mountOf(c.path);
        EXPECT_EQ(c.mount != nullptr, mount != nullptr) << c.path;
        // A wrong null has been reported by the check above; this condition keeps it from being
        // dereferenced as well.
        if (c.mount != nullptr && mount != nullptr) {
            EXPECT_EQ(c.mount, *mount) << c.path;
        }
    }
    // "Below" is strict: a mount point does not count as below itself, so "/mnt/usb drive" gives
    // false though it is a mount. "/media" gives false because the card there is vfat, which the
    // table does not keep.
    EXPECT_TRUE(table.holdsMountBelow("/"));
    EXPECT_TRUE(table.holdsMountBelow("/mnt"));
    EXPECT_TRUE(table.holdsMountBelow("/run/user"));
    EXPECT_FALSE(table.holdsMountBelow("/mnt/usb drive"));
    EXPECT_FALSE(table.holdsMountBelow("/media"));
    // A network file system at the root holds every path.
    EXPECT_NE(nullptr, qel::TMountTable::parse("1 0 0:1 / / rw - nfs h:/ rw\n").mountOf("/etc"));
}

TEST(MountTable, TypesThatMayHang) {
    for (const char* type : {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ceph", "9p", "glusterfs",
                             "afs", "fuse", "fuse.sshfs", "fuse.hostile", "fuseblk", "fuseblk.hostile",
                             "autofs"}) {
        EXPECT_TRUE(qel::TMountTable::isHangProne(type)) << type;
    }
    // "fusectl" and "fuse3" begin with "fuse" but are not hang-prone, so a plain prefix test would
    // be wrong: after "fuse" or "fuseblk" the name must end or go on with a dot.
    for (const char* type : {"ext4", "vfat", "exfat", "ntfs3", "tmpfs", "proc", "fusectl", "fuse3",
                             ""}) {
        EXPECT_FALSE(qel::TMountTable::isHangProne(type)) << type;
    }
}

// The guard reads the mount table through the file system it guards, and
// gives what it could not read to its caller, who logs it.
TEST(MountTable, ReadThroughTheGuardedFileSystem) {
    struct Case {
        bool fails;
        std::vector<std::string> unread;
    };
    const Case cases[] = {
        {false, {}},
        {true, {"/proc/self/mountinfo"}},
    };
    for (const Case& c : cases) {
        FakeFileSystem fake;
        if (c.fails) {
            fake.failWhen(FsCall::kOpen, "/proc/self/mountinfo", EACCES);
        }
        qel::TGuardedFileSystem guard(fake);
        qel::TCallBudget budget;
        guard.startCycle(&budget);
        EXPECT_EQ(1, fake.count(FsCall::kOpen, "/proc/self/mountinfo")) << c.fails;
        EXPECT_EQ(c.unread, guard.takeUnread()) << c.fails;
        EXPECT_TRUE(guard.takeUnread().empty()) << c.fails;
        guard.startCycle(nullptr);
    }
}

// A call that blocks until the test opens its gate.
struct Gate {
    // Guards `open`. `calls` is atomic instead, because the test reads it without the lock while a
    // call is still blocked.
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> calls{0};

    void pass() {
        // Counted before the wait, so that a call stuck at the gate is already in the count.
        ++calls;
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate lets a call through that arrives after the gate was opened, when no
        // further notification would come, and sends a spurious wake-up back to waiting.
        opened.wait(lock, [this] { return open; });
    }
    void openGate() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        opened.notify_all();
    }
};

TEST(MountProbe, ReusesItsThreadAndLeavesOneStuckCallPerMountBehind) {
    // These folders need not exist: the strings tell the mounts apart, and the calls given to
    // run() do not touch them.
    const std::string a = "/probe-test/a";
    const std::string b = "/probe-test/b";
    // Shared and captured by value, since a call runs on another thread and, after a time-out, may
    // outlive the caller that started it.
    auto ranOn = std::make_shared<std::vector<std::thread::id>>();
    auto names = std::make_shared<std::vector<std::string>>();
    auto where = std::make_shared<std::mutex>();
    const qel::TMountProbe::Call note = [ranOn, names, where]() -> long {
        std::lock_guard<std::mutex> lock(*where);
        ranOn->push_back(std::this_thread::get_id());
        // The name is read under the kernel's thread id, which std::thread::id does not give,
        // hence the direct system call.
        std::ifstream comm("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
        std::string name;
        std::getline(comm, name);
        names->push_back(name);
        return 7;
    };
    // The 7 that `note` returns comes back through run() as its own result. Two calls on two
    // different mounts follow each other so that the checks below can show one thread serving
    // both.
    EXPECT_EQ(7, qel::TMountProbe::run(a, note, kWaitMs));
    EXPECT_EQ(7, qel::TMountProbe::run(b, note, kWaitMs));
    // Taken once a probe exists; later counts are compared with this one, not with a fixed number,
    // because the probes belong to the whole process and not to this test.
    const int threads = qel::TMountProbe::threads();
    {
        std::lock_guard<std::mutex> lock(*where);
        ASSERT_EQ(2u, ranOn->size());
        EXPECT_NE(std::this_thread::get_id(), (*ranOn)[0]);
        EXPECT_EQ((*ranOn)[0], (*ranOn)[1]);
        EXPECT_EQ("qel-probe", (*names)[0]);
    }

    // A call that never returns: its caller gets ETIMEDOUT, the mount is
    // hung, and the next calls there fail at once without running.
    auto gate = std::make_shared<Gate>();
    auto late = std::make_shared<std::atomic<long>>(0);
    errno = 0;
    // The caller waits 100 ms and gets -1. The 5 the call returns much later goes to the last
    // argument, the handler for a late result, as the caller is gone by then.
    EXPECT_EQ(-1, qel::TMountProbe::run(
                      b, [gate]() -> long { gate->pass(); return 5; }, kWaitMs,
                      [late](long result) { *late = result; }));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_TRUE(qel::TMountProbe::isHung(b));
    for (int i = 0; i < 3; ++i) {
        errno = 0;
        EXPECT_EQ(-1, qel::TMountProbe::run(b, [gate]() -> long { gate->pass(); return 5; },
                                            kWaitMs));
        EXPECT_EQ(ETIMEDOUT, errno);
    }
    // Four calls were asked for on this mount. Each that ran would have added to the count before
    // blocking, so 1 proves that the three refused ones were not started.
    EXPECT_EQ(1, gate->calls.load());
    auto after = std::make_shared<std::atomic<bool>>(false);
    // On a hung mount the action is kept until the pending call returns; run at once, it would
    // come before the call it has to wait for.
    qel::TMountProbe::whenIdle(b, [after] { *after = true; });
    EXPECT_FALSE(after->load());

    // The other mount is served by a new probe; the stuck one stays alone.
    EXPECT_EQ(7, qel::TMountProbe::run(a, note, kWaitMs));
    EXPECT_EQ(7, qel::TMountProbe::run(a, note, kWaitMs));
    // One more than before: the thread stuck on `b` and the one that took its place. The second
    // call on `a` adds none, as it reuses the new probe.
    EXPECT_EQ(threads + 1, qel::TMountProbe::threads());
    {
        std::lock_guard<std::mutex> lock(*where);
        ASSERT_EQ(4u, ranOn->size());
        // Entries 0 and 1 are from the first probe, 2 and 3 from its successor.
        EXPECT_NE((*ranOn)[1], (*ranOn)[2]);
        EXPECT_EQ((*ranOn)[2], (*ranOn)[3]);
    }

    // Once the call returns, its late result and what waited are handled,
    // its thread ends and the mount answers again.
    gate->openGate();
    ASSERT_TRUE(waitUntilIdle(b));
    // Read right after the mount is no longer hung, with no further wait. This holds only if the
    // late result and the waiting action are handled before the mount is reported idle.
    EXPECT_EQ(5, late->load());
    EXPECT_TRUE(after->load());
    EXPECT_EQ(7, qel::TMountProbe::run(b, note, kWaitMs));
    // The stuck thread may end somewhat later than its mount becomes idle, so the count is polled,
    // again for about 5 s at most.
    for (int i = 0; i < 500 && qel::TMountProbe::threads() != threads; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(threads, qel::TMountProbe::threads());
    // Not hung: runs at once on the caller's thread.
    auto now = std::make_shared<std::atomic<bool>>(false);
    // Checked without a wait on the next line, so the action must have run before whenIdle
    // returns.
    qel::TMountProbe::whenIdle(a, [now] { *now = true; });
    EXPECT_TRUE(now->load());
}

// A folder "top" with a file, a sub-folder and a link to "mnt", a folder that
// the test's mount table declares a mount of `type`.
class GuardTest : public ::testing::Test {
protected:
    void SetUp() override { layOut("fuse.hostile"); }
    // The folders and files are real and local, and only the table makes `mnt` a mount. The tests
    // rely on the contents: "plain" has 5 bytes, "inside" 6 and "x" 1.
    void layOut(const std::string& type) {
        top = dir.path("top");
        mnt = top + "/mnt";
        mkdir(top.c_str(), 0755);
        mkdir(mnt.c_str(), 0755);
        mkdir((top + "/sub").c_str(), 0755);
        qeltest::writeFile(top + "/plain", "plain");
        qeltest::writeFile(top + "/sub/x", "x");
        qeltest::writeFile(mnt + "/inside", "inside");
        qeltest::writeFile(mnt + "/ok", "ok");
        // The two links reach the mount in different ways: this one is relative and is resolved
        // from `top`, while "far" below is absolute and is resolved from the root.
        symlink("mnt", (top + "/link").c_str());
        symlink(mnt.c_str(), (top + "/sub/far").c_str());
        // The path goes into the table as it is, and fields there end at a space, so the temporary
        // folder's path must hold none.
        guarded.setMountTable(std::make_shared<qel::TMountTable>(qel::TMountTable::parse(
            "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
            "40 21 0:50 / " + mnt + " rw,nosuid - " + type + " hostile rw\n")));
    }
    void TearDown() override {
        // Hung mounts are remembered for the whole process and the pending calls run inside
        // `fake`, a member of this fixture. They have to be let go and to end before the members
        // are destroyed.
        fake.release();
        EXPECT_TRUE(waitUntilIdle(mnt));
    }
    // Calls of `call` on names ending with `suffix` made on a probe.
    int probed(FsCall call, const std::string& suffix) const {
        // Whatever did not run on the test's own thread counts as run on a probe.
        return fake.countOffThread(call, suffix, std::this_thread::get_id());
    }

    qeltest::TempDir dir;
    std::string top;
    std::string mnt;
    FakeFileSystem fake;
    // Declared after `fake`, on which it is built, so that it is created later and destroyed
    // earlier.
    qel::TGuardedFileSystem guarded{fake, kWaitMs};
    qel::TErrorList errors;
};

TEST_F(GuardTest, CallsElsewhereGoStraightThrough) {
    qel::TFileStatus st;
    EXPECT_EQ(0, guarded.status(AT_FDCWD, (top + "/plain").c_str(), 0, st));
    const int fd = guarded.openAt(AT_FDCWD, (top + "/sub").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, guarded.status(fd, "x", AT_SYMLINK_NOFOLLOW, st));
    // With AT_EMPTY_PATH and an empty name the question is about the descriptor's own folder.
    EXPECT_EQ(0, guarded.status(fd, "", AT_EMPTY_PATH, st));
    // The link itself is a local entry.
    EXPECT_EQ(0, guarded.status(fd, "far", AT_SYMLINK_NOFOLLOW, st));
    EXPECT_TRUE(S_ISLNK(st.mode));
    char target[256];
    // Reading where the link points does not go there, so it stays a local call though the target
    // is the mount. The target comes without an ending NUL, hence the check of the length.
    EXPECT_EQ(static_cast<ssize_t>(mnt.size()), guarded.readLink(fd, "far", target, sizeof(target)));
    EXPECT_EQ(0, guarded.close(fd));
    struct statvfs figures;
    EXPECT_EQ(0, guarded.statvfs(top.c_str(), &figures));
    EXPECT_FALSE(guarded.mayHang((top + "/plain").c_str()));
    // Covers all calls that reached the double, including those made to place the paths and to
    // answer mayHang.
    for (const qeltest::FsCallRecord& record : fake.calls()) {
        EXPECT_EQ(std::this_thread::get_id(), record.thread)
            << qeltest::fsCallName(record.call) << " " << record.name;
    }
}

TEST_F(GuardTest, CallsThatReachTheMountRunOnAProbe) {
    // By the mount point's path, by a path below it, through links (local
    // ones followed component by component), relative to a folder above it.
    qel::TFileStatus st;
    // Not following links makes no difference here: the mount point itself is already answered by
    // the mounted file system.
    EXPECT_EQ(0, guarded.status(AT_FDCWD, mnt.c_str(), AT_SYMLINK_NOFOLLOW, st));
    EXPECT_EQ(1, probed(FsCall::kStatus, "/mnt"));
    EXPECT_EQ(0, guarded.status(AT_FDCWD, (top + "/link/inside").c_str(), 0, st));
    EXPECT_EQ(1, probed(FsCall::kStatus, "/link/inside"));
    // "sub", ".." and "sub" again stay local, then "far" leads onto the mount. The count below
    // looks for "/far/ok", so the probe is given the path as the caller wrote it and not the
    // resolved one.
    EXPECT_EQ(0, guarded.status(AT_FDCWD, (top + "/sub/../sub/far/ok").c_str(), 0, st));
    EXPECT_EQ(1, probed(FsCall::kStatus, "/far/ok"));
    const int topFd = guarded.openAt(AT_FDCWD, top.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(topFd, 0);
    EXPECT_EQ(0, guarded.status(topFd, "mnt", AT_SYMLINK_NOFOLLOW, st));
    // Two, because the suffix "mnt" also matches the full path asked for first.
    EXPECT_EQ(2, probed(FsCall::kStatus, "mnt"));
    // Flag 0 follows the link, so this call ends on the mount; with AT_SYMLINK_NOFOLLOW it would
    // concern the local link alone, as with "far" in the test above.
    EXPECT_EQ(0, guarded.status(topFd, "link", 0, st));
    EXPECT_EQ(1, probed(FsCall::kStatus, "link"));
    EXPECT_EQ(0, guarded.status(topFd, "plain", 0, st));
    EXPECT_EQ(0, probed(FsCall::kStatus, "plain"));
    EXPECT_TRUE(guarded.mayHang((top + "/link").c_str()));
    EXPECT_TRUE(guarded.mayHang((mnt + "/inside").c_str()));

    // A folder on the mount: everything on its descriptor runs on a probe.
    const int fd = guarded.openAt(topFd, "mnt", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(1, probed(FsCall::kOpen, "mnt"));
    char buffer[4096];
    EXPECT_GT(guarded.readEntries(fd, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(0, guarded.status(fd, "inside", AT_SYMLINK_NOFOLLOW, st));
    EXPECT_EQ(6u, st.size);
    // The name is relative and says nothing about the mount; the call goes to a probe because `fd`
    // was opened there, and `file` takes that over for its read and close.
    const int file = guarded.openAt(fd, "inside", O_RDONLY);
    ASSERT_GE(file, 0);
    EXPECT_EQ(6, guarded.read(file, buffer, sizeof(buffer)));
    EXPECT_EQ("inside", std::string(buffer, 6));
    EXPECT_EQ(0, guarded.close(file));
    EXPECT_EQ(0, guarded.close(fd));
    EXPECT_EQ(0, guarded.close(topFd));
    struct statvfs figures;
    EXPECT_EQ(0, guarded.statvfs(mnt.c_str(), &figures));
    EXPECT_EQ(1, probed(FsCall::kReadEntries, "mnt"));
    // This one and the one through the link above.
    EXPECT_EQ(2, probed(FsCall::kStatus, "inside"));
    EXPECT_EQ(1, probed(FsCall::kRead, "inside"));
    EXPECT_EQ(1, probed(FsCall::kClose, "inside"));
    EXPECT_EQ(1, probed(FsCall::kClose, "mnt"));
    // The descriptor of `top` is local, so it was closed on the test's thread although a mount
    // lies below it.
    EXPECT_EQ(0, probed(FsCall::kClose, "top"));
    EXPECT_EQ(1, probed(FsCall::kStatvfs, "mnt"));
}

TEST(GuardTypes, OnlyMountsThatMayHangAreBounded) {
    struct Case {
        const char* type;
        bool probed;
    };
    const Case cases[] = {{"fuseblk", true}, {"autofs", true}, {"nfs4", true}, {"fuse", true},
                          {"fuse.sshfs", true}, {"cifs", true}, {"ext4", false},
                          {"vfat", false},  {"exfat", false}};
    for (const Case& c : cases) {
        qeltest::TempDir dir;
        const std::string mnt = dir.path("mnt");
        mkdir(mnt.c_str(), 0755);
        FakeFileSystem fake;
        qel::TGuardedFileSystem guarded(fake, kWaitMs);
        // Just the type differs from case to case, so it alone decides where the call runs. The
        // call itself succeeds either way.
        guarded.setMountTable(std::make_shared<qel::TMountTable>(qel::TMountTable::parse(
            std::string("40 1 0:50 / ") + mnt + " rw - " + c.type + " dev rw\n")));
        qel::TFileStatus st;
        EXPECT_EQ(0, guarded.status(AT_FDCWD, mnt.c_str(), AT_SYMLINK_NOFOLLOW, st)) << c.type;
        EXPECT_EQ(c.probed ? 1 : 0,
                  fake.countOffThread(FsCall::kStatus, "/mnt", std::this_thread::get_id()))
            << c.type;
        EXPECT_EQ(c.probed, guarded.mayHang(mnt.c_str())) << c.type;
    }
}

TEST_F(GuardTest, HungMountIsNotEnteredAgain) {
    // Only status calls on names ending in "/mnt" hang. The opens and the statvfs below are
    // refused because the whole mount is held to be hung, not because the double blocks them.
    fake.hangWhen(FsCall::kStatus, "/mnt");
    qel::TFileStatus st;
    errno = 0;
    EXPECT_EQ(-1, guarded.status(AT_FDCWD, mnt.c_str(), AT_SYMLINK_NOFOLLOW, st));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_EQ(1, fake.hanging());
    // Every later call there fails at once, without reaching the mount.
    const std::vector<std::string> there = {mnt + "/inside", top + "/link/ok", mnt};
    for (const std::string& path : there) {
        errno = 0;
        EXPECT_EQ(-1, guarded.status(AT_FDCWD, path.c_str(), 0, st)) << path;
        EXPECT_EQ(ETIMEDOUT, errno) << path;
        EXPECT_EQ(-1, guarded.openAt(AT_FDCWD, path.c_str(), O_RDONLY)) << path;
        EXPECT_EQ(ETIMEDOUT, errno) << path;
    }
    struct statvfs figures;
    EXPECT_EQ(-1, guarded.statvfs(mnt.c_str(), &figures));
    EXPECT_EQ(ETIMEDOUT, errno);
    // `mnt` was asked for twice by now, directly and as the last of `there`, but only the first
    // call got through.
    EXPECT_EQ(1, fake.count(FsCall::kStatus, "/mnt"));
    EXPECT_EQ(0, fake.count(FsCall::kStatus, "inside"));
    EXPECT_EQ(0, fake.count(FsCall::kOpen, "inside"));
    // Elsewhere everything answers.
    EXPECT_EQ(0, guarded.status(AT_FDCWD, (top + "/plain").c_str(), 0, st));

    // The listing of the folder above: the mount's entry has no status, the
    // other entries are there, and listing again costs no call on the mount.
    const std::string expected = "[" + top + "]\n";
    for (int i = 0; i < 2; ++i) {
        std::string text;
        qel::TListingBound bound;
        qel::TTreeWalker(guarded, qel::TListingOptions(), bound).walk(top, 1, text, kTaskId,
                                                                      errors);
        // The listing starts with the folder's own heading, so a failing entry must not put
        // anything before it.
        EXPECT_EQ(0u, text.find(expected)) << text;
        EXPECT_EQ(std::string::npos, text.find("\nmnt ")) << text;
        EXPECT_NE(std::string::npos, text.find("\nplain 5 ")) << text;
        EXPECT_NE(std::string::npos, text.find("\n[" + top + "/sub]\n")) << text;
    }
    // The suffix without a slash also matches a status asked relative to the folder. The total is
    // still the single call from the start, so neither listing reached the mount.
    EXPECT_EQ(1, fake.count(FsCall::kStatus, "mnt"));

    // Once the call returns, the mount is asked again.
    fake.release();
    ASSERT_TRUE(waitUntilIdle(mnt));
    EXPECT_EQ(0, guarded.status(AT_FDCWD, (mnt + "/inside").c_str(), 0, st));
}

TEST_F(GuardTest, HungMountAsTheListedFolderCostsOnlyItself) {
    fake.hangWhen(FsCall::kStatus, "/mnt");
    qel::TObserver observer;
    observer.setFileSystem(&guarded);
    const std::string sub = top + "/sub";
    std::string alone;
    int depth = 1;
    // The listing of "sub" by itself serves as the reference: with the hung mount in the same
    // request, the text must come out identical.
    ASSERT_TRUE(observer.listDirs({sub}, depth, false, false, false, alone, kTaskId, errors));
    ASSERT_TRUE(errors.empty());
    ASSERT_NE(std::string::npos, alone.find("\nx 1 ")) << alone;
    // Twice: the second listing meets the mount still hung and answers at
    // once, with the same record.
    for (int i = 0; i < 2; ++i) {
        errors.clear();
        std::string text;
        // The result is true although one folder failed; the failure shows in the error record and
        // leaves no heading or other trace in the text.
        EXPECT_TRUE(observer.listDirs({mnt, sub}, depth, false, false, false, text, kTaskId,
                                      errors));
        EXPECT_EQ(alone, text);
        EXPECT_EQ(std::vector<std::string>{"console: Cannot read " + mnt},
                  qeltest::recordTexts(errors, kTaskId));
    }
    EXPECT_EQ(1, fake.count(FsCall::kStatus, "/mnt"));
    // A folder whose status does not come is given up before it is opened.
    EXPECT_EQ(0, fake.count(FsCall::kOpen, "/mnt"));
}

TEST_F(GuardTest, PlacingCallsTakesLittleOfTheWorkersStack) {
    if (kSanitized) {
        GTEST_SKIP() << "sanitizers change the stack use";
    }
    // Every path of the walk is placed component by component, through
    // links, beside a mount that hangs.
    fake.hangWhen(FsCall::kStatus, "mnt");
    std::string text;
    size_t touched = 0;
    ASSERT_TRUE(qeltest::runOnMeteredStack(
        [&] {
            qel::TListingOptions options;
            options.resolveLinks = true;
            qel::TListingBound bound;
            qel::TTreeWalker(guarded, options, bound).walk(top, 3, text, kTaskId, errors);
            qel::TFileStatus st;
            // The path goes through "far" onto the mount and back by ".." to `top`, which makes
            // the placing follow a link and then step up. The result is ignored, since only the
            // stack used matters.
            guarded.status(AT_FDCWD, (top + "/sub/far/../plain").c_str(), 0, st);
        },
        touched));
    // Shows that the walk got as far as the sub-folder; a walk that stopped early would meet the
    // bound without proving it.
    EXPECT_NE(std::string::npos, text.find("[" + top + "/sub]\n")) << text;
    // As the whole cycle's bound: room for the platform's own calls.
    EXPECT_LT(touched, 48u * 1024);
}

TEST_F(GuardTest, FolderReadThatHangsKeepsItsDescriptorUntilTheCallReturns) {
    fake.hangWhen(FsCall::kReadEntries, "/mnt");
    const int fd = guarded.openAt(AT_FDCWD, mnt.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    char buffer[4096];
    errno = 0;
    // The open succeeded and this read waits out the 100 ms. The next one is refused at once,
    // which is why the double counts a single read.
    EXPECT_EQ(-1, guarded.readEntries(fd, buffer, sizeof(buffer)));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_EQ(-1, guarded.readEntries(fd, buffer, sizeof(buffer)));
    EXPECT_EQ(1, fake.count(FsCall::kReadEntries, "/mnt"));
    // The pending call still reads through it: its number is not given back.
    EXPECT_EQ(0, guarded.close(fd));
    EXPECT_EQ(0, fake.count(FsCall::kClose, "/mnt"));
    // The left side is 0 as long as the descriptor is still open.
    EXPECT_EQ(0, fcntl(fd, F_GETFD) == -1 ? 1 : 0);
    fake.release();
    ASSERT_TRUE(waitUntilIdle(mnt));
    // The put-off close has run by the time the mount is idle, and exactly once; a second could
    // hit a number already given to someone else.
    EXPECT_EQ(1, fake.count(FsCall::kClose, "/mnt"));
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));
}

TEST_F(GuardTest, FailuresOnTheMountKeepTheirErrors) {
    // The call fails on the probe's thread, and errno belongs to a thread, so the value has to be
    // carried over for the caller to see EIO here and ENOENT below.
    fake.failWhen(FsCall::kReadEntries, "/mnt", EIO);
    fake.failWhen(FsCall::kStatus, "/absent", ENOENT);
    const int fd = guarded.openAt(AT_FDCWD, mnt.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    char buffer[4096];
    errno = 0;
    EXPECT_EQ(-1, guarded.readEntries(fd, buffer, sizeof(buffer)));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(0, guarded.close(fd));
    qel::TFileStatus st;
    EXPECT_EQ(-1, guarded.status(AT_FDCWD, (mnt + "/absent").c_str(), 0, st));
    EXPECT_EQ(ENOENT, errno);
    // A failure is no hang: the mount still answers.
    EXPECT_FALSE(qel::TMountProbe::isHung(mnt));
    EXPECT_EQ(0, guarded.status(AT_FDCWD, (mnt + "/ok").c_str(), 0, st));
}

class GuardedFileCheckTest : public GuardTest {
protected:
    void SetUp() override {
        // The base comes first: it lays out the folder and gives `guarded` the mount table that
        // the observer will work with.
        GuardTest::SetUp();
        service().reset();
        service().allow("getHeuristicPackSize");
        service().allow("checkFiles");
        service().allow("checkFile");
        observer = boost::make_shared<qel::TObserver>();
        observer->setFileSystem(&guarded);
    }
    void TearDown() override {
        // The observer uses `guarded`, so it goes before the base lets the hanging calls end. The
        // service is one instance for the process and is reset so that nothing is left for the
        // next test.
        observer.reset();
        service().reset();
        GuardTest::TearDown();
    }
    FakeKovService& service() { return FakeKovService::instance(); }

    qel::TObserverPtr observer;
};

TEST_F(GuardedFileCheckTest, FileWhoseFirstBlockDoesNotComeIsNotHandedOn) {
    fake.hangWhen(FsCall::kRead, "/inside");
    service().packSize = 5;
    const std::string plain = top + "/plain", inside = mnt + "/inside";
    std::vector<std::string> texts, names;
    std::vector<int> results;
    EXPECT_TRUE(observer->checkFiles({plain, inside}, texts, names, results, kTaskId, errors));
    // One file left: the service checks it alone.
    EXPECT_EQ(std::vector<std::string>{plain}, service().singleFileChecks());
    EXPECT_TRUE(service().fileBatches().empty());
    // The file that did not answer is not said to be gone: it has its
    // record, an empty text and no verdict.
    EXPECT_EQ((std::vector<std::string>{"text:" + plain, ""}), texts);
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(std::vector<std::string>{"console: Cannot read " + inside},
              qeltest::recordTexts(errors, kTaskId));

    // A file there that answers in time is checked; the hung one fails at
    // once in the next check.
    errors.clear();
    fake.release();
    ASSERT_TRUE(waitUntilIdle(mnt));
    const std::string ok = mnt + "/ok";
    EXPECT_TRUE(observer->checkFiles({ok}, texts, names, results, kTaskId, errors));
    EXPECT_EQ((std::vector<std::string>{plain, ok}), service().singleFileChecks());
    EXPECT_EQ(1, probed(FsCall::kRead, "/ok"));
    EXPECT_TRUE(errors.empty());
}

TEST_F(GuardedFileCheckTest, OnlyFilesThatDoNotAnswerLeaveNothingToSend) {
    fake.hangWhen(FsCall::kOpen, "/inside");
    const std::string inside = mnt + "/inside";
    std::vector<std::string> texts, names;
    std::vector<int> results;
    EXPECT_TRUE(observer->checkFiles({inside, inside}, texts, names, results, kTaskId, errors));
    EXPECT_TRUE(service().fileBatches().empty());
    EXPECT_TRUE(service().singleFileChecks().empty());
    EXPECT_EQ((std::vector<std::string>{"", ""}), texts);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ((std::vector<std::string>{"console: Cannot read " + inside,
                                        "console: Cannot read " + inside}),
              qeltest::recordTexts(errors, kTaskId));
    EXPECT_EQ(1, fake.count(FsCall::kOpen, "/inside"));
}

class GuardedScanTest : public GuardTest {
protected:
    // Stands for the plug-in at the path that the tests give to the observer, and records the
    // calls made to it.
    FakeScanPlugin plugin{FakeScanPlugin::fullPath()};
    std::list<std::string> names;
    std::list<uint32_t> results;
};

TEST_F(GuardedScanTest, FileWhoseFirstBlockDoesNotComeIsNotScanned) {
    fake.hangWhen(FsCall::kRead, "/inside");
    const std::string plain = top + "/plain", inside = mnt + "/inside", ok = mnt + "/ok";
    // The plug-in reads the copy of "ok", by another path.
    plugin.answerContent("ok", 9);
    {
        auto observer = boost::make_shared<qel::TObserverScanFiles>(FakeScanPlugin::fullPath());
        observer->setFileSystem(&guarded);
        // While the read is pending the whole mount is hung: "ok" too.
        EXPECT_TRUE(observer->scanFiles({plain, inside, ok}, names, results, kTaskId, errors));
        EXPECT_TRUE(names.empty());
        EXPECT_EQ((std::vector<std::string>{"console: Scan error for " + inside,
                                            "console: Scan error for " + ok}),
                  qeltest::recordTexts(errors, kTaskId));
        EXPECT_EQ(1, fake.count(FsCall::kRead, "/inside"));
        EXPECT_EQ(0, fake.count(FsCall::kRead, "/ok"));

        errors.clear();
        fake.release();
        ASSERT_TRUE(waitUntilIdle(mnt));
        EXPECT_TRUE(observer->scanFiles({ok}, names, results, kTaskId, errors));
        EXPECT_EQ(std::list<std::string>{ok}, names);
        EXPECT_EQ(std::list<uint32_t>{9}, results);
        EXPECT_TRUE(errors.empty());
    }
    // The plug-in never saw a file that did not answer, and read the one
    // that did from its private copy.
    const std::vector<std::string> calls = plugin.calls();
    ASSERT_EQ(5u, calls.size());
    EXPECT_EQ((std::vector<std::string>{"WDXInit", "WDXUpdate", "WDXScanFile " + plain}),
              std::vector<std::string>(calls.begin(), calls.begin() + 3));
    EXPECT_EQ(0u, calls[3].find("WDXScanFile /proc/self/fd/")) << calls[3];
    EXPECT_EQ("WDXDeinit", calls[4]);
}

}  // namespace

namespace {

// Every call of the seam, made to hang in turn on the mount, under each task
// kind that makes it (a listing reaching the mount, a file check and a scan
// of files there, beside a local file): each task's calls end within a few
// waits, and what was lost has its record.
TEST_F(GuardedFileCheckTest, EveryCallHangingInTurnEndsEveryTaskKind) {
    const FsCall calls[] = {FsCall::kOpen,     FsCall::kClose,    FsCall::kReadEntries,
                            FsCall::kRead,     FsCall::kStatus,   FsCall::kReadLink,
                            FsCall::kStatvfs};
    enum Kind { kListing, kFileCheck, kScan };
    const std::string plain = top + "/plain", inside = mnt + "/inside";
    FakeScanPlugin plugin{FakeScanPlugin::fullPath()};
    for (const FsCall call : calls) {
        for (const Kind kind : {kListing, kFileCheck, kScan}) {
            const std::string what = std::string(qeltest::fsCallName(call)) + " under " +
                                     (kind == kListing ? "list_dir"
                                                       : kind == kFileCheck ? "check_file"
                                                                            : "scan");
            FakeFileSystem hanging;
            for (const char* suffix : {"mnt", "inside", "ok"}) {
                hanging.hangWhen(call, suffix);
            }
            qel::TGuardedFileSystem guard{hanging, kWaitMs};
            guard.setMountTable(std::make_shared<qel::TMountTable>(qel::TMountTable::parse(
                "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n40 21 0:50 / " + mnt +
                " rw - fuse.hostile hostile rw\n")));
            errors.clear();
            const auto begin = std::chrono::steady_clock::now();
            bool ran = false;
            if (kind == kListing) {
                qel::TObserver lister;
                lister.setFileSystem(&guard);
                std::string text;
                int depth = 3;
                ran = lister.listDirs({top}, depth, true, false, false, text, kTaskId, errors);
                EXPECT_NE(std::string::npos, text.find("\nplain 5 ")) << what;
            } else if (kind == kFileCheck) {
                observer->setFileSystem(&guard);
                std::vector<std::string> texts, names;
                std::vector<int> results;
                // Whether the service took the batch is not this test's
                // business; that the check ends is.
                observer->checkFiles({inside, plain}, texts, names, results, kTaskId, errors);
                ran = true;
            } else {
                auto scanner =
                    boost::make_shared<qel::TObserverScanFiles>(FakeScanPlugin::fullPath());
                scanner->setFileSystem(&guard);
                std::list<std::string> names;
                std::list<uint32_t> results;
                ran = scanner->scanFiles({inside, plain}, names, results, kTaskId, errors);
            }
            const auto took = std::chrono::steady_clock::now() - begin;
            EXPECT_TRUE(ran) << what;
            // A stuck call costs one wait; a hung mount nothing more.
            EXPECT_LT(took, std::chrono::milliseconds(20 * kWaitMs)) << what;
            // A lost read has its record; a close left to its thread loses
            // nothing.
            const bool stuck = hanging.hanging() > 0;
            if (stuck && kind != kListing && call != FsCall::kClose) {
                EXPECT_FALSE(errors.empty()) << what;
            }
            observer->setFileSystem(nullptr);
            hanging.release();
            EXPECT_TRUE(waitUntilIdle(mnt)) << what;
        }
    }
}

}  // namespace
