// What one cycle may wait on calls that may never return: the budget of each
// mount or process and of the cycle, the shares of stuck calls, the tell of
// a stuck call from a computing one, and the guard placing descriptors by
// the mount they lie on and paths of other mount namespaces.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dlog.h>
#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "FakeFileSystem.h"
#include "LogCapture.h"
#include "PrivateMounts.h"
#include "TempDir.h"
#include "fs/TCallBudget.h"
#include "fs/TGuardedFileSystem.h"
#include "fs/TMountProbe.h"
#include "fs/TMountTable.h"
#include "observer/TPatternExpander.h"

namespace {

using qel::TCallBudget;
using qel::TMountProbe;
using qeltest::FakeFileSystem;
using qeltest::FsCall;

typedef std::chrono::steady_clock Clock;

long msSince(Clock::time_point begin) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count());
}

// What a call that waits in the kernel until a test opens it waits on (a
// thread that wakes now and then runs, and is never stuck).
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    long pass() {
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait(lock, [this] { return open; });
        return 0;
    }
    void openIt() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        opened.notify_all();
    }
};

TMountProbe::Request forUser(uint32_t user) {
    TMountProbe::Request request;
    request.hasUser = true;
    request.user = user;
    return request;
}

TEST(CallBudget, EachKeyAndTheCycleSpendTheirWaits) {
    qeltest::LogCapture log;
    const TMountProbe::Request request = forUser(1000);
    struct Charge {
        const char* key;
        long ms;
        TMountProbe::Outcome outcome;
    };
    struct Case {
        const char* what;
        std::vector<Charge> charges;
        std::vector<std::string> spentBefore;
        // What admit says of "/a" afterwards: -1 refused, else its limit.
        long limitA;
        long limitB;
        std::vector<std::string> records;
    };
    const Case cases[] = {
        {"within the budget", {{"/a", 3000, TMountProbe::kReturned}}, {}, 7000, 10000, {}},
        {"past it, once",
         {{"/a", 6000, TMountProbe::kReturned}, {"/a", 4000, TMountProbe::kStuck}},
         {},
         -1,
         10000,
         {"Too slow: /a"}},
        {"a wait cut at the budget", {{"/a", 10000, TMountProbe::kOverLimit}}, {}, -1, 10000,
         {"Too slow: /a"}},
        {"spent in the cycle before: one wait", {}, {"/a"}, 2000, 10000, {}},
        {"spent before and again",
         {{"/a", 2000, TMountProbe::kStuck}},
         {"/a"},
         -1,
         10000,
         {"Too slow: /a"}},
        {"the cycle's waits bound every key",
         {{"/c", 9000, TMountProbe::kReturned}, {"/d", 9000, TMountProbe::kReturned},
          {"/e", 9000, TMountProbe::kReturned}, {"/f", 9000, TMountProbe::kReturned},
          {"/g", 9000, TMountProbe::kReturned}, {"/h", 9000, TMountProbe::kReturned},
          {"/i", 5000, TMountProbe::kReturned}},
         {},
         1000,
         1000,
         {}},
        {"the cycle's waits spent",
         {{"/c", 9000, TMountProbe::kReturned}, {"/d", 9000, TMountProbe::kReturned},
          {"/e", 9000, TMountProbe::kReturned}, {"/f", 9000, TMountProbe::kReturned},
          {"/g", 9000, TMountProbe::kReturned}, {"/h", 9000, TMountProbe::kReturned},
          {"/i", 6000, TMountProbe::kReturned}},
         {},
         -1,
         -1,
         {}},
        {"full shares, one record a cycle each",
         {{"/a", 0, TMountProbe::kUserCeiling}, {"/b", 0, TMountProbe::kUserCeiling},
          {"/a", 0, TMountProbe::kAllCeiling}, {"/b", 0, TMountProbe::kAllCeiling}},
         {},
         10000,
         10000,
         {"Stuck calls at their ceiling: user 1000 (4)", "Stuck calls at their ceiling: all (16)"}},
    };
    for (const Case& c : cases) {
        log.clear();
        TCallBudget budget(std::set<std::string>(c.spentBefore.begin(), c.spentBefore.end()));
        for (const Charge& charge : c.charges) {
            budget.charge(charge.key, charge.ms, charge.outcome, request);
        }
        long limit = 0;
        EXPECT_EQ(c.limitA, budget.admit("/a", limit) ? limit : -1) << c.what;
        EXPECT_EQ(c.limitB, budget.admit("/b", limit) ? limit : -1) << c.what;
        EXPECT_EQ(c.records, budget.takeRecords()) << c.what;
        EXPECT_TRUE(budget.takeRecords().empty()) << c.what;
        // Only the "Too slow: " records are also logged, by their taker.
        for (const std::string& record : c.records) {
            EXPECT_EQ(record.compare(0, 10, "Too slow: ") == 0, TCallBudget::isWarning(record))
                << c.what << ": " << record;
        }
        EXPECT_TRUE(log.messages(DLOG_WARN).empty()) << c.what;
        // Only what spent its budget starts the next cycle with one wait.
        EXPECT_EQ(c.records.size() == 1 ? std::set<std::string>{"/a"} : std::set<std::string>(),
                  budget.spent())
            << c.what;
    }
}

