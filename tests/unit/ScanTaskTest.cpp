// The "scan" task and its object: settings read through the factory and
// written back, equality, the task's own scanning observer, the scan result
// text, and one run from the task to the service against the plug-in
// stand-in.
#include <list>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <json/value.h>

#include "DbTestSupport.h"
#include "FakeKovClient.h"
#include "FakeScanPlugin.h"
#include "LogCapture.h"
#include "QelGlobals.h"
#include "database/TQelDatabase.h"
#include "dlog.h"
#include "object/TObjectScan.h"
#include "observer/TObserverScanFiles.h"
#include "tasks/TTaskFactory.h"
#include "tasks/TTaskScan.h"
#include "utils/sha256.h"

namespace {

using qeltest::FakeKovService;
using qeltest::FakeScanPlugin;
using qeltest::LogCapture;

typedef std::vector<std::string> Texts;

// The task of one record, or an empty handle when the factory refuses it.
qel::TTaskPtr taskOf(const std::string& record) {
    // One record gives one task. The handle shares ownership, so the task outlives the local list.
    qel::TTaskList list;
    if (!qel::TTaskFactory().getTasks(list, record, 0)) {
        return qel::TTaskPtr();
    }
    EXPECT_EQ(1u, list.size());
    return list.front();
}

// `settings` is pasted in as raw JSON, so a case can also pass something that is not an object:
// "null" gives {"taskType":"scan","id":3,"settings":null}.
std::string scanRecord(const std::string& settings, int id = 3) {
    return "{\"taskType\":\"scan\",\"id\":" + std::to_string(id) + ",\"settings\":" + settings +
           "}";
}

Texts filesOf(const qel::TTaskPtr& task) {
    // The paths are read through the list base class, so this works for each task type built on
    // it. The cast gives null for an empty handle too, which fails the test and yields no paths.
    auto* list = dynamic_cast<qel::TTaskAbstractList*>(task.get());
    EXPECT_NE(nullptr, list);
    return list != nullptr ? Texts(list->getFiles().begin(), list->getFiles().end()) : Texts();
}

// The INFO lines of the path reader (the factory has INFO lines of its own).
Texts pathLines(const LogCapture& log) {
    Texts result;
    for (const qeltest::LogLine& line : log.lines()) {
        // Both the priority and the source file are compared, as either alone would let in lines
        // that are not about paths.
        if (line.priority == DLOG_INFO && line.file == "TTaskAbstractList.cpp") {
            result.push_back(line.message);
        }
    }
    return result;
}

// What the JSON library says when asked for the text of an array.
std::string arrayAsStringError() {
    // The text is taken from the library itself, so the test does not depend on the wording of the
    // installed one.
    try {
        Json::Value(Json::arrayValue).asString();
    } catch (const Json::Exception& e) {
        return e.what();
    }
    ADD_FAILURE() << "an array read as a text";
    return "";
}

// Lowercase or not, the hex form comes from the same helper functions the product code offers, so
// only the hashed text is spelled out by the tests.
std::string sha(const std::string& text) {
    std::vector<unsigned char> digest;
    EXPECT_TRUE(qel::genSha256(text, digest));
    return qel::bytesToHex(digest);
}

class ScanTaskTest : public ::testing::Test {
protected:
    // Held for the whole test, so the tasks share one observer.
    qel::TObserverPtr shared = qel::getObserver();
};

// A single text and an array are both accepted, and both are written back as an array; only array
// elements leave a log line each. Numbers and booleans become texts, so 7 turns into "7". The
// unknown key "other" is dropped. The enabled, securityLevel and maxRunCount values in the output
// are the defaults, as the records give none.
TEST_F(ScanTaskTest, SettingsReadAndWrittenBack) {
    struct Case {
        const char* settings;
        Texts files;
        Texts lines;
        const char* written;  // settings as written back
    };
    const Case cases[] = {
        {"{\"files\":\"/a\"}", {"/a"}, {}, "{\"files\": [\"/a\"]}"},
        {"{\"files\":[\"/a\"]}", {"/a"}, {"/a"}, "{\"files\": [\"/a\"]}"},
        {"{\"files\":[\"/a\",\"/b/*\"],\"other\":1}", {"/a", "/b/*"}, {"/a", "/b/*"},
         "{\"files\": [\"/a\",\"/b/*\"]}"},
        {"{\"files\":[7,true]}", {"7", "true"}, {"7", "true"}, "{\"files\": [\"7\",\"true\"]}"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        qel::TTaskPtr task = taskOf(scanRecord(c.settings));
        ASSERT_TRUE(task) << c.settings;
        EXPECT_EQ(c.files, filesOf(task)) << c.settings;
        EXPECT_EQ(c.lines, pathLines(log)) << c.settings;
        EXPECT_TRUE(task->isEnabled()) << c.settings;
        EXPECT_EQ(std::string("{\"taskType\":\"scan\",\"id\":3,\"enabled\":1,\"securityLevel\":0,"
                              "\"maxRunCount\":-1,\"settings\":") +
                      c.written + "}",
                  task->toJsonString())
            << c.settings;
    }
}

// An empty array is a valid setting, but the task has nothing to scan: it gets no object, keeps
// the shared observer instead of one of its own, and run answers kInactive.
TEST_F(ScanTaskTest, EmptyListIsAcceptedButNotEnabled) {
    qel::TTaskPtr task = taskOf(scanRecord("{\"files\":[]}"));
    ASSERT_TRUE(task);
    EXPECT_FALSE(task->isEnabled());
    EXPECT_FALSE(task->getObject());
    EXPECT_EQ(shared, task->getTaskObserver());
    EXPECT_EQ("{\"taskType\":\"scan\",\"id\":3,\"enabled\":0,\"securityLevel\":0,"
              "\"maxRunCount\":-1,\"settings\":{}}",
              task->toJsonString());
    qel::TErrorList errors;
    Json::Value fragment;
    EXPECT_EQ(qel::TTask::kInactive, task->run(fragment, errors));
}

// The first seven settings have the wrong type or lack "files" and are refused with a plain
// warning. The last one fails inside the array.
TEST_F(ScanTaskTest, SettingsRefused) {
    for (const char* settings : {"{\"files\":7}", "{\"files\":null}", "{\"files\":{}}", "{}",
                                 "null", "\"/a\"", "[\"/a\"]"}) {
        LogCapture log;
        EXPECT_FALSE(taskOf(scanRecord(settings))) << settings;
        EXPECT_TRUE(log.has(DLOG_WARN, "Cannot setup task scan")) << settings;
    }
    LogCapture log;
    EXPECT_FALSE(taskOf(scanRecord("{\"files\":[\"/a\",[1]]}")));
    EXPECT_TRUE(log.has(DLOG_WARN, "Json Exception handled by TTaskScan::setup():     " +
                                       arrayAsStringError() + "\n"));
    // The paths are read one by one: "/a" has been read and logged before the nested array raises
    // the exception, yet the whole task is refused.
    EXPECT_EQ(Texts{"/a"}, pathLines(log));
}

TEST_F(ScanTaskTest, OddPathsReadBackByteForByte) {
    // The literals are split where a letter of the path follows a hex escape. Such an escape takes
    // in all hex digits after it, so "\x01d" would be one character and not two. The path holds a
    // quote, a backslash, control characters, a byte that is not valid UTF-8 and a two-byte UTF-8
    // letter.
    const std::string path = std::string("/q\"b\\c\x01") + "d\x7f\xff\xc3\xa9" + "e\n";
    qel::TTaskPtr task =
        taskOf(scanRecord("{\"files\":[\"/q\\\"b\\\\c\\u0001d\x7f\xff\xc3\xa9" "e\\n\"]}"));
    ASSERT_TRUE(task);
    ASSERT_EQ(Texts{path}, filesOf(task));
    // The second reading starts from the task's own output, so whatever toJsonString escapes must
    // be undone by the factory without losing a byte.
    qel::TTaskPtr again = taskOf(task->toJsonString());
    ASSERT_TRUE(again) << task->toJsonString();
    EXPECT_EQ(Texts{path}, filesOf(again));
    EXPECT_TRUE(again->equals(task.get()));
    EXPECT_EQ(task->toJsonString(), again->toJsonString());
}

TEST_F(ScanTaskTest, StoredAndReadBackThroughTheTaskDatabase) {
    qeltest::TempDir dir;
    const std::string file = dir.path(".qeldfl6020");
    qel::TQelDatabase database(true);
    database.setFileName(file);
    // The list is written in this order and the rows are compared by id, so the ids must ascend.
    qel::TTaskList list = {taskOf(scanRecord("{\"files\":[]}", 1)),
                           taskOf(scanRecord("{\"files\":[\"/q\\\"\\u0001\xff\"]}", 2))};
    ASSERT_TRUE(list.front());
    ASSERT_TRUE(list.back());
    ASSERT_TRUE(database.writeTasks(list, 5, 0));
    // Each row holds the task exactly as toJsonString gives it.
    EXPECT_EQ((Texts{list.front()->toJsonString(), list.back()->toJsonString()}),
              qeltest::rows(file, "select task from tasks order by id"));

    qel::TTaskList read;
    uint32_t version = 0;
    ASSERT_TRUE(database.readTasks(read, version));
    // This variable is global and outlives the test. It is set to 0 before the next ASSERT, which
    // would leave the function at once on failure.
    qel::currentSecurityLevel = 0;
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(2, read.back()->getId());
    // The control character was escaped in the record and the byte 0xff was raw; both come back
    // from the database as single bytes.
    EXPECT_EQ(Texts{std::string("/q\"\x01\xff")}, filesOf(read.back()));
    EXPECT_TRUE(read.back()->equals(list.back().get()));
}

TEST_F(ScanTaskTest, EqualityByIdRunLimitAndPathsInOrder) {
    qel::TTaskPtr task = taskOf(scanRecord("{\"files\":[\"/a\",\"/b\"]}"));
    ASSERT_TRUE(task);
    struct Case {
        std::string record;
        bool equal;
    };
    // Differences in "enabled" and "securityLevel" do not count. The id, the run limit (2 against
    // the default -1), the task type and the paths do, and the same paths in another order are a
    // different list.
    const Case cases[] = {
        {scanRecord("{\"files\":[\"/a\",\"/b\"]}"), true},
        {"{\"taskType\":\"scan\",\"id\":3,\"enabled\":0,\"securityLevel\":5,"
         "\"settings\":{\"files\":[\"/a\",\"/b\"]}}",
         true},
        {scanRecord("{\"files\":[\"/b\",\"/a\"]}"), false},
        {scanRecord("{\"files\":[\"/a\"]}"), false},
        {scanRecord("{\"files\":[\"/a\",\"/b\",\"/c\"]}"), false},
        {scanRecord("{\"files\":[\"/a\",\"/c\"]}"), false},
        {scanRecord("{\"files\":[\"/a\",\"/b\"]}", 4), false},
        {"{\"taskType\":\"scan\",\"id\":3,\"maxRunCount\":2,"
         "\"settings\":{\"files\":[\"/a\",\"/b\"]}}",
         false},
        {"{\"taskType\":\"check_file\",\"id\":3,\"settings\":{\"files\":[\"/a\",\"/b\"]}}", false},
    };
    for (const Case& c : cases) {
        qel::TTaskPtr other = taskOf(c.record);
        ASSERT_TRUE(other) << c.record;
        // Checked from both sides, so that a shorter list is not taken as equal to a longer one
        // that begins with it, whichever of the two is asked.
        EXPECT_EQ(c.equal, task->equals(other.get())) << c.record;
        EXPECT_EQ(c.equal, other->equals(task.get())) << c.record;
    }
}

TEST_F(ScanTaskTest, OwnScanningObserverAndScanObject) {
    qel::TTaskPtr task = taskOf(scanRecord("{\"files\":[\"/a\",\"/b\"]}"));
    // Built from the same record on purpose: even tasks that are equal must not share an observer.
    qel::TTaskPtr second = taskOf(scanRecord("{\"files\":[\"/a\",\"/b\"]}"));
    qel::TTaskPtr checkFile =
        taskOf("{\"taskType\":\"check_file\",\"id\":3,\"settings\":{\"files\":[\"/a\"]}}");
    ASSERT_TRUE(task);
    ASSERT_TRUE(second);
    ASSERT_TRUE(checkFile);

    auto* object = dynamic_cast<qel::TObjectScan*>(task->getObject().get());
    ASSERT_NE(nullptr, object);
    EXPECT_EQ(5u, object->getCode());
    EXPECT_EQ("scan", object->getType());
    // Each path is followed by a blank, the last one too.
    EXPECT_EQ("/a /b ", object->getDescription());
    EXPECT_EQ(3, object->getTaskId());
    EXPECT_EQ(qel::TObjectDataBuffer::kServerHeuristic, object->getServer());

    auto* scanning = dynamic_cast<qel::TObserverScanFiles*>(task->getTaskObserver().get());
    ASSERT_NE(nullptr, scanning);
    EXPECT_EQ("libfilescan.so", scanning->getLibName());
    // Building the task only sets the library name. The plug-in is loaded at the first scan, which
    // leaves time to change the name.
    EXPECT_FALSE(scanning->isLoaded());
    EXPECT_NE(nullptr, dynamic_cast<qel::TObserverScanFiles*>(second->getTaskObserver().get()));
    EXPECT_NE(task->getTaskObserver(), second->getTaskObserver());
    EXPECT_NE(shared, task->getTaskObserver());
    // The hash lists are compared as well as the observers, since separate observers could still
    // point to one list.
    EXPECT_NE(shared->getHashList(), task->getTaskObserver()->getHashList());
    EXPECT_NE(second->getTaskObserver()->getHashList(), task->getTaskObserver()->getHashList());

    // A task of another type stays with the common observer.
    EXPECT_EQ(shared, checkFile->getTaskObserver());
}

TEST_F(ScanTaskTest, RunSendsFindingsThroughItsOwnClient) {
    FakeKovService& service = FakeKovService::instance();
    // The service is one instance for the whole program, so it is emptied before the test and
    // again at its end.
    service.reset();
    service.allow("checkContent");
    qeltest::TempDir dir;
    const std::string clean = dir.path("clean"), bad = dir.path("bad");
    qeltest::writeFile(clean, "c");
    qeltest::writeFile(bad, "b");
    FakeScanPlugin plugin(FakeScanPlugin::fullPath());
    plugin.answer(bad, 0, 7);
    {
        // The inner block ends the task's life before the last checks: with the task go its
        // observer, the client and the plug-in.
        qel::TTaskPtr task = taskOf("{\"taskType\":\"scan\",\"id\":3,\"settings\":{\"files\":[\"" +
                                    clean + "\",\"" + bad + "\"]}}");
        ASSERT_TRUE(task);
        auto* scanning = dynamic_cast<qel::TObserverScanFiles*>(task->getTaskObserver().get());
        ASSERT_NE(nullptr, scanning);
        // Must come before run, which loads the library; until then the observer has the default
        // name "libfilescan.so".
        scanning->setLibName(FakeScanPlugin::fullPath());

        qel::TErrorList errors;
        Json::Value fragment;
        ASSERT_EQ(0, task->run(fragment, errors));
        EXPECT_TRUE(errors.empty());
        // Only the finding is in the text, one line with the path and the result. The clean file
        // shows up in the description, which lists the paths of the task.
        const std::string text = bad + " 7\n";
        // The fragment carries the hash of the text, while the service gets the text itself.
        EXPECT_EQ(sha(text), fragment["4"].asString());
        EXPECT_EQ("scan", fragment["7"].asString());
        const std::vector<qeltest::ContentCheck> checks = service.contentChecks();
        ASSERT_EQ(1u, checks.size());
        EXPECT_EQ(text, checks[0].data);
        EXPECT_EQ("scan", checks[0].type);
        EXPECT_EQ(clean + " " + bad + " ", checks[0].description);
        EXPECT_EQ(1, service.liveClients());
        // The worker's release at the end of a cycle reaches the shared
        // observer only.
        shared->releaseClient();
        // Still one client, because it belongs to the task's own observer. The plug-in also stays
        // loaded.
        EXPECT_EQ(1, service.liveClients());
        EXPECT_TRUE(scanning->isLoaded());
    }
    // Destroying the task releases both the client and the plug-in, which is why WDXDeinit closes
    // the list of calls.
    EXPECT_EQ(0, service.liveClients());
    EXPECT_EQ((Texts{"WDXInit", "WDXUpdate", "WDXScanFile " + clean, "WDXScanFile " + bad,
                     "WDXDeinit"}),
              plugin.calls());
    EXPECT_TRUE(plugin.closeAndCheckUnloaded());
    service.reset();
}

// Answers every scan with the names and results the test sets.
class CannedObserver : public qel::TObserver {
public:
    // The lists are handed out whatever `answer` is. A test can thus return false together with
    // new names and see that the object ignores them.
    bool scanFiles(const std::list<std::string>& paths, std::list<std::string>& names,
                   std::list<uint32_t>& results, int32_t taskId, qel::TErrorList&) override {
        seenPaths = paths;
        seenTaskId = taskId;
        names = cannedNames;
        results = cannedResults;
        return answer;
    }

    bool answer = true;
    std::list<std::string> cannedNames;
    std::list<uint32_t> cannedResults;
    std::list<std::string> seenPaths;
    int32_t seenTaskId = 0;
};

TEST(ScanObject, OneLinePerPairOfNameAndResult) {
    struct Case {
        std::list<std::string> names;
        std::list<uint32_t> results;
        std::string buffer;
    };
    // The shorter list decides: of the results 7, 8 and 9 for two names the 9 is dropped. Line
    // breaks in a name become octal escapes, so "/x", a newline and "/etc/shadow 9" stay on one
    // line; unescaped they would read as two pairs. Blanks and tabs are kept. No findings give an
    // empty text, and the call still succeeds.
    const Case cases[] = {
        {{"/a", "/b"}, {7, 8, 9}, "/a 7\n/b 8\n"},
        {{"/a", "/b", "/c"}, {7}, "/a 7\n"},
        {{}, {}, ""},
        {{"/big"}, {4294967295u}, "/big 4294967295\n"},
        {{"/x\n/etc/shadow 9"}, {2}, "/x\\012/etc/shadow 9 2\n"},
        {{"/cr\r\n"}, {3}, "/cr\\015\\012 3\n"},
        // A backslash is escaped too, so the name reads back as it was.
        {{"/kept\\012 \t\\"}, {4}, "/kept\\134012 \t\\134 4\n"},
    };
    for (const Case& c : cases) {
        std::list<std::string> files = {"/a"};
        qel::TObjectScan object(6, &files);
        auto canned = boost::make_shared<CannedObserver>();
        canned->cannedNames = c.names;
        canned->cannedResults = c.results;
        qel::TObserverPtr observer = canned;
        qel::TErrorList errors;
        LogCapture log;
        ASSERT_TRUE(object.readIntoBuffer(observer, errors)) << c.buffer;
        EXPECT_EQ(c.buffer, object.getData());
        // The text is also logged as it stands, in one message.
        EXPECT_TRUE(log.has(DLOG_DEBUG, c.buffer)) << c.buffer;
    }
}

// The object keeps a pointer to the list and not a copy, so "/b", added after construction, is
// scanned too. The list must therefore outlive the object. A null pointer is allowed and described
// as "<empty list>".
TEST(ScanObject, ScansTheTaskListAsItIsNow) {
    std::list<std::string> files = {"/a"};
    qel::TObjectScan object(6, &files);
    EXPECT_EQ("/a ", object.getDescription());
    files.push_back("/b");
    auto canned = boost::make_shared<CannedObserver>();
    canned->cannedNames = {"/b"};
    canned->cannedResults = {5};
    qel::TObserverPtr observer = canned;
    qel::TErrorList errors;
    EXPECT_TRUE(object.readIntoBuffer(observer, errors));
    EXPECT_EQ(files, canned->seenPaths);
    EXPECT_EQ(6, canned->seenTaskId);
    EXPECT_EQ("<empty list>", qel::TObjectScan(6, nullptr).getDescription());
}

TEST(ScanObject, FailedScanLeavesTheBuffer) {
    std::list<std::string> files = {"/a"};
    qel::TObjectScan object(6, &files);
    auto canned = boost::make_shared<CannedObserver>();
    canned->cannedNames = {"/a"};
    canned->cannedResults = {5};
    qel::TObserverPtr observer = canned;
    qel::TErrorList errors;
    // The first scan fills the buffer with "/a 5", which the later failures must not change.
    ASSERT_TRUE(object.readIntoBuffer(observer, errors));
    canned->answer = false;
    // A name that differs from the first one would show in the buffer if the object used the lists
    // of a failed scan.
    canned->cannedNames = {"/other"};
    EXPECT_FALSE(object.readIntoBuffer(observer, errors));
    EXPECT_EQ("/a 5\n", object.getData());
    // run passes the failure on as -1 and does not mark the object as changed.
    EXPECT_EQ(-1, object.run(observer, errors));
    EXPECT_FALSE(object.isChanged());
    // The plain observer scans nothing; no observer at all neither.
    qel::TObserverPtr plain = boost::make_shared<qel::TObserver>();
    EXPECT_FALSE(object.readIntoBuffer(plain, errors));
    qel::TObserverPtr none;
    EXPECT_FALSE(object.readIntoBuffer(none, errors));
    EXPECT_EQ("/a 5\n", object.getData());
    // The object adds no records of its own when a scan fails; those come from the observer.
    EXPECT_TRUE(errors.empty());
}

}  // namespace
