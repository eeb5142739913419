// How much of the worker's 128 KiB stack the heaviest cycles touch: a whole
// cycle over every kind of task with the largest inputs they accept (the
// deepest settings the parser takes, a tree 1,500 levels deep, paths of
// 5,000 bytes, every process of this machine), and the parse of the deepest
// rule set.  The stack is filled with a pattern first; the test fails when
// more than 48 KiB of it was written, which leaves room for the platform's
// own calls on the device.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "FakeKovClient.h"
#include "QelGlobals.h"
#include "Sanitizers.h"
#include "SmallStack.h"
#include "dlog.h"
#include "tasks/TTaskFactory.h"
#include "tasks/TTaskManager.h"

namespace {

using qeltest::FakeKovService;

const size_t kStackBound = 48 * 1024;

using qeltest::kSanitized;

// Nested folders "d" under `base`, `levels` deep, made through descriptors.
void makeDeepTree(const std::string& base, int levels) {
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(0, mkdirat(fd, "d", 0755));
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    close(fd);
}

// Settings nested as deep as the parser accepts within a rule set: the
// "tasks" object and array, the record, the settings and 35 arrays.
std::string deepSettings() {
    std::string value = "1";
    for (int i = 0; i < 35; ++i) {
        value = "[" + value + "]";
    }
    return "{\"deep\":" + value + "}";
}

void dropLine(void*, log_id_t, int, const char*, const char*) {}

class StackUsageTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (kSanitized) {
            GTEST_SKIP() << "sanitizers change the stack use";
        }
        FakeKovService& service = FakeKovService::instance();
        service.reset();
        for (const char* call : {"sendReportString", "addToLog", "checkContent", "checkFiles",
                                 "checkFile", "getHeuristicPackSize"}) {
            service.allow(call);
        }
        service.packSize = 3;
        qel::currentSecurityLevel = 0;
    }
    void TearDown() override {
        qel::taskManager.reset();
        FakeKovService::instance().reset();
        unsetenv("QEL_FILESCAN_RULES");
    }

    qeltest::TempDir dir;
};

TEST_F(StackUsageTest, WholeCycleOfEveryKindWithTheLargestInputs) {
    const std::string tree = dir.path("tree");
    ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
    makeDeepTree(tree, 1500);
    const std::string longName = std::string(250, 'n');
    std::string longPath = dir.path("");
    while (longPath.size() < 5000) {
        longPath += longName + "/";
    }
    longPath += "*";
    const std::string files = dir.path("files");
    ASSERT_EQ(0, mkdir(files.c_str(), 0755));
    qeltest::writeFile(files + "/marked", "xx stack-marker xx");
    qeltest::writeFile(files + "/clean", "nothing here");
    qeltest::writeFile(dir.path("rules.yar"),
                       "rule marker { meta: code = 9 strings: $m = \"stack-marker\" condition: $m }\n");
    setenv("QEL_FILESCAN_RULES", dir.path("rules.yar").c_str(), 1);

    const std::string rules =
        "{\"tasks\":["
        "{\"taskType\":\"list_proc\",\"id\":1,\"settings\":{\"filter\":511,\"sort\":2}},"
        "{\"taskType\":\"list_root_proc\",\"id\":2,\"settings\":{\"filter\":511}},"
        "{\"taskType\":\"list_dir\",\"id\":3,\"settings\":{\"dir\":[\"" + tree + "\",\"" +
        longPath + "\"],\"depth\":1600,\"inode\":1,\"fileTime\":1,\"resolveLinks\":1}},"
        "{\"taskType\":\"list_mounts\",\"id\":4,\"settings\":{\"ns\":1}},"
        "{\"taskType\":\"check_file\",\"id\":5,\"settings\":{\"files\":[\"" + files + "/*\",\"" +
        longPath + "\"]}},"
        "{\"taskType\":\"stat\",\"id\":6,\"settings\":" + deepSettings() + "},"
        "{\"taskType\":\"scan\",\"id\":7,\"settings\":{\"files\":[\"" + files + "/*\",\"" +
        longPath + "\"]}}]}";
    boost::shared_ptr<qel::TTaskManager> manager = boost::make_shared<qel::TTaskManager>();
    ASSERT_TRUE(qel::TTaskFactory().getTasks(manager->tasks, rules, 0));
    ASSERT_EQ(7u, manager->tasks.size());
    qel::taskManager = manager;
    qel::threadStarted = true;

    // Every line is formatted, as the platform logger formats it, and then
    // dropped.
    dlog_set_hook(&dropLine, nullptr);
    size_t touched = 0;
    const bool ran = qeltest::runOnMeteredStack([] { qel::qelThread_execute(nullptr); }, touched);
    dlog_set_hook(nullptr, nullptr);
    ASSERT_TRUE(ran);
    EXPECT_LE(touched, kStackBound) << touched << " bytes of the worker's stack touched";
    RecordProperty("stack_bytes", static_cast<int>(touched));
    // The cycle did its work: every task reported, the scan found the file.
    std::string report;
    for (const qeltest::SentReport& sent : FakeKovService::instance().reports()) {
        if (sent.kind == 602) {
            report = sent.text;
        }
    }
    for (const char* type : {"list_proc", "list_root_proc", "list_dir", "list_mounts",
                             "check_file", "stat", "scan"}) {
        EXPECT_NE(std::string::npos, report.find(std::string("\"7\":\"") + type + "\""))
            << type << " in " << report;
    }
    bool scanned = false;
    for (const qeltest::ContentCheck& check : FakeKovService::instance().contentChecks()) {
        scanned |= check.type == "scan" && check.data == files + "/marked 9\n";
    }
    EXPECT_TRUE(scanned);
}

// The meter itself: a frame of 60,000 bytes shows, an empty body does not.
TEST_F(StackUsageTest, MeterSeesWhatABodyWrites) {
    size_t small = 0;
    size_t large = 0;
    ASSERT_TRUE(qeltest::runOnMeteredStack([] {}, small));
    ASSERT_TRUE(qeltest::runOnMeteredStack(
        [] {
            volatile char frame[60000];
            for (size_t i = 0; i < sizeof(frame); i += 512) {
                frame[i] = 1;
            }
            frame[sizeof(frame) - 1] = 1;
        },
        large));
    EXPECT_LT(small, 8192u);
    EXPECT_GT(large, 60000u);
    EXPECT_LT(large, 60000u + 16384u);
}

TEST_F(StackUsageTest, DeepestRuleSetParse) {
    std::string text = "{\"tasks\":[{\"taskType\":\"stat\",\"settings\":" + deepSettings() + "}]}";
    qel::TTaskList list;
    bool made = false;
    size_t touched = 0;
    dlog_set_hook(&dropLine, nullptr);
    ASSERT_TRUE(qeltest::runOnMeteredStack(
        [&] { made = qel::TTaskFactory().getTasks(list, text, 0); }, touched));
    dlog_set_hook(nullptr, nullptr);
    EXPECT_TRUE(made);
    EXPECT_LE(touched, kStackBound) << touched;
}

}  // namespace
