// qelCheck, startThread and qelShutdown with a real detached worker.  The
// manager is installed directly, so no task database is read.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "FakeKovClient.h"
#include "LogCapture.h"
#include "QelGlobals.h"
#include "TestTasks.h"
#include "dlog.h"
#include "lib/TCycleProgress.h"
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
        realBuild = qel::buildTaskList;
    }
    void TearDown() override {
        if (gate) gate->open();
        EXPECT_TRUE(waitForCycleEnd());
        qel::buildTaskList = realBuild;
        qel::taskManager.reset();
        qel::libReady = false;
        FakeKovService::instance().reset();
    }

    // What qelInit leaves behind, with one task that waits at `gate`.
    void install() {
        if (qel::libMutex == nullptr) {
            qel::libMutex = new boost::mutex();  // lives on, as the library's does
        }
        qel::libReady = true;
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
    void (*realBuild)(qel::TTaskManager&) = nullptr;
};

// What the list builder saw of the library's manager while it built one.
struct BuildSeen {
    qel::TTaskManager* building = nullptr;
    qel::TTaskManager* published = nullptr;
};
BuildSeen seen;
void watchBuild(qel::TTaskManager& manager) {
    seen.building = &manager;
    seen.published = boost::atomic_load(&qel::taskManager).get();
}

TEST_F(EntryPointsTest, CheckWithoutInitStartsNothing) {
    LogCapture log;
    qelCheck();
    EXPECT_EQ((std::vector<std::string>{"QEL check call", "QEL check proceed with new thread"}),
              log.messages());
    EXPECT_FALSE(qel::threadStarted);
}

