// The "list_mounts" task and its object, over mount tables in a fixture tree.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "FakeKovClient.h"
#include "LogCapture.h"
#include "dlog.h"
#include "object/TObjectMounts.h"
#include "observer/TErrorKovLogMsg.h"
#include "tasks/TTaskCheckMounts.h"
#include "tasks/TTaskFactory.h"

namespace {

using qeltest::FakeKovService;
using qeltest::LogCapture;

// A line is dropped when it is empty, or when a /dev/sd source is mounted under /dtv/usb/sd;
// either half alone keeps it, as the mmcblk source and the /opt/usr mount point show. In kept
// lines the digits right after "used memory=" become one X: 123456 gives X, 7k gives Xk, and no
// digits leave the text as it is.
TEST(MountLineFilter, Rules) {
    struct Case {
        const char* line;
        bool kept;
        const char* output;
    };
    const Case cases[] = {
        {"", false, ""},
        {"/dev/sda1 /dtv/usb/sda1 vfat rw 0 0", false, ""},
        {"/dev/sda1 /opt/usr ext4 rw 0 0", true, "/dev/sda1 /opt/usr ext4 rw 0 0"},
        {"/dev/mmcblk0p1 /dtv/usb/sda1 vfat rw 0 0", true,
         "/dev/mmcblk0p1 /dtv/usb/sda1 vfat rw 0 0"},
        {"/dev/sdb /dtv/usb/sdb1 vfat rw 0 0", false, ""},
        {"tmpfs /tmp tmpfs rw,used memory=123456,size=5 0 0", true,
         "tmpfs /tmp tmpfs rw,used memory=X,size=5 0 0"},
        {"tmpfs /tmp tmpfs rw,used memory=7k 0 0", true, "tmpfs /tmp tmpfs rw,used memory=Xk 0 0"},
        {"x /y used memory=", true, "x /y used memory="},
        {"lonely", true, "lonely"},
    };
    for (const Case& c : cases) {
        std::string output = "stale";
        EXPECT_EQ(c.kept, qel::TObjectMounts::filterMountLine(c.line, output)) << c.line;
        // For a dropped line only the return value counts; what the output holds then is left
        // open.
        if (c.kept) {
            EXPECT_EQ(c.output, output) << c.line;
        }
    }
}

// Only 1 and true turn ns on; 0 and 2 leave it off without a warning, while a string raises inside
// setup, which logs the exception and still yields a usable task with ns off. The setting is
// written back only when on, and true comes back as 1.
TEST(MountsTask, Settings) {
    struct Case {
        const char* settings;
        bool ns;
        const char* written;
        bool warns;
    };
    const Case cases[] = {
        {"{}", false, "{}", false},        {"{\"ns\":0}", false, "{}", false},
        {"{\"ns\":1}", true, "{\"ns\":1}", false}, {"{\"ns\":2}", false, "{}", false},
        {"{\"ns\":true}", true, "{\"ns\":1}", false}, {"{\"ns\":\"1\"}", false, "{}", true},
    };
    for (const Case& c : cases) {
        LogCapture log;
        qel::TTaskList list;
        ASSERT_TRUE(qel::TTaskFactory().getTasks(
            list, std::string("{\"taskType\":\"list_mounts\",\"id\":3,\"settings\":") + c.settings + "}",
            0))
            << c.settings;
        // The raw pointer borrows from the list, which has to stay alive through the checks. The
        // cast is unchecked and rests on the task type in the text above.
        auto* task = static_cast<qel::TTaskCheckMounts*>(list.front().get());
        EXPECT_EQ(c.ns, task->getNs()) << c.settings;
        EXPECT_EQ(std::string("{\"taskType\":\"list_mounts\",\"id\":3,\"enabled\":1,\"securityLevel\":0,"
                              "\"maxRunCount\":-1,\"settings\":") +
                      c.written + "}",
                  task->toJsonString());
        auto* object = static_cast<qel::TObjectMounts*>(task->getObject().get());
        EXPECT_EQ(c.ns ? "/proc/1/mounts" : "/proc/mounts", object->getDescription());
        EXPECT_EQ(3u, object->getCode());
        EXPECT_EQ(3, object->getTaskId());
        bool warned = false;
        for (const std::string& w : log.messages(DLOG_WARN)) {
            // Comparing with 0 asks for the prefix at the very start of the message; the library's
            // own wording after it is not compared.
            warned |= w.find("Json Exception handled by TTaskCheckMounts::setup():     ") == 0;
        }
        EXPECT_EQ(c.warns, warned) << c.settings;
    }
}

// A fake proc tree with a mount table for this process and for process 1.
class MountsObjectTest : public ::testing::Test {
protected:
    // The fake service is a single instance shared between tests, so it is reset both before and
    // after each one. The folders must exist before table() is called, since opening an output
    // stream does not create them.
    void SetUp() override {
        FakeKovService::instance().reset();
        FakeKovService::instance().allow("checkContent");
        ASSERT_EQ(0, mkdir(dir.path("proc").c_str(), 0755));
        ASSERT_EQ(0, mkdir(dir.path("proc/1").c_str(), 0755));
        observer = boost::make_shared<qel::TObserver>();
        observer->setProcPath(dir.path("proc"));
    }
    void TearDown() override { FakeKovService::instance().reset(); }

