// The check cycle, run synchronously on the test's thread.
#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "FakeKovClient.h"
#include "FakeScanPlugin.h"
#include "LogCapture.h"
#include "QelGlobals.h"
#include "TestTasks.h"
#include "dlog.h"
#include "observer/FastWriter2.h"
#include "observer/TObserverScanFiles.h"
#include "tasks/TTaskFactory.h"
#include "tasks/TTaskManager.h"
#include "utils/THelperThread.h"

namespace {

using qeltest::FakeKovService;
using qeltest::LogCapture;
using qeltest::TestTask;

const int kRestart = -371489;

// The managers whose lists were built, in order, when recordBuild is the
// library's list builder.
std::vector<qel::TTaskManager*> builds;
void recordBuild(qel::TTaskManager& manager) {
    builds.push_back(&manager);
}

// The kinds of exception a cycle catches, each with the warning it logs.
struct Thrown {
    const char* name;
    void (*raise)();
    std::string warning;
};
const Thrown kThrown[] = {
    {"standard", [] { throw std::runtime_error("boom"); }, "Exception (\"boom\")."},
    {"json", [] { Json::Value("text").asInt(); },
     "Json Exception handled by qelThread_execute():     Value is not convertible to Int.\n"},
    {"of another type", [] { throw 42; }, "Exception (\"unknown\")."},
};

// What the list builder raises when raiseOnBuild is the library's builder.
void (*buildRaises)() = nullptr;
void raiseOnBuild(qel::TTaskManager&) {
    buildRaises();
}

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeKovService::instance().reset();
        FakeKovService::instance().allow("sendReportString");
        FakeKovService::instance().allow("addToLog");
        qel::currentSecurityLevel = 0;
        manager = boost::make_shared<qel::TTaskManager>();
        manager->version = 7;
        qel::taskManager = manager;
        qel::threadStarted = true;  // as startThread leaves it
        realBuild = qel::buildTaskList;
    }
    void TearDown() override {
        qel::buildTaskList = realBuild;
        qel::taskManager.reset();
        qel::currentSecurityLevel = 0;
        FakeKovService::instance().reset();
    }

    // A task of `type` whose object yields `data`, set up from a record of
    // `id` and, unless `member` is null, `member` with `value`.
    boost::shared_ptr<TestTask> addTask(const char* type, int id, const std::string& data,
                                        const char* member = nullptr, int value = 0) {
        boost::shared_ptr<TestTask> task = boost::make_shared<TestTask>(type);
        Json::Value record(Json::objectValue);
        record["id"] = id;
        if (member != nullptr) {
            record[member] = value;
        }
        EXPECT_TRUE(task->setupAll(record));
        task->createObject();
        task->testObject()->data = data;
        manager->tasks.push_back(task);
        return task;
    }

    static std::string fragmentText(TestTask& task) {
        const qel::TSchedStat& s = task.getSched();
        return "{\"0\":" + std::to_string(s.startTime) + ",\"4\":\"" + task.getObject()->getHash() +
               "\",\"41\":" + std::to_string(s.endTime) + ",\"5\":0,\"7\":\"" + task.type() +
               "\",\"83\":" + std::to_string(task.getId()) +
               ",\"84\":" + std::to_string(task.getId()) + "}";
    }

    std::vector<qeltest::SentReport> reports() { return FakeKovService::instance().reports(); }
    // The fragments of the report sent `index`th; null when it is no JSON.
    Json::Value fragments(size_t index) {
        boost::shared_ptr<Json::Value> report = qel::strToJson(reports().at(index).text);
        return report ? (*report)["35"] : Json::Value();
    }

    // A task of `type` that ends with the update task's restart code, which
    // asks for the list to be built again after the cycle.
    boost::shared_ptr<TestTask> addRestarting(const char* type, int id = 0) {
        boost::shared_ptr<TestTask> task = addTask(type, id, "");
        task->hasForcedResult = true;
        task->forcedResult = kRestart;
        return task;
    }

    // The cycle, caught out by `thrown`, still ends with its last line and
    // clears the running flag, having logged only its warning.
    static void expectCaught(const LogCapture& log, const Thrown& thrown) {
        EXPECT_EQ(std::vector<std::string>{thrown.warning}, log.messages(DLOG_WARN)) << thrown.name;
        EXPECT_EQ("I'm finishing!", log.messages(DLOG_DEBUG).back()) << thrown.name;
        EXPECT_FALSE(qel::threadStarted) << thrown.name;
    }

    boost::shared_ptr<qel::TTaskManager> manager;
    void (*realBuild)(qel::TTaskManager&) = nullptr;
};