// Waits until no call of this process is stuck.
bool waitUntilNoneStuck() {
    for (int i = 0; i < 500 && TMountProbe::stuckCalls() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return TMountProbe::stuckCalls() == 0;
}

TEST(MountProbe, ACallIsStuckWhenItWaitsNotWhenItComputes) {
    TMountProbe::Request request;
    request.stuckMs = 100;
    TMountProbe::Outcome outcome = TMountProbe::kReturned;
    int64_t elapsedUs = 0;
    // Four stuck times of computing: never cut.
    Clock::time_point begin = Clock::now();
    const long computed = TMountProbe::run(
        "/computes",
        []() -> long {
            volatile unsigned long sum = 0;
            const Clock::time_point start = Clock::now();
            while (msSince(start) < 400) {
                sum = sum + 1;
            }
            return 7;
        },
        request, TMountProbe::LateResult(), &outcome, &elapsedUs);
    EXPECT_EQ(7, computed);
    EXPECT_EQ(TMountProbe::kReturned, outcome);
    EXPECT_GE(elapsedUs, 400 * 1000);
    // Waiting (as on a file system that does not answer): cut about one
    // stuck time after it last ran.
    auto gate = std::make_shared<Gate>();
    auto spin = std::make_shared<std::atomic<bool>>(false);
    begin = Clock::now();
    EXPECT_EQ(-1, TMountProbe::run(
                      "/waits", [gate]() -> long { return gate->pass(); }, request,
                      TMountProbe::LateResult(), &outcome, &elapsedUs));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_EQ(TMountProbe::kStuck, outcome);
    EXPECT_LT(msSince(begin), 1500);
    // A whole limit cuts even a computing call.
    request.limitMs = 150;
    EXPECT_EQ(-1, TMountProbe::run(
                      "/limited",
                      [spin]() -> long {
                          while (!*spin) {
                          }
                          return 0;
                      },
                      request, TMountProbe::LateResult(), &outcome, &elapsedUs));
    EXPECT_EQ(TMountProbe::kOverLimit, outcome);
    EXPECT_GE(elapsedUs, 150 * 1000);
    gate->openIt();
    *spin = true;
    EXPECT_TRUE(waitUntilNoneStuck());
}

TEST(MountProbe, FullSharesStopOnlyWhatTheyCover) {
    auto gate = std::make_shared<Gate>();
    const TMountProbe::Call hangs = [gate]() -> long { return gate->pass(); };
    const TMountProbe::Call answers = []() -> long { return 3; };
    TMountProbe::Request user = forUser(1000);
    user.stuckMs = 20;
    TMountProbe::Outcome outcome = TMountProbe::kReturned;
    for (int i = 0; i < TMountProbe::kUserShare; ++i) {
        TMountProbe::run("/u" + std::to_string(i), hangs, user, TMountProbe::LateResult(), &outcome,
                         nullptr);
        EXPECT_EQ(TMountProbe::kStuck, outcome) << i;
    }
    EXPECT_EQ(TMountProbe::kUserShare, TMountProbe::stuckCallsOf(1000));
    // The user's next key fails at once; another user's and a key of no
    // user still get their helper.
    EXPECT_EQ(-1, TMountProbe::run("/u9", answers, user, TMountProbe::LateResult(), &outcome,
                                   nullptr));
    EXPECT_EQ(TMountProbe::kUserCeiling, outcome);
    TMountProbe::Request other = forUser(1001);
    other.stuckMs = 20;
    EXPECT_EQ(3, TMountProbe::run("/v", answers, other, TMountProbe::LateResult(), &outcome,
                                  nullptr));
    TMountProbe::Request nobody;
    nobody.stuckMs = 20;
    for (int i = TMountProbe::kUserShare; i < TMountProbe::kAllShare; ++i) {
        TMountProbe::run("/n" + std::to_string(i), hangs, nobody, TMountProbe::LateResult(),
                         &outcome, nullptr);
        EXPECT_EQ(TMountProbe::kStuck, outcome) << i;
    }
    EXPECT_EQ(TMountProbe::kAllShare, TMountProbe::stuckCalls());
    EXPECT_EQ(-1, TMountProbe::run("/v", answers, other, TMountProbe::LateResult(), &outcome,
                                   nullptr));
    EXPECT_EQ(TMountProbe::kAllCeiling, outcome);
    // Spare and stuck probes: no more threads than the shares allow.
    EXPECT_LE(TMountProbe::threads(), TMountProbe::kAllShare + 1);
    gate->openIt();
    ASSERT_TRUE(waitUntilNoneStuck());
    EXPECT_EQ(3, TMountProbe::run("/u9", answers, user, TMountProbe::LateResult(), &outcome,
                                  nullptr));
}

// The line of the real mount table for the mount `id`, with its mount point
// and type replaced: a table in which the folders of this test lie on a FUSE
// mount that the table names elsewhere, as after a rename.
std::string tableWithMountAs(int id, const std::string& point, const std::string& type) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    std::string table;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        std::string word;
        while (words >> word) {
            fields.push_back(word);
        }
        if (fields.size() > 6 && std::stoi(fields[0]) == id) {
            fields[4] = point;
            for (size_t i = 6; i + 1 < fields.size(); ++i) {
                if (fields[i] == "-") {
                    fields[i + 1] = type;
                }
            }
            line.clear();
            for (const std::string& field : fields) {
                line += (line.empty() ? "" : " ") + field;
            }
        }
        table += line + "\n";
    }
    return table;
}