TEST_F(EntryPointsTest, EmptyListOrNotReadyStartsNothing) {
    install();
    qel::taskManager->tasks.clear();
    LogCapture log;
    qelCheck();
    install();
    qel::libReady = false;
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

// The test's clock for the cycle's progress: seconds the test sets.
std::atomic<int64_t> progressNow(0);
int64_t progressClock() {
    return progressNow.load();
}

// A check that finds a cycle running for more than five minutes says, after
// its usual line, which task runs and since when.
TEST_F(EntryPointsTest, CheckNamesTheTaskOfACycleRunningForOverFiveMinutes) {
    int64_t (*realClock)() = qel::TCycleProgress::clockSeconds.exchange(progressClock);
    progressNow = 1000;
    install();
    Json::Value record(Json::objectValue);
    record["id"] = 3;
    ASSERT_TRUE(task->setupAll(record));
    boost::shared_ptr<qeltest::TestTask> second = boost::make_shared<qeltest::TestTask>("list_dir");
    record["id"] = 4;
    ASSERT_TRUE(second->setupAll(record));
    second->createObject();
    std::shared_ptr<Gate> secondGate = std::make_shared<Gate>();
    second->onRun = [secondGate] { secondGate->wait(); };
    qel::taskManager->tasks.push_back(second);

    qelCheck();
    ASSERT_TRUE(gate->waitEntered());
    const struct {
        int64_t now;
        std::vector<std::string> warnings;
    } first[] = {
        {1000, {"qelThread already started."}},
        {1300, {"qelThread already started."}},
        {1301, {"qelThread already started.", "Cycle running for 301 s: task #3 stat for 301 s"}},
    };
    for (const auto& c : first) {
        progressNow = c.now;
        LogCapture log;
        qelCheck();
        EXPECT_EQ(c.warnings, log.messages(DLOG_WARN)) << c.now;
    }
    gate->open();
    ASSERT_TRUE(secondGate->waitEntered());
    progressNow = 1400;
    {
        LogCapture log;
        qelCheck();
        EXPECT_EQ((std::vector<std::string>{"qelThread already started.",
                                            "Cycle running for 400 s: task #4 list_dir for 99 s"}),
                  log.messages(DLOG_WARN));
    }
    secondGate->open();
    EXPECT_TRUE(waitForCycleEnd());
    qel::TCycleProgress::clockSeconds = realClock;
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
    EXPECT_FALSE(qel::libReady);
    EXPECT_NE(nullptr, qel::libMutex);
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

// qelInit publishes its manager only once the list is built: a cycle of an
// earlier manager that ends meanwhile must not find it half built.
TEST_F(EntryPointsTest, InitPublishesTheManagerOnceBuilt) {
    struct Case {
        const char* name;
        bool initialisedBefore;
    };
    const Case cases[] = {{"first init", false}, {"init again", true}};
    for (const Case& c : cases) {
        qel::TTaskManagerPtr before;
        if (c.initialisedBefore) {
            before = boost::make_shared<qel::TTaskManager>();
            qel::taskManager = before;
        }
        seen = BuildSeen();
        qel::buildTaskList = watchBuild;
        LogCapture log;
        qelInit();
        ASSERT_NE(nullptr, seen.building) << c.name;
        EXPECT_EQ(before.get(), seen.published) << c.name;
        EXPECT_EQ(seen.building, qel::taskManager.get()) << c.name;
        EXPECT_NE(nullptr, qel::libMutex) << c.name;
        EXPECT_TRUE(qel::libReady) << c.name;
        EXPECT_TRUE(log.has(DLOG_DEBUG, "QEL init completed")) << c.name;
        qel::taskManager.reset();
    }
}

// Nothing, of any type, leaves qelInit: a build that throws is logged, and
// the manager is published with whatever it read.
TEST_F(EntryPointsTest, InitCatchesEverything) {
    struct Case {
        const char* name;
        void (*build)(qel::TTaskManager&);
        std::string error;
    };
    const Case cases[] = {
        {"standard", [](qel::TTaskManager&) { throw std::runtime_error("disk"); },
         "Exception in qelInit: disk"},
        {"of another type", [](qel::TTaskManager&) { throw 42; },
         "Unknown exception in qelInit"},
    };
    for (const Case& c : cases) {
        qel::buildTaskList = c.build;
        LogCapture log;
        EXPECT_NO_THROW(qelInit()) << c.name;
        EXPECT_EQ(std::vector<std::string>{c.error}, log.messages(DLOG_ERROR)) << c.name;
        EXPECT_FALSE(log.has(DLOG_DEBUG, "QEL init completed")) << c.name;
        EXPECT_TRUE(qel::taskManager) << c.name;
        EXPECT_NE(nullptr, qel::libMutex) << c.name;
        qel::taskManager.reset();
    }
}

// One quick task, as a build of the list by qelInit.
void buildQuickList(qel::TTaskManager& manager) {
    boost::shared_ptr<qeltest::TestTask> task = boost::make_shared<qeltest::TestTask>("stat");
    task->createObject();
    task->testObject()->data = "x";
    manager.tasks.push_back(task);
}

// qelCheck may come from another thread than qelShutdown: a shutdown racing
// checks frees nothing a check may be locking (the ThreadSanitizer build
// sees any such use), and the mutex stays the one the first qelInit made.
TEST_F(EntryPointsTest, ShutdownRacingChecksOnAnotherThread) {
    qel::buildTaskList = buildQuickList;
    qelInit();
    boost::mutex* const mutex = qel::libMutex;
    ASSERT_NE(nullptr, mutex);
    const int checks = 2000;
    std::atomic<bool> checked(false);
    LogCapture log;
    std::thread checker([&] {
        for (int i = 0; i < checks; ++i) {
            qelCheck();
        }
        checked = true;
    });
    int shutdowns = 0;
    while (!checked) {
        qelShutdown();
        ++shutdowns;
        EXPECT_EQ(mutex, qel::libMutex.load());
        EXPECT_FALSE(qel::libReady);
        qelInit();
    }
    checker.join();
    qelShutdown();
    ASSERT_TRUE(waitForCycleEnd());
    EXPECT_GT(shutdowns, 0);
    EXPECT_EQ(mutex, qel::libMutex.load());
    EXPECT_EQ(checks, log.count("QEL check proceed with new thread"));
    EXPECT_EQ(std::vector<std::string>{}, log.messages(DLOG_ERROR));

    // Shut down, a check starts nothing.
    const int starts = log.count("Starting qelThread..");
    qelCheck();
    EXPECT_EQ(starts, log.count("Starting qelThread.."));
}

// Threads asking for the observer at once all get the one that lives: while
// a thread holds one, every request yields that one.
TEST_F(EntryPointsTest, ObserverIsSharedAcrossThreads) {
    std::vector<std::thread> askers;
    std::vector<int> mismatches(4, 0);
    for (int i = 0; i < 4; ++i) {
        askers.emplace_back([&mismatches, i] {
            for (int j = 0; j < 200; ++j) {
                qel::TObserverPtr held = qel::getObserver();
                if (qel::getObserver() != held) ++mismatches[i];
            }
        });
    }
    for (std::thread& t : askers) t.join();
    EXPECT_EQ(std::vector<int>(4, 0), mismatches);
}

}  // namespace