TEST_F(WorkerTest, ReportIsOneLineWithSortedKeys) {
    boost::shared_ptr<TestTask> stat = addTask("stat", 5, "disk usage");
    LogCapture log;
    qel::qelThread_execute(nullptr);

    ASSERT_EQ(1u, reports().size());
    const std::string expected = "{\"35\":[" + fragmentText(*stat) + "],\"43\":7}\n";
    EXPECT_EQ(expected, reports()[0].text);
    EXPECT_EQ(602, reports()[0].kind);
    EXPECT_FALSE(qel::threadStarted);

    const std::vector<std::string> debug = log.messages(DLOG_DEBUG);
    const std::vector<std::string> expectedDebug = {
        "Execute the task #5 stat",
        "successfully completed.",
        "Report is ready for send. [" + std::to_string(expected.size()) + "] bytes.",
        "Use KOV-3 interface",
        "Delete KovClient",
        "I'm finishing!",
    };
    EXPECT_EQ(expectedDebug, debug);
    EXPECT_TRUE(log.has(DLOG_INFO, "Report sent"));
    EXPECT_TRUE(log.has(DLOG_INFO, "Reported " + std::to_string(expected.size()) + " bytes"));
    // The client of the cycle is dropped at its end.
    EXPECT_EQ(0, FakeKovService::instance().liveClients());
    std::vector<std::string> calls = FakeKovService::instance().calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ("unregisterClient", calls[calls.size() - 2]);
    EXPECT_EQ("dtor", calls.back());
}

// Task fragments come first in list order, then the error records in the
// order they were raised; failed tasks add neither a fragment nor a count.
TEST_F(WorkerTest, ErrorRecordsFollowTheTaskFragments) {
    addTask("list_dir", 1, "a", "securityLevel", 3);
    boost::shared_ptr<TestTask> failing = addTask("scan", 2, "b");
    failing->testObject()->readSucceeds = false;
    failing->setMaxRunCount(5);
    boost::shared_ptr<TestTask> ok = addTask("stat", 3, "c");
    manager->tasks.push_back(qel::TTaskPtr());  // an empty entry is skipped
    LogCapture log;
    qel::qelThread_execute(nullptr);

    ASSERT_EQ(1u, reports().size());
    const Json::Value items = fragments(0);
    ASSERT_EQ(2u, items.size());
    EXPECT_EQ("stat", items[0]["7"].asString());
    EXPECT_EQ("Task [list_dir] is disabled.", items[1]["47"].asString());
    EXPECT_EQ(1, items[1]["84"].asInt());
    EXPECT_EQ(5, failing->getMaxRunCount());
    EXPECT_EQ(1, log.count("Execute the error report obj"));
    EXPECT_TRUE(log.has(DLOG_WARN, Json::FastWriter2().write(items[1])));
}

TEST_F(WorkerTest, RunLimitCountsDownAndDisables) {
    boost::shared_ptr<TestTask> task = addTask("stat", 4, "x", "maxRunCount", 2);
    boost::shared_ptr<TestTask> unlimited = addTask("stat", 6, "y");
    boost::shared_ptr<TestTask> zero = addTask("stat", 8, "z");
    zero->setMaxRunCount(0);

    LogCapture log;
    qel::qelThread_execute(nullptr);
    EXPECT_EQ(1, task->getMaxRunCount());
    EXPECT_EQ(-1, unlimited->getMaxRunCount());
    EXPECT_EQ(-1, zero->getMaxRunCount());  // a count of 0 becomes unlimited
    EXPECT_EQ(0, log.count("Max run count reached. Disable"));

    qel::qelThread_execute(nullptr);
    EXPECT_EQ(0, task->getMaxRunCount());
    EXPECT_FALSE(task->isEnabled());
    EXPECT_EQ(1, log.count("Max run count reached. Disable"));

    log.clear();
    qel::qelThread_execute(nullptr);
    ASSERT_EQ(3u, reports().size());
    const Json::Value items = fragments(2);
    ASSERT_EQ(3u, items.size());
    EXPECT_EQ("Task [stat] is disabled.", items[2]["47"].asString());
    EXPECT_EQ(4, items[2]["84"].asInt());
}