class GuardPlacement : public ::testing::Test {
protected:
    void SetUp() override {
        top = dir.path("top");
        mkdir(top.c_str(), 0755);
        qeltest::writeFile(top + "/file", "file");
        const int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        id = qel::TGuardedFileSystem::mountIdOf(fd);
        close(fd);
        ASSERT_GT(id, 0);
    }
    void TearDown() override {
        fake.release();
        EXPECT_TRUE(waitUntilNoneStuck());
    }
    int probed(FsCall call, const std::string& suffix) const {
        return fake.countOffThread(call, suffix, std::this_thread::get_id());
    }

    qeltest::TempDir dir;
    std::string top;
    int id = -1;
    FakeFileSystem fake;
    qel::TGuardedFileSystem guarded{fake, 100};
};

TEST_F(GuardPlacement, ADescriptorOnAMountThatMayHangIsBoundedWhateverItsPath) {
    for (const bool byMountId : {false, true}) {
        guarded.setMountTable(std::make_shared<qel::TMountTable>(qel::TMountTable::parse(
                                  tableWithMountAs(id, "/elsewhere", "fuse.hostile"))),
                              byMountId);
        const int fd = guarded.openAt(AT_FDCWD, top.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        char buffer[4096];
        EXPECT_GT(guarded.readEntries(fd, buffer, sizeof(buffer)), 0);
        qel::TFileStatus st;
        EXPECT_EQ(0, guarded.status(fd, "file", 0, st));
        EXPECT_EQ(0, guarded.close(fd));
        // By its path alone it is local; by its mount it is not.
        EXPECT_EQ(byMountId ? 1 : 0, probed(FsCall::kReadEntries, "/top")) << byMountId;
        EXPECT_EQ(byMountId ? 1 : 0, probed(FsCall::kStatus, "file")) << byMountId;
    }
    // Its own type: nothing bounded.
    guarded.setMountTable(
        std::make_shared<qel::TMountTable>(qel::TMountTable::parse(tableWithMountAs(
            id, "/elsewhere", "ext4"))),
        true);
    const int fd = guarded.openAt(AT_FDCWD, top.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    char buffer[4096];
    EXPECT_GT(guarded.readEntries(fd, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(0, guarded.close(fd));
    EXPECT_EQ(1, probed(FsCall::kReadEntries, "/top"));
}

TEST_F(GuardPlacement, PathsIntoAnotherMountNamespaceAreAlwaysBounded) {
    guarded.setMountTable(std::make_shared<qel::TMountTable>());
    struct Case {
        std::string path;
        bool bounded;
        std::string key;
    };
    const std::string self = "/proc/" + std::to_string(getpid());
    const Case cases[] = {
        {"/proc/self/root" + top, true, self},
        {self + "/cwd", true, self},
        {"/proc/1/exe", true, "/proc/1"},
        {"/proc/thread-self/fd/0", true, self},
        {self + "/task/" + std::to_string(getpid()) + "/root/tmp", true, self},
        {"/proc/1/map_files", true, "/proc/1"},
        {self + "/stat", false, ""},
        {"/proc/self/status", false, ""},
        {"/proc/version", false, ""},
        {"/procx/1/root", false, ""},
    };
    for (const Case& c : cases) {
        std::string key;
        EXPECT_EQ(c.bounded, qel::TGuardedFileSystem::otherNamespace(c.path, key)) << c.path;
        EXPECT_EQ(c.key, key) << c.path;
    }
    // Met through the calls: by the whole path, by a link of a folder.
    qel::TFileStatus st;
    guarded.status(AT_FDCWD, ("/proc/self/root" + top).c_str(), 0, st);
    EXPECT_EQ(1, probed(FsCall::kStatus, top));
    const int fd = guarded.openAt(AT_FDCWD, "/proc/self", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, guarded.status(fd, "root", 0, st));
    EXPECT_EQ(0, guarded.status(fd, "stat", 0, st));
    const int root = guarded.openAt(fd, "root", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root, 0);
    char buffer[4096];
    EXPECT_GT(guarded.readEntries(root, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(1, probed(FsCall::kStatus, "root"));
    EXPECT_EQ(0, probed(FsCall::kStatus, "stat"));
    EXPECT_EQ(1, probed(FsCall::kOpen, "root"));
    EXPECT_EQ(1, probed(FsCall::kReadEntries, "root"));
    EXPECT_EQ(0, guarded.close(root));
    EXPECT_EQ(0, guarded.close(fd));
    EXPECT_TRUE(guarded.mayHang("/proc/1/root/etc/passwd"));
}

// The owner of a process whose paths are met is read from its status,
// which takes the process's memory-map lock: under the deadline too.  A
// status that never answers leaves the process hung, and the call it was
// read for is not made.
TEST_F(GuardPlacement, TheStatusOfAProcessMetIsReadUnderTheDeadline) {
    guarded.setMountTable(std::make_shared<qel::TMountTable>());
    const std::string self = "/proc/" + std::to_string(getpid());
    fake.hangWhen(FsCall::kRead, self + "/status");
    qel::TFileStatus st;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, guarded.status(AT_FDCWD, ("/proc/self/root" + top).c_str(), 0, st));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    EXPECT_EQ(1, probed(FsCall::kRead, self + "/status"));
    EXPECT_EQ(0, fake.count(FsCall::kStatus, top));
    EXPECT_TRUE(qel::TMountProbe::isHung(self));
    fake.release();
}

TEST_F(GuardPlacement, CallsOfLessThanAMillisecondSpendTheBudgetToo) {
    const std::string mnt = top;
    guarded.setMountTable(std::make_shared<qel::TMountTable>(qel::TMountTable::parse(
        "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n40 21 0:50 / " + mnt +
        " rw - fuse.hostile hostile rw,user_id=1000\n")));
    // Each status answers in about 0.6 ms: 200 of them take 120 ms, past a
    // budget of 50 ms, however short each one is.
    fake.beforeEveryCall(FsCall::kStatus, "/file",
                         [] { std::this_thread::sleep_for(std::chrono::microseconds(600)); });
    TCallBudget::Limits limits;
    limits.budgetMs = 50;
    TCallBudget budget(std::set<std::string>(), limits);
    guarded.startCycle(&budget);
    int answered = 0;
    for (int i = 0; i < 200; ++i) {
        qel::TFileStatus st;
        answered += guarded.status(AT_FDCWD, (mnt + "/file").c_str(), 0, st) == 0 ? 1 : 0;
    }
    guarded.startCycle(nullptr);
    EXPECT_EQ(std::vector<std::string>{"Too slow: " + mnt}, budget.takeRecords());
    EXPECT_LT(answered, 200);
    // Charged as they took, not as whole milliseconds (which they are not).
    EXPECT_GE(budget.waitedMs(), 40);
}

TEST_F(GuardPlacement, ACloseThatCannotBeMadeIsMadeLater) {
    const std::string mnt = top;
    guarded.setMountTable(std::make_shared<qel::TMountTable>(qel::TMountTable::parse(
        "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n40 21 0:50 / " + mnt +
        " rw - fuse.hostile hostile rw,user_id=1000\n")));
    TCallBudget spent;
    guarded.startCycle(&spent);
    const int fd = guarded.openAt(AT_FDCWD, (mnt + "/file").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The mount spent its budget: nothing more is made there this cycle,
    // and its descriptor stays open, its number taken.
    spent.charge(mnt, 10000, TMountProbe::kReturned, forUser(1000));
    EXPECT_EQ(std::vector<std::string>{"Too slow: " + mnt}, spent.takeRecords());
    EXPECT_EQ(0, guarded.close(fd));
    EXPECT_EQ(0, fake.count(FsCall::kClose, "/file"));
    EXPECT_EQ(0, fcntl(fd, F_GETFD) < 0 ? -1 : 0);
    // The next cycle closes it, on a probe.
    TCallBudget next(spent.spent());
    guarded.startCycle(&next);
    EXPECT_EQ(1, probed(FsCall::kClose, "/file"));
    guarded.startCycle(nullptr);
}

// Runs `scene` in a child with a mount namespace of its own, in which a
// memory file system is mounted on `point` (a folder the caller made): its
// text, or "skip" when no such namespace can be had here.
std::string withMountOn(const std::string& point, const std::function<std::string()>& scene) {
    return qeltest::inPrivateMounts(
        [&point] { return mount("qel-test", point.c_str(), "tmpfs", 0, "size=1m") == 0; },
        scene);
}

// Makes openat2 answer ENOSYS in this process from now on, as kernels
// before 5.6 do; false when it cannot.
bool refuseOpenat2() {
#ifdef SYS_openat2
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])),
                                 filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 &&
           syscall(SYS_openat2, AT_FDCWD, "/", nullptr, 0) < 0 && errno == ENOSYS;
#else
    return false;
#endif
}

// "top/old/F" holds the folder "m" that the child mounts on, with a file
// placed there after the mount, and a plain file; the table is read, and
// then F is renamed to "top/listed/F": the table names the mount where it
// no longer is.
class RenamedMount : public ::testing::Test {
protected:
    void SetUp() override {
        top = dir.path("top");
        ASSERT_EQ(0, mkdir(top.c_str(), 0755));
        ASSERT_EQ(0, mkdir((top + "/old").c_str(), 0755));
        ASSERT_EQ(0, mkdir((top + "/listed").c_str(), 0755));
        ASSERT_EQ(0, mkdir((top + "/old/F").c_str(), 0755));
        ASSERT_EQ(0, mkdir((top + "/old/F/m").c_str(), 0755));
        qeltest::writeFile(top + "/old/F/plain", "plain");
        folder = top + "/listed/F";
    }
    // In the child: the mount made FUSE in a table read before the rename.
    std::shared_ptr<const qel::TMountTable> renamed() {
        const std::string point = top + "/old/F/m";
        qeltest::writeFile(point + "/file", "file");
        const int fd = open(point.c_str(), O_PATH | O_CLOEXEC);
        const int id = qel::TGuardedFileSystem::mountIdOf(fd);
        close(fd);
        auto table = std::make_shared<qel::TMountTable>(
            qel::TMountTable::parse(tableWithMountAs(id, point, "fuse.hostile")));
        if (rename((top + "/old/F").c_str(), folder.c_str()) != 0) {
            return nullptr;
        }
        return table;
    }
    std::string inChild(const std::function<std::string()>& scene) {
        return withMountOn(top + "/old/F/m", scene);
    }

    qeltest::TempDir dir;
    std::string top;
    std::string folder;
};

TEST_F(RenamedMount, CallsIntoItArePlacedByItsMountWithOrWithoutOpenat2) {
    const std::string result = inChild([this]() -> std::string {
        const auto table = renamed();
        if (!table) {
            return "no rename";
        }
        std::string text;
        for (const bool withOpenat2 : {true, false}) {
            if (!withOpenat2 && !refuseOpenat2()) {
                return text + "no filter";
            }
            FakeFileSystem fake;
            qel::TGuardedFileSystem guarded{fake, 100};
            guarded.setMountTable(table, true);
            const std::thread::id self = std::this_thread::get_id();
            const auto probedBy = [&](const char* name, const std::function<int()>& call) {
                const int before = fake.countOffThread(FsCall::kStatus, "", self);
                const int rc = call();
                text += std::string(withOpenat2 ? "openat2 " : "ENOSYS ") + name + " " +
                        std::to_string(rc) + " " +
                        std::to_string(fake.countOffThread(FsCall::kStatus, "", self) - before) +
                        "\n";
            };
            qel::TFileStatus st;
            probedBy("absolute", [&] {
                return guarded.status(AT_FDCWD, (folder + "/m/file").c_str(), 0, st);
            });
            probedBy("through ..", [&] {
                return guarded.status(AT_FDCWD, (top + "/old/../listed/F/m").c_str(), 0, st);
            });
            const int fd = guarded.openAt(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY);
            probedBy("name", [&] { return guarded.status(fd, "m", AT_SYMLINK_NOFOLLOW, st); });
            probedBy("below", [&] { return guarded.status(fd, "m/file", 0, st); });
            probedBy("plain", [&] { return guarded.status(fd, "plain", 0, st); });
            // Its entries read: they cannot tell the mount point by the
            // table's paths, which lead nowhere now.
            char entries[4096];
            guarded.readEntries(fd, entries, sizeof(entries));
            probedBy("name read", [&] {
                return guarded.status(fd, "m", AT_SYMLINK_NOFOLLOW, st);
            });
            guarded.close(fd);
        }
        return text;
    });
    if (result == "skip") {
        GTEST_SKIP() << "no private mount namespace here";
    }
    // Each call that reaches the mount ran on a probe, whatever the table's
    // paths say; the plain file next to it did not.
    const std::string withOpenat2 =
        "openat2 absolute 0 1\n"
        "openat2 through .. 0 1\n"
        "openat2 name 0 1\n"
        "openat2 below 0 1\n"
        "openat2 plain 0 0\n"
        "openat2 name read 0 1\n";
    if (result == withOpenat2 + "no filter") {
        GTEST_SKIP() << "openat2 cannot be refused here (no seccomp filter)";
    }
    EXPECT_EQ(withOpenat2 +
              "ENOSYS absolute 0 1\n"
              "ENOSYS through .. 0 1\n"
              "ENOSYS name 0 1\n"
              "ENOSYS below 0 1\n"
              "ENOSYS plain 0 0\n"
              "ENOSYS name read 0 1\n",
              result);
}

// A pattern's literal component in a folder that was swapped for the
// renamed one after the folder above was read: the walk's calls there run
// on a probe.
TEST_F(RenamedMount, NameGivenWholeByAPatternInAFolderRenamedInIsPlacedByItsMount) {
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    const std::string result = inChild([this]() -> std::string {
        const std::string away = top + "/away";
        if (rename(folder.c_str(), away.c_str()) != 0) {
            return "no first rename";
        }
        const auto table = renamed();
        if (!table || rename(folder.c_str(), (top + "/old/F").c_str()) != 0 ||
            rename(away.c_str(), folder.c_str()) != 0) {
            return "no rename";
        }
        FakeFileSystem fake;
        qel::TGuardedFileSystem guarded{fake, 100};
        guarded.setMountTable(table, true);
        // Once "listed" was read, the plain F gives way to the one with the
        // mount below it.
        const std::string moved = top + "/old/F";
        fake.beforeCall(FsCall::kStatus, "/listed/F", [this, moved, away] {
            if (rename(folder.c_str(), away.c_str()) != 0 ||
                rename(moved.c_str(), folder.c_str()) != 0) {
                _exit(3);
            }
        });
        qel::TErrorList errors;
        std::vector<std::string> matches;
        qel::TPatternExpander(guarded, 1, errors)
            .expand(top + "/listed/*/m/file", qel::TPatternExpander::Want::kRegularFile, matches);
        const std::thread::id self = std::this_thread::get_id();
        std::string text;
        for (const std::string& match : matches) {
            text += match + "\n";
        }
        return text + "probed " + std::to_string(fake.countOffThread(FsCall::kOpen, "/m", self) +
                                                 fake.countOffThread(FsCall::kStatus, "/m/file",
                                                                     self));
    });
    if (result == "skip") {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_EQ(folder + "/m/file\nprobed 2", result);
}

// A FUSE mount made once the cycle's table was read, while nothing is open
// through the guard, and met by a lone status: the call runs on a probe and
// is cut.  The mount has no daemon: every call on it waits until its
// /dev/fuse descriptor is closed.
TEST(LateMount, StatusOnAMountMadeWhileNothingIsOpenIsBounded) {
    qeltest::TempDir dir;
    const std::string point = dir.path("late");
    ASSERT_EQ(0, mkdir(point.c_str(), 0755));
    const std::string result = qeltest::inPrivateMounts(
        [] { return access("/dev/fuse", R_OK | W_OK) == 0; },
        [&point]() -> std::string {
            qel::TGuardedFileSystem guarded(qel::TFileSystem::system(), 200);
            qel::TCallBudget budget;
            guarded.startCycle(&budget);
            if (!qel::TMountTable::current()->empty()) {
                return "skip";  // the machine's own mounts would place it
            }
            const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
            const std::string options =
                "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
            if (fuse < 0 || mount("qel-late", point.c_str(), "fuse", 0, options.c_str()) != 0) {
                return "skip";
            }
            std::atomic<bool> done(false);
            int rc = 0;
            std::thread call([&guarded, &point, &done, &rc] {
                qel::TFileStatus status;
                rc = guarded.status(AT_FDCWD, point.c_str(), 0, status);
                done = true;
            });
            for (int i = 0; i < 100 && !done; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            const std::string verdict = !done ? "unbounded" : rc != 0 ? "bounded" : "answered";
            // Ends the connection: every call waiting on it returns.
            close(fuse);
            call.join();
            guarded.startCycle(nullptr);
            return verdict;
        });
    if (result == "skip") {
        GTEST_SKIP() << "no private mount namespace or FUSE here, or FUSE mounts already";
    }
    EXPECT_EQ("bounded", result);
}

}  // namespace
