// What the scan plug-in is handed: a file on a mount that may hang, or
// below a process's link into another namespace, reaches it only as a
// private copy made with deadlines; the findings, records and log keep the
// file's own path.  Against the file-system double behind a guard whose
// table holds one FUSE mount, and a stand-in of the plug-in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "ErrorRecords.h"
#include "FakeFileSystem.h"
#include "FakeScanPlugin.h"
#include "LogCapture.h"
#include "dlog.h"
#include "fs/TCallBudget.h"
#include "fs/TGuardedFileSystem.h"
#include "fs/TMountIds.h"
#include "fs/TMountProbe.h"
#include "observer/TObserverScanFiles.h"
#include "fs/TPrivateCopy.h"
#include "utils/THelperThread.h"

namespace {

using qeltest::FakeFileSystem;
using qeltest::FakeScanPlugin;
using qeltest::FsCall;

const int32_t kTaskId = 12;

TEST(ScanCopy, LinksIntoOtherNamespacesAreKnownByTheirPaths) {
    const struct {
        const char* path;
        bool below;
    } cases[] = {
        {"/proc/1/root/etc/passwd", true}, {"/proc/42/cwd", true}, {"/proc/42/exe", true},
        {"/proc/self/fd/3", true}, {"/proc/thread-self/root/x", true},
        {"/proc/7/task/9/root/x", true}, {"/proc/7/map_files/1-2", true},
        {"/proc/7/rootx", false}, {"/proc/7/status", false}, {"/proc/self/task/x/root", false},
        {"/proc/abc/root/x", false}, {"/procx/1/root", false}, {"/etc/proc/1/root", false},
        {"/proc//root", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.below, qel::TObserverScanFiles::isBelowProcessLink(c.path)) << c.path;
    }
}

TEST(ScanCopy, MountsAreKnownByTheirIds) {
    const qel::TMountIds ids = qel::TMountIds::parse(
        "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 21 0:50 / /mnt/a\\040b rw,nosuid shared:7 - fuse.sshfs host: rw\n"
        "41 21 0:51 / /net rw - nfs4 server:/ rw\n"
        "garbage\n"
        "43 21 0:52 / /x rw\n");
    EXPECT_EQ(qel::TMountIds::Kind::kLocal, ids.kindOf(21));
    EXPECT_EQ(qel::TMountIds::Kind::kHangProne, ids.kindOf(40));
    EXPECT_EQ(qel::TMountIds::Kind::kHangProne, ids.kindOf(41));
    EXPECT_EQ(qel::TMountIds::Kind::kUnknown, ids.kindOf(43));
    EXPECT_EQ(qel::TMountIds::Kind::kUnknown, ids.kindOf(99));
    int id = 0;
    ASSERT_TRUE(qel::TMountIds::parseMountId("pos:\t0\nflags:\t0100000\nmnt_id:\t27\nino:\t5\n", id));
    EXPECT_EQ(27, id);
    EXPECT_FALSE(qel::TMountIds::parseMountId("pos:\t0\nflags:\t0100000\n", id));
    // A real descriptor lies on a mount of the real table.
    const int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(qel::TMountIds::mountIdOf(qel::TFileSystem::system(), fd, id));
    close(fd);
    EXPECT_NE(qel::TMountIds::Kind::kUnknown, qel::TMountIds::read(qel::TFileSystem::system())->kindOf(id));
}

TEST(ScanCopy, CopyHoldsAtMostItsBound) {
    std::unique_ptr<qel::TPrivateCopy> copy = qel::TPrivateCopy::create();
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->append("abc", 3));
    const int fd = open(copy->path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char back[8] = {};
    EXPECT_EQ(3, read(fd, back, sizeof(back)));
    close(fd);
    EXPECT_EQ("abc", std::string(back));
    const std::vector<char> rest(qel::TPrivateCopy::kMaxBytes - 3, 'x');
    EXPECT_TRUE(copy->append(rest.data(), rest.size()));
    EXPECT_FALSE(copy->append("y", 1));
    EXPECT_EQ(qel::TPrivateCopy::kMaxBytes, copy->size());
    // A copy left to a stuck read gives its memory back.
    copy->discard();
    struct stat st;
    ASSERT_EQ(0, stat(copy->path().c_str(), &st));
    EXPECT_EQ(0, st.st_size);
}

// A folder `top` with a plain file, and below it the FUSE mount `mnt` of
// the guard's table; a scanning observer on the guard, whose reading
// helper uses the double directly.
struct Scene {
    Scene() {
        top = dir.path("top");
        mnt = top + "/mnt";
        mkdir(top.c_str(), 0755);
        mkdir(mnt.c_str(), 0755);
        qeltest::writeFile(top + "/plain", "plain");
        qeltest::writeFile(mnt + "/bad", "bad content");
        qeltest::writeFile(mnt + "/clean", "clean");
        guarded.setMountTable(std::make_shared<qel::TMountTable>(qel::TMountTable::parse(
            "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
            "40 21 0:50 / " + mnt + " rw,nosuid - fuse.hostile hostile rw\n")));
        observer = boost::make_shared<qel::TObserverScanFiles>(FakeScanPlugin::fullPath());
        observer->setFileSystem(&guarded);
        observer->setDirectFileSystem(&fake);
        plugin.answerContent("bad", 7);
    }
    ~Scene() {
        fake.release();
        // Every call left stuck on `fake` (a probe's for the mount or for a
        // process's root, a helper's) ends, and with it what it still does
        // there afterwards (a late close), before `fake` goes.
        for (int i = 0; i < 500 && (qel::TMountProbe::stuckCalls() > 0 ||
                                    qel::THelperThread::stuckThreads() > 0);
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        observer.reset();
    }
    // The plug-in's scan calls, a copy's path shown as "copy".
    std::vector<std::string> scans() const {
        std::vector<std::string> result;
        const std::string copyPrefix = "WDXScanFile /proc/self/fd/";
        for (const std::string& call : plugin.calls()) {
            if (call.compare(0, copyPrefix.size(), copyPrefix) == 0) {
                result.push_back("copy");
            } else if (call.compare(0, 12, "WDXScanFile ") == 0) {
                result.push_back(call.substr(12));
            }
        }
        return result;
    }

    qeltest::TempDir dir;
    std::string top;
    std::string mnt;
    FakeFileSystem fake;
    qel::TGuardedFileSystem guarded{fake, 100};
    FakeScanPlugin plugin{FakeScanPlugin::fullPath()};
    qel::TObserverScanFilesPtr observer;
};

class ScanCopyTest : public ::testing::Test {
protected:
    Scene scene;
    const std::string& top = scene.top;
    const std::string& mnt = scene.mnt;
    FakeFileSystem& fake = scene.fake;
    qel::TObserverScanFilesPtr& observer = scene.observer;
    std::vector<std::string> scans() const { return scene.scans(); }
    std::list<std::string> names;
    std::list<uint32_t> results;
    qel::TErrorList errors;
};

TEST_F(ScanCopyTest, FilesThatMayHangAreScannedFromPrivateCopies) {
    const std::string plain = top + "/plain", bad = mnt + "/bad", clean = mnt + "/clean";
    // A local file through a link into this process's own namespace: read
    // as another namespace's would be.
    qeltest::writeFile(top + "/other", "bad other");
    const std::string far = "/proc/self/root" + top + "/other";
    qeltest::LogCapture log;
    EXPECT_TRUE(observer->scanFiles({plain, bad, clean, far}, names, results, kTaskId, errors));
    EXPECT_EQ((std::vector<std::string>{plain, "copy", "copy", "copy"}), scans());
    EXPECT_EQ((std::list<std::string>{bad, far}), names);
    EXPECT_EQ((std::list<uint32_t>{7, 7}), results);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(log.has(DLOG_DEBUG, bad + " is BAD [7]"));
    EXPECT_TRUE(log.has(DLOG_DEBUG, far + " is BAD [7]"));
    // The mount's file went through the guard (on its probe), the far one
    // through the reading helper; the plain one was opened, not read.
    const std::thread::id self = std::this_thread::get_id();
    EXPECT_GT(fake.countOffThread(FsCall::kRead, "/mnt/bad", self), 1);
    EXPECT_GT(fake.countOffThread(FsCall::kRead, "/other", self), 1);
    EXPECT_EQ(1, fake.countOffThread(FsCall::kOpen, "/plain", self));
    EXPECT_EQ(0, fake.count(FsCall::kRead, "/plain"));
}

TEST_F(ScanCopyTest, FileTooLargeToCopyIsNotScanned) {
    const std::string big = mnt + "/big";
    qeltest::writeFile(big, "");
    ASSERT_EQ(0, truncate(big.c_str(), static_cast<off_t>(qel::TPrivateCopy::kMaxBytes) + 1));
    const std::string far = "/proc/self/root" + big;
    EXPECT_FALSE(observer->scanFiles({big, far}, names, results, kTaskId, errors));
    EXPECT_EQ((std::vector<std::string>{"console: Scan error for " + big,
                                        "console: Scan error for " + far}),
              qeltest::recordTexts(errors, kTaskId));
    EXPECT_TRUE(scans().empty());
    EXPECT_EQ(0, fake.count(FsCall::kRead, "/big"));
}

// Each read of a copy made to hang in turn: through the guard (its
// deadline) and on the reading helper (left once it waited 2 s without
// running, and replaced).
TEST_F(ScanCopyTest, CopyWhoseReadHangsIsNotScanned) {
    struct Case {
        const char* name;
        FsCall call;
        const char* suffix;
        bool far;
    };
    const Case cases[] = {
        {"guard read", FsCall::kRead, "/mnt/bad", false},
        {"helper open", FsCall::kOpen, "/other", true},
        {"helper read", FsCall::kRead, "/other", true},
    };
    for (const Case& c : cases) {
        Scene fresh;
        // A path into another namespace: the reading helper copies it.
        qeltest::writeFile(fresh.top + "/other", "bad other");
        const std::string path =
            c.far ? "/proc/self/root" + fresh.top + "/other" : fresh.mnt + "/bad";
        const std::string plain = fresh.top + "/plain";
        fresh.fake.hangWhen(c.call, c.suffix);
        errors.clear();
        const auto start = std::chrono::steady_clock::now();
        fresh.observer->scanFiles({path, plain}, names, results, kTaskId, errors);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6)) << c.name;
        EXPECT_EQ(std::vector<std::string>{"console: Scan error for " + path},
                  qeltest::recordTexts(errors, kTaskId))
            << c.name;
        // The next file has a helper of its own.
        EXPECT_EQ(std::vector<std::string>{plain}, fresh.scans()) << c.name;
    }
}