TEST_F(WorkerTest, UpdateTaskRestartRebuildsTheListAfterTheCycle) {
    addRestarting("update");
    boost::shared_ptr<TestTask> after = addTask("stat", 2, "x");
    LogCapture log;
    qel::qelThread_execute(nullptr);

    EXPECT_EQ(1, after->runs);  // the rest of the old list still runs
    EXPECT_TRUE(log.has(DLOG_INFO, "Update received."));
    std::vector<std::string> debug = log.messages(DLOG_DEBUG);
    ASSERT_GE(debug.size(), 2u);
    auto build = std::find(debug.begin(), debug.end(), "Build tasks..");
    auto finish = std::find(debug.begin(), debug.end(), "I'm finishing!");
    ASSERT_NE(debug.end(), build);
    EXPECT_EQ(debug.end() - 1, finish);
    EXPECT_LT(build, finish);
    EXPECT_LT(std::find(debug.begin(), debug.end(), "Delete KovClient"), build);
}

TEST_F(WorkerTest, RestartCodeOfAnotherKindRebuildsNothing) {
    struct Case {
        const char* type;
        bool rebuilds;
    };
    const Case cases[] = {{"stat", false}, {"updater", true}, {"updat", false}};
    for (const Case& c : cases) {
        manager->tasks.clear();
        addRestarting(c.type, 1);
        LogCapture log;
        qel::qelThread_execute(nullptr);
        EXPECT_EQ(c.rebuilds, log.has(DLOG_INFO, "Update received.")) << c.type;
        EXPECT_EQ(c.rebuilds ? 1 : 0, log.count("Build tasks..")) << c.type;
    }
}

TEST_F(WorkerTest, EmptyReportIsNotSent) {
    boost::shared_ptr<TestTask> update = addTask("update", 0, "");
    update->hasForcedResult = true;
    update->forcedResult = -1;
    LogCapture log;
    qel::qelThread_execute(nullptr);
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ((std::vector<std::string>{"Execute the task #0 update",
                                        "Nothing to send. The report is empty.",
                                        "I'm finishing!"}),
              log.messages(DLOG_DEBUG));
    EXPECT_TRUE(log.messages(DLOG_WARN).empty());
}

TEST_F(WorkerTest, ReportThatCannotBeSentIsDropped) {
    struct Case {
        const char* name;
        int registerResult;
        int sendResult;
    };
    const Case cases[] = {{"unreachable", 0, 1}, {"refused", 1, 0}};
    for (const Case& c : cases) {
        FakeKovService::instance().registerResult = c.registerResult;
        FakeKovService::instance().sendReportResult = c.sendResult;
        manager->tasks.clear();
        addTask("stat", 1, "x");
        LogCapture log;
        qel::qelThread_execute(nullptr);
        EXPECT_TRUE(log.has(DLOG_WARN, "Cannot send the report")) << c.name;
        EXPECT_FALSE(log.has(DLOG_INFO, "Report sent")) << c.name;
        EXPECT_EQ(0, FakeKovService::instance().liveClients()) << c.name;
        EXPECT_FALSE(qel::threadStarted) << c.name;
    }
}

// A failed registration pauses the rest of its cycle only: at the start of
// the next, the shared observer and a task's own observer (as a scan task
// holds) both register again, and that cycle's report is sent.
TEST_F(WorkerTest, EachCycleRegistersAgainAfterAFailedRegistration) {
    qel::TObserverPtr shared = qel::getObserver();
    qel::TObserverPtr own = boost::make_shared<qel::TObserver>();
    boost::shared_ptr<TestTask> first = addTask("stat", 1, "x");
    boost::shared_ptr<TestTask> second = addTask("scan", 2, "y");
    first->holdObserver(shared);
    second->holdObserver(own);
    for (const boost::shared_ptr<TestTask>& task : {first, second}) {
        TestTask* t = task.get();
        t->onRun = [t] { t->getTaskObserver()->getKovClient(); };
    }
    auto registrations = [] {
        const std::vector<std::string> calls = FakeKovService::instance().calls();
        return std::count(calls.begin(), calls.end(), "registerClient(602)");
    };

    FakeKovService::instance().registerResult = 0;
    LogCapture log;
    qel::qelThread_execute(nullptr);
    // One attempt for each observer; the report finds the shared one paused.
    EXPECT_EQ(2, registrations());
    EXPECT_TRUE(log.has(DLOG_WARN, "Cannot send the report"));
    EXPECT_EQ(2, log.count("Cannot register"));

    FakeKovService::instance().registerResult = 1;
    qel::threadStarted = true;
    qel::qelThread_execute(nullptr);
    EXPECT_EQ(4, registrations());
    EXPECT_EQ(1u, reports().size());
    EXPECT_TRUE(log.has(DLOG_INFO, "Report sent"));
    own->releaseClient();
}