    void table(const std::string& name, const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the whole text is in the
        // file before the object reads it. A second call with the same name replaces the old
        // table.
        std::ofstream(dir.path("proc/" + name)) << text;
    }
    std::string kovLogMessage() {
        // Expects exactly one record, so a test that provokes several failures must clear the list
        // in between. These are EXPECT checks with an early return because gtest's ASSERT macros
        // need a function returning void. The 7 is the task id that the tests give their objects.
        EXPECT_EQ(1u, errors.size());
        if (errors.size() != 1) return "";
        auto* record = dynamic_cast<qel::TErrorKovLogMsg*>(errors.front().get());
        EXPECT_NE(nullptr, record);
        EXPECT_EQ(3, record ? record->getCode() : 0);
        EXPECT_EQ(7, record ? record->getTaskId() : 0);
        return record ? record->getMessage() : "";
    }

    qeltest::TempDir dir;
    qel::TObserverPtr observer;
    qel::TErrorList errors;
};

TEST_F(MountsObjectTest, SendsTheFilteredTableWhenItChanges) {
    table("mounts", "/dev/root / ext4 rw 0 0\n/dev/sda1 /dtv/usb/sda1 vfat rw 0 0\n"
                    "tmpfs /run tmpfs rw,used memory=10 0 0\n");
    table("1/mounts", "/dev/root / ext4 ro 0 0\n");
    qel::TObjectMounts object(7, false);
    EXPECT_EQ(0, object.run(observer, errors));
    // Sent, the text is released; the hash stays.
    EXPECT_EQ("", object.getData());
    // Only the masked value changed: nothing new is sent.
    table("mounts", "/dev/root / ext4 rw 0 0\ntmpfs /run tmpfs rw,used memory=99999 0 0\n");
    // The removable drive's line is gone from this table as well, but it was filtered out before
    // too. Both tables reduce to the same text and thus the same hash.
    EXPECT_EQ(0, object.run(observer, errors));
    EXPECT_FALSE(object.isChanged());
    std::vector<qeltest::ContentCheck> checks = FakeKovService::instance().contentChecks();
    ASSERT_EQ(1u, checks.size());
    EXPECT_EQ("list_mounts", checks[0].type);
    EXPECT_EQ("/proc/mounts", checks[0].description);
    EXPECT_EQ("/dev/root / ext4 rw 0 0\ntmpfs /run tmpfs rw,used memory=X 0 0\n", checks[0].data);
    EXPECT_TRUE(errors.empty());

    // A second object starts with its own hash, so its first run sends even though the other
    // object has already sent its table. With ns on it reads the table of process 1, where the
    // root is mounted ro. The service keeps earlier checks, hence two of them now.
    qel::TObjectMounts first(7, true);
    EXPECT_EQ(0, first.run(observer, errors));
    checks = FakeKovService::instance().contentChecks();
    ASSERT_EQ(2u, checks.size());
    EXPECT_EQ("/proc/1/mounts", checks[1].description);
    EXPECT_EQ("/dev/root / ext4 ro 0 0\n", checks[1].data);
}

// Both lines are filtered out, the first as removable storage and the second as empty. A table
// with nothing left is reported as an error, whereas empty data in the base class merely counts as
// no change.
TEST_F(MountsObjectTest, OnlyRemovableStorageIsNoPermanentMount) {
    table("mounts", "/dev/sda1 /dtv/usb/sda1 vfat rw 0 0\n\n");
    qel::TObjectMounts object(7, false);
    EXPECT_EQ(-1, object.run(observer, errors));
    EXPECT_EQ("No permanent mount points", kovLogMessage());
    EXPECT_EQ("", object.getData());
}

TEST_F(MountsObjectTest, UnreadableTableFails) {
    // Not a regular file, then no observer.
    ASSERT_EQ(0, mkdir(dir.path("proc/mounts").c_str(), 0755));
    qel::TObjectMounts object(7, false);
    EXPECT_EQ(-1, object.run(observer, errors));
    EXPECT_EQ("Failed read mounts info", kovLogMessage());
    // Both failures give the same message, and kovLogMessage accepts one record only, so the first
    // has to go before the second run.
    errors.clear();
    qel::TObserverPtr none;
    EXPECT_EQ(-1, object.run(none, errors));
    EXPECT_EQ("Failed read mounts info", kovLogMessage());
}

// A missing root raises while the table is looked up. The run catches that, logs it and returns
// -1, but adds no error record, unlike a table that is there and cannot be read.
TEST_F(MountsObjectTest, MissingProcRootFailsTheRunOnly) {
    observer->setProcPath(dir.path("absent"));
    qel::TObjectMounts object(7, false);
    LogCapture log;
    EXPECT_EQ(-1, object.run(observer, errors));
    EXPECT_TRUE(log.has(DLOG_WARN, "Exception " + dir.path("absent") +
                                       " is not a directory while reading list_mounts"));
    EXPECT_TRUE(errors.empty());
}

}  // namespace