// Reads of the reading helper left stuck count in the copies' share (4)
// and in that of all stuck calls; once either is full, the rest goes by
// its paths, and the cycle has one record of each full share.
TEST_F(ScanCopyTest, StuckReadsCountInTheSharesWithTheirRecord) {
    std::vector<std::string> files;
    for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
        files.push_back(top + "/" + name + ".hang");
        qeltest::writeFile(files.back(), name);
    }
    fake.hangWhen(FsCall::kOpen, ".hang");
    qel::TCallBudget budget;
    scene.guarded.startCycle(&budget);
    observer->setCycleBudget(&budget);
    // Every share full: no helper is left stuck for a copy.
    const int before = qel::TMountProbe::stuckCalls();
    std::vector<std::string> others;
    for (int i = before; i < qel::TMountProbe::kAllShare; ++i) {
        others.push_back("/elsewhere/" + std::to_string(i));
        qel::TMountProbe::adopt(others.back(), qel::TMountProbe::Request());
    }
    observer->scanFiles({files[5]}, names, results, kTaskId, errors);
    for (const std::string& key : others) {
        qel::TMountProbe::release(key);
    }
    EXPECT_EQ(0, fake.count(FsCall::kOpen, files[5]));
    EXPECT_EQ(std::vector<std::string>{"Stuck calls at their ceiling: all (16)"},
              budget.takeRecords());
    const std::list<std::string> paths(files.begin(), files.end());
    observer->scanFiles(paths, names, results, kTaskId, errors);
    const int stuck = qel::TMountProbe::stuckCalls() - before;
    scene.guarded.startCycle(nullptr);
    observer->setCycleBudget(nullptr);
    EXPECT_EQ(qel::TObserverScanFiles::kMaxStuckReads, stuck);
    std::vector<std::string> lost;
    for (size_t i = 0; i < 4; ++i) {
        lost.push_back("console: Scan error for " + files[i]);
    }
    EXPECT_EQ(lost, qeltest::recordTexts(errors, kTaskId));
    EXPECT_EQ((std::vector<std::string>{files[5], files[4], files[5]}), scans());
    EXPECT_EQ(std::vector<std::string>{"Stuck calls at their ceiling: copy reads (4)"},
              budget.takeRecords());
}

}  // namespace