// An exception ends the cycle's work: nothing is sent and the client is not
// released, but the cycle still finishes and clears the running flag.
TEST_F(WorkerTest, ExceptionsAreCaughtAtTheCycle) {
    for (const Thrown& thrown : kThrown) {
        manager->tasks.clear();
        addTask("stat", 1, "x");
        boost::shared_ptr<TestTask> thrower = addTask("stat", 2, "y");
        thrower->onRun = thrown.raise;
        qel::threadStarted = true;
        LogCapture log;
        qel::qelThread_execute(nullptr);
        EXPECT_TRUE(reports().empty()) << thrown.name;
        expectCaught(log, thrown);
    }
}

// The rebuild after an update is caught too, whatever it throws: the cycle
// still ends with its last line and clears the running flag.
TEST_F(WorkerTest, ExceptionsOfTheRebuildAreCaught) {
    for (const Thrown& thrown : kThrown) {
        manager->tasks.clear();
        addRestarting("update");
        buildRaises = thrown.raise;
        qel::buildTaskList = raiseOnBuild;
        qel::threadStarted = true;
        LogCapture log;
        EXPECT_NO_THROW(qel::qelThread_execute(nullptr)) << thrown.name;
        expectCaught(log, thrown);
    }
}

// After an update the cycle rebuilds the list of the manager it ran with,
// and only while the library still holds it: a qelShutdown, or a qelShutdown
// and qelInit, during the cycle leave the library's manager, if any, alone.
TEST_F(WorkerTest, RebuildsOnlyTheManagerItRanWith) {
    struct Case {
        const char* name;
        bool shutDown;
        bool initialised;
        bool rebuilt;
    };
    const Case cases[] = {
        {"manager kept", false, false, true},
        {"shut down", true, false, false},
        {"shut down and initialised again", true, true, false},
        {"initialised again", false, true, false},
    };
    for (const Case& c : cases) {
        manager = boost::make_shared<qel::TTaskManager>();
        qel::taskManager = manager;
        boost::shared_ptr<TestTask> update = addRestarting("update");
        // What the host does while the cycle runs.
        qel::TTaskManagerPtr fresh = boost::make_shared<qel::TTaskManager>();
        boost::shared_ptr<TestTask> sentinel = boost::make_shared<TestTask>("stat");
        fresh->tasks.push_back(sentinel);
        update->onRun = [&c, fresh] {
            if (c.shutDown) qel::taskManager.reset();
            if (c.initialised) qel::taskManager = fresh;
        };
        builds.clear();
        qel::buildTaskList = recordBuild;
        qel::threadStarted = true;
        LogCapture log;
        qel::qelThread_execute(nullptr);

        EXPECT_TRUE(log.has(DLOG_INFO, "Update received.")) << c.name;
        EXPECT_EQ(c.rebuilt ? std::vector<qel::TTaskManager*>{manager.get()}
                            : std::vector<qel::TTaskManager*>{},
                  builds)
            << c.name;
        EXPECT_EQ(std::vector<qel::TTaskPtr>{sentinel},
                  std::vector<qel::TTaskPtr>(fresh->tasks.begin(), fresh->tasks.end()))
            << c.name;
        EXPECT_FALSE(qel::threadStarted) << c.name;
    }
}

TEST_F(WorkerTest, NoManagerEndsAtOnce) {
    qel::taskManager.reset();
    LogCapture log;
    qel::qelThread_execute(nullptr);
    EXPECT_EQ(std::vector<std::string>{"I'm finishing!"}, log.messages());
    EXPECT_FALSE(qel::threadStarted);
    EXPECT_TRUE(FakeKovService::instance().calls().empty());
}

}  // namespace

