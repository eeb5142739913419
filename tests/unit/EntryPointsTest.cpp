// qelCheck, startThread and qelShutdown with a real detached worker.  The
// manager is installed directly, so no task database is read.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "FakeKovClient.h"
#include "LogCapture.h"
#include "QelGlobals.h"
#include "TestTasks.h"
#include "dlog.h"
#include "lib/libmain.h"
#include "tasks/TTaskManager.h"

namespace {

using qeltest::FakeKovService;
using qeltest::LogCapture;

// Holds a worker inside its task until released.
class Gate {
public:
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

bool waitForCycleEnd() {
    for (int i = 0; i < 1000 && qel::threadStarted; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !qel::threadStarted;
}

class EntryPointsTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeKovService::instance().reset();
        FakeKovService::instance().allow("sendReportString");
        qel::threadStarted = false;
    }
    void TearDown() override {
        if (gate) gate->open();
        EXPECT_TRUE(waitForCycleEnd());
        qel::taskManager.reset();
        delete qel::libMutex;
        qel::libMutex = nullptr;
        FakeKovService::instance().reset();
    }

    // What qelInit leaves behind, with one task that waits at `gate`.
    void install() {
        qel::libMutex = new boost::mutex();
        qel::TTaskManagerPtr manager(new qel::TTaskManager(), qel::Deleter<qel::TTaskManager>());
        task = boost::make_shared<qeltest::TestTask>("stat");
        task->createObject();
        task->testObject()->data = "x";
        gate = std::make_shared<Gate>();
        std::shared_ptr<Gate> g = gate;
        task->onRun = [g] { g->wait(); };
        manager->tasks.push_back(task);
        qel::taskManager = manager;
    }

    boost::shared_ptr<qeltest::TestTask> task;
    std::shared_ptr<Gate> gate;
};

TEST_F(EntryPointsTest, CheckWithoutInitStartsNothing) {
    LogCapture log;
    qelCheck();
    EXPECT_EQ((std::vector<std::string>{"QEL check call", "QEL check proceed with new thread"}),
              log.messages());
    EXPECT_FALSE(qel::threadStarted);
}

TEST_F(EntryPointsTest, EmptyListOrNoMutexStartsNothing) {
    install();
    qel::taskManager->tasks.clear();
    LogCapture log;
    qelCheck();
    delete qel::libMutex;
    qel::libMutex = nullptr;
    install();
    delete qel::libMutex;
    qel::libMutex = nullptr;
    qelCheck();
    EXPECT_EQ(2, log.count("QEL check proceed with new thread"));
    EXPECT_EQ(0, log.count("Starting qelThread.."));
    EXPECT_FALSE(qel::threadStarted);
}

TEST_F(EntryPointsTest, SecondCheckWhileRunningIsRefused) {
    install();
    LogCapture log;
    qelCheck();
    ASSERT_TRUE(gate->waitEntered());
    qelCheck();
    EXPECT_EQ(1, log.count("Starting qelThread.."));
    EXPECT_TRUE(log.has(DLOG_WARN, "qelThread already started."));
    EXPECT_EQ(2, log.count("QEL check proceed with new thread"));
    gate->open();
    ASSERT_TRUE(waitForCycleEnd());
    EXPECT_EQ(1, task->runs);
    EXPECT_EQ(1, log.count("I'm finishing!"));

    // Once the last cycle has ended, the next check starts a new one.
    gate = std::make_shared<Gate>();
    gate->open();
    std::shared_ptr<Gate> g = gate;
    task->onRun = [g] { g->wait(); };
    qelCheck();
    ASSERT_TRUE(waitForCycleEnd());
    EXPECT_EQ(2, task->runs);
    EXPECT_EQ(2, log.count("I'm finishing!"));
}

// Many quick checks from several threads still run one cycle at a time.
TEST_F(EntryPointsTest, ConcurrentChecksStartOneWorker) {
    install();
    LogCapture log;
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([] {
            for (int j = 0; j < 25; ++j) qel::startThread();
        });
    }
    for (std::thread& t : callers) t.join();
    ASSERT_TRUE(gate->waitEntered());
    EXPECT_EQ(1, task->runs);
    EXPECT_EQ(99, log.count("qelThread already started."));
}

TEST_F(EntryPointsTest, ShutdownDuringACycleDoesNotWait) {
    install();
    task.reset();  // only the manager's list holds the task
    LogCapture log;
    qelCheck();
    ASSERT_TRUE(gate->waitEntered());
    qelShutdown();
    std::vector<std::string> entryLines;
    for (const qeltest::LogLine& line : log.lines()) {
        if (line.file == "libmain.cpp") entryLines.push_back(line.message);
    }
    EXPECT_EQ((std::vector<std::string>{"QEL check call", "QEL check proceed with new thread",
                                        "QEL shutdown start", "QEL shutdown completed"}),
              entryLines);
    EXPECT_EQ(nullptr, qel::libMutex);
    EXPECT_FALSE(qel::taskManager);
    EXPECT_TRUE(qel::threadStarted);

    // After shutdown a check starts nothing.
    qelCheck();
    EXPECT_EQ(1, log.count("Starting qelThread.."));

    gate->open();
    ASSERT_TRUE(waitForCycleEnd());
    // The cycle finished, sent its report and released the manager last.
    EXPECT_EQ(1u, FakeKovService::instance().reports().size());
    std::vector<std::string> debug = log.messages(DLOG_DEBUG);
    auto deleted = std::find(debug.begin(), debug.end(), "Delete N3qel12TTaskManagerE");
    auto finished = std::find(debug.begin(), debug.end(), "I'm finishing!");
    ASSERT_NE(debug.end(), deleted);
    EXPECT_LT(deleted, finished);
}

TEST_F(EntryPointsTest, ObserverIsSharedWhileHeld) {
    LogCapture log;
    qel::TObserverPtr first = qel::getObserver();
    EXPECT_EQ(first, qel::getObserver());
    first.reset();
    EXPECT_EQ(1, log.count("Delete N3qel9TObserverE"));
    qel::TObserverPtr second = qel::getObserver();
    EXPECT_TRUE(second);
}

}  // namespace
