// The "stat" task and its object: settings, the report path, change
// detection and failures, over a fixture proc tree.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <string.h>

#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "FakeFileSystem.h"
#include "FakeKovClient.h"
#include "LogCapture.h"
#include "dlog.h"
#include "object/TObjectStat.h"
#include "observer/TErrorKovLogMsg.h"
#include "tasks/TTaskFactory.h"
#include "tasks/TTaskStat.h"

namespace {

using qeltest::FakeKovService;
using qeltest::LogCapture;

// Checks that a stat task discards the settings it is given, and that its object sends disk and
// memory figures to the fake service. The fixture builds a small proc tree, swaps the statvfs call
// for fixed numbers and passes one observer and one error list into the runs. Change detection
// lives in the object, so the tests call run repeatedly on the same one and then look at what
// reached the service, the error list or the log.
TEST(StatTask, SettingsAreAlwaysWrittenAsEmpty) {
    // Each entry is spliced in right after "id":6, so it brings its own leading comma; the empty
    // one gives {"taskType":"stat","id":6}. A settings value of the wrong type, such as a string,
    // is accepted too.
    for (const char* settings : {"", ",\"settings\":{}", ",\"settings\":{\"filter\":7,\"x\":[1]}",
                                 ",\"settings\":\"text\""}) {
        qel::TTaskList list;
        ASSERT_TRUE(qel::TTaskFactory().getTasks(
            list, std::string("{\"taskType\":\"stat\",\"id\":6") + settings + "}", 0))
            << settings;
        ASSERT_EQ(1u, list.size());
        EXPECT_STREQ("stat", list.front()->type());
        EXPECT_EQ("{\"taskType\":\"stat\",\"id\":6,\"enabled\":1,\"securityLevel\":0,"
                  "\"maxRunCount\":-1,\"settings\":{}}",
                  list.front()->toJsonString());
        auto* object = dynamic_cast<qel::TObjectStat*>(list.front()->getObject().get());
        ASSERT_NE(nullptr, object);
        EXPECT_EQ(8u, object->getCode());
        EXPECT_EQ("stat", object->getType());
        EXPECT_EQ("stat", object->getDescription());
        EXPECT_EQ(6, object->getTaskId());
        EXPECT_EQ(qel::TObjectDataBuffer::kServerReport, object->getServer());
    }
}

struct statvfs fixedFigures() {
    struct statvfs st;
    memset(&st, 0, sizeof(st));
    st.f_bsize = 4096;
    st.f_blocks = 100;
    return st;
}

class StatObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeKovService::instance().reset();
        FakeKovService::instance().allow("sendReportString");
        fs.answerStatvfs(fixedFigures());
        ASSERT_EQ(0, mkdir(dir.path("proc").c_str(), 0755));
        ASSERT_EQ(0, mkdir(dir.path("proc/1").c_str(), 0755));
        observer = boost::make_shared<qel::TObserver>();
        observer->setProcPath(dir.path("proc"));
        observer->setFileSystem(&fs);
    }
    void TearDown() override { FakeKovService::instance().reset(); }

    qeltest::TempDir dir;
    qeltest::FakeFileSystem fs;
    qel::TObserverPtr observer;
    qel::TErrorList errors;
    LogCapture log;
};

TEST_F(StatObjectTest, SentThroughTheReportPathOnlyWhenChanged) {
    qeltest::writeFile(dir.path("proc/1/mounts"), "/dev/root / ext4 rw 0 0\n");
    qeltest::writeFile(dir.path("proc/1/comm"), "init\n");
    qeltest::writeFile(dir.path("proc/1/statm"), "1 2 3 4 0 5 0\n");
    qel::TObjectStat object(6);
    const std::string text =
        "disk usage:\n/ ext4 sid:0 bs:4096 fbs:0 b:100 bf:0 ba:0 fn:0 ff:0 fa:0 rw\n"
        "\nmemory usage:\n1 init 1 2 3 4 0 5 0\n";
    // The first run sends a report; the second reads the same files, finds the same text and sends
    // nothing.
    EXPECT_EQ(0, object.run(observer, errors));
    EXPECT_EQ(0, object.run(observer, errors));
    EXPECT_FALSE(object.isChanged());
    // Only the first memory figure moves, from 1 to 9. The next report still carries the whole
    // text, disk part included, not just the changed line.
    qeltest::writeFile(dir.path("proc/1/statm"), "9 2 3 4 0 5 0\n");
    EXPECT_EQ(0, object.run(observer, errors));
    std::vector<qeltest::SentReport> reports = FakeKovService::instance().reports();
    // Three runs, two reports: the unchanged one in the middle is missing.
    ASSERT_EQ(2u, reports.size());
    EXPECT_EQ(text, reports[0].text);
    EXPECT_EQ(8, reports[0].kind);
    EXPECT_EQ(0u, reports[1].text.find("disk usage:\n")) << reports[1].text;
    EXPECT_NE(std::string::npos, reports[1].text.find("\n1 init 9 2 3 4 0 5 0\n"));
    EXPECT_TRUE(errors.empty());
}

TEST_F(StatObjectTest, FailuresLeaveTheBuffer) {
    qel::TObjectStat object(6);
    qel::TObserverPtr none;
    // An empty observer pointer fails the run without adding an error record, unlike the missing
    // file system below.
    EXPECT_EQ(-1, object.run(none, errors));
    EXPECT_TRUE(errors.empty());

    // No permanent file system in the table.
    qeltest::writeFile(dir.path("proc/1/mounts"), "proc /proc proc rw 0 0\n");
    EXPECT_EQ(-1, object.run(observer, errors));
    ASSERT_EQ(1u, errors.size());
    auto* record = dynamic_cast<qel::TErrorKovLogMsg*>(errors.front().get());
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(8, record->getCode());
    EXPECT_EQ(6, record->getTaskId());
    EXPECT_EQ("No non-temporary fs", record->getMessage());
    EXPECT_EQ("", object.getData());

    // The proc root went away: the exception fails this run only.
    errors.clear();
    // This directory is never created, so reading it throws; run catches the exception, logs a
    // warning and returns -1.
    observer->setProcPath(dir.path("absent"));
    EXPECT_EQ(-1, object.run(observer, errors));
    EXPECT_TRUE(log.has(DLOG_WARN, "Exception " + dir.path("absent") +
                                       " is not a directory while reading stat"));
    // None of the three failed runs sent anything.
    EXPECT_TRUE(FakeKovService::instance().reports().empty());
}

}  // namespace