namespace {

using qeltest::FakeScanPlugin;

qel::TTaskPtr taskFromRecord(const std::string& record) {
    qel::TTaskList list;
    if (!qel::TTaskFactory().getTasks(list, record, 0) || list.size() != 1) {
        ADD_FAILURE() << record;
        return qel::TTaskPtr();
    }
    return list.front();
}

// A whole cycle of an ordinary task, a file check and a scan, with each
// file-reading call of the client and of the plug-in made to hang in turn:
// the cycle ends, the ordinary task's fragment and the report arrive, and
// the loss has its record.
TEST_F(WorkerTest, CycleEndsWhicheverFileReadingCallHangs) {
    struct Case {
        const char* name;
        int files;           // of the file check
        const char* client;  // the file whose check hangs, or ""
        const char* plugin;  // the plug-in's entry point that hangs, or ""
        std::vector<std::string> records;
    };
    const Case cases[] = {
        {"checkFile", 1, "a", "", {"Cannot read @a"}},
        {"checkFiles", 2, "b", "", {"Cannot read @a", "Cannot read @b"}},
        {"WDXScanFile", 1, "", "WDXScanFile", {"Scan error for @a"}},
        {"WDXInit", 1, "", "WDXInit", {"Could not init libfilescan.so"}},
        {"WDXUpdate", 1, "", "WDXUpdate", {"Could not init libfilescan.so"}},
    };
    for (const Case& c : cases) {
        SetUp();
        FakeKovService& service = FakeKovService::instance();
        for (const char* call : {"checkFile", "checkFiles", "getHeuristicPackSize", "checkContent"}) {
            service.allow(call);
        }
        service.packSize = 5;
        qeltest::TempDir dir;
        const std::string a = dir.path("a"), b = dir.path("b");
        qeltest::writeFile(a, "a");
        qeltest::writeFile(b, "b");
        if (*c.client != '\0') {
            service.hangFileChecks({dir.path(c.client)});
        }
        FakeScanPlugin plugin(FakeScanPlugin::fullPath());
        if (*c.plugin != '\0') {
            plugin.hang(c.plugin);
        }
        addTask("stat", 5, "disk usage");
        const std::string files = c.files == 1 ? "\"" + a + "\"" : "\"" + a + "\",\"" + b + "\"";
        qel::TTaskPtr check = taskFromRecord(
            "{\"taskType\":\"check_file\",\"id\":8,\"settings\":{\"files\":[" + files + "]}}");
        qel::TTaskPtr scan = taskFromRecord(
            "{\"taskType\":\"scan\",\"id\":9,\"settings\":{\"files\":[\"" + a + "\"]}}");
        ASSERT_TRUE(check && scan);
        auto* scanning = dynamic_cast<qel::TObserverScanFiles*>(scan->getTaskObserver().get());
        ASSERT_NE(nullptr, scanning);
        scanning->setLibName(FakeScanPlugin::fullPath());
        manager->tasks.push_back(check);
        manager->tasks.push_back(scan);

        const auto start = std::chrono::steady_clock::now();
        qel::qelThread_execute(nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << c.name;
        EXPECT_FALSE(qel::threadStarted) << c.name;
        ASSERT_EQ(1u, reports().size()) << c.name;
        const Json::Value all = fragments(0);
        std::vector<std::string> records;
        bool ordinary = false;
        for (const Json::Value& fragment : all) {
            if (fragment.isMember("47")) {
                std::string text = fragment["47"].asString();
                const size_t at = text.find(dir.path(""));
                if (at != std::string::npos) {
                    text.replace(at, dir.path("").size(), "@");
                }
                records.push_back(text);
            } else if (fragment["83"].asInt() == 5) {
                ordinary = true;
            }
        }
        EXPECT_TRUE(ordinary) << c.name;
        EXPECT_EQ(c.records, records) << c.name;

        // The calls left return; the scan task and its plug-in go.
        service.releaseHung();
        plugin.releaseHung();
        manager->tasks.clear();
        check.reset();
        scan.reset();
        for (int i = 0; i < 500 && qel::THelperThread::stuckThreads() > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(0, qel::THelperThread::stuckThreads()) << c.name;
        // A plug-in left with a stuck call is shut down and unloaded on its
        // helper once the call returned; until then the next case would be
        // handed the same plug-in, already started.
        const auto shutDown = [&plugin] {
            const std::vector<std::string> made = plugin.calls();
            return std::find(made.begin(), made.end(), "WDXDeinit") != made.end();
        };
        for (int i = 0; i < 500 && *c.plugin != '\0' && !shutDown(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(*c.plugin == '\0' || shutDown()) << c.name;
        TearDown();
    }
}

}  // namespace
