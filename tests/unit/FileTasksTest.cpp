// The "check_file" task and its file object: settings read and written
// back, and checks through the observer against the simulated service.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <json/value.h>

#include "DbTestSupport.h"
#include "ErrorRecords.h"
#include "FakeKovClient.h"
#include "KovClient.h"
#include "LogCapture.h"
#include "dlog.h"
#include "object/TObjectFile.h"
#include "observer/TErrorKovLogMsg.h"
#include "observer/TErrorSimpleConsoleMsg.h"
#include "tasks/TTaskCheckFile.h"
#include "tasks/TTaskFactory.h"
#include "utils/sha256.h"

namespace {

using qeltest::FakeKovService;
using qeltest::LogCapture;

// Each entry pairs a log priority with its text, the shape that LogCapture::prioritized() is
// compared with, so one equality checks priorities, texts and their order together.
typedef std::vector<std::pair<int, std::string>> Lines;

// Flattens the records to texts for comparison. The 12 is the same id that fromFactory() puts into
// its document and that the objects in these tests are built with.
std::vector<std::string> messagesOf(const qel::TErrorList& errors) {
    return qeltest::recordTexts(errors, 12);
}

// Wraps the settings into a one-task document with id 12 and lets the factory parse it. The
// settings are pasted in as they stand, so they must be JSON text themselves. A refused document
// comes back as a null pointer, which callers test before using the task.
qel::TTaskPtr fromFactory(const std::string& settings) {
    qel::TTaskList list;
    if (!qel::TTaskFactory().getTasks(
            list, "{\"taskType\":\"check_file\",\"id\":12,\"settings\":" + settings + "}", 0)) {
        return qel::TTaskPtr();
    }
    // EXPECT rather than ASSERT, because the fatal macros of gtest can be used only in functions
    // that return void.
    EXPECT_EQ(1u, list.size());
    return list.front();
}

TEST(CheckFileTask, SetupReadsFiles) {
    // The expected warning ends in jsoncpp's own wording, so the text is fetched by provoking the
    // same failure, an object read as a string, instead of being spelled out here. The test then
    // holds whatever wording the installed library has.
    std::string elementError;
    try {
        Json::Value(Json::objectValue).asString();
    } catch (const Json::Exception& e) {
        elementError = e.what();
    }
    const int I = DLOG_INFO;
    struct Case {
        const char* settings;
        bool accepted;
        std::list<std::string> files;
        Lines lines;
    };
    // An empty array is accepted while a number, an object, null or a missing key is refused.
    // Inside an array, numbers and booleans become text, so 7 is kept as "7". "rel" passes here
    // too: a path that is not absolute gets its record when the object runs, not at setup.
    const Case cases[] = {
        // One text is taken silently, each element of an array is logged.
        {"{\"files\":\"/a\"}", true, {"/a"}, {}},
        {"{\"files\":[\"/a\"]}", true, {"/a"}, {{I, "/a"}}},
        {"{\"files\":[\"/a\",\"/b*\",7,true,\"rel\"]}", true, {"/a", "/b*", "7", "true", "rel"},
         {{I, "/a"}, {I, "/b*"}, {I, "7"}, {I, "true"}, {I, "rel"}}},
        {"{\"files\":[]}", true, {}, {}},
        {"{\"files\":5}", false, {}, {}},
        {"{\"files\":{\"a\":\"/a\"}}", false, {}, {}},
        {"{\"files\":null}", false, {}, {}},
        {"{\"file\":\"/a\"}", false, {}, {}},
        // The paths before an element that is no text stay.
        {"{\"files\":[\"/a\",{},\"/c\"]}", false, {"/a"},
         {{I, "/a"},
          {DLOG_WARN, "Json Exception handled by TTaskCheckFile::setup():     " + elementError +
                          "\n"}}},
    };
    for (const Case& c : cases) {
        // A new task for each case, so that no path from an earlier case can show up in
        // getFiles().
        qel::TTaskCheckFile task;
        boost::shared_ptr<Json::Value> settings = qel::strToJson(c.settings);
        // Capturing starts after the settings are parsed and the task is built, so the compared
        // lines are those logged from setup() on.
        LogCapture log;
        EXPECT_EQ(c.accepted, task.setup(*settings)) << c.settings;
        EXPECT_EQ(c.files, task.getFiles()) << c.settings;
        EXPECT_EQ(c.lines, log.prioritized()) << c.settings;
    }
}

// Checks the way from settings to the task record and on to the object the task makes, including
// that refused settings give no task at all.
TEST(CheckFileTask, RecordsAndObjects) {
    struct Case {
        const char* settings;
        bool made;
        const char* written;  // the settings in the task record
    };
    // The record has one form for both spellings: the single text "/a" is written back as an array
    // of one. An empty list is written as empty settings, not as an empty array.
    const Case cases[] = {
        {"{\"files\":\"/a\"}", true, "{\"files\": [\"/a\"]}"},
        {"{\"files\":[\"/a\",\"/b\"]}", true, "{\"files\": [\"/a\",\"/b\"]}"},
        {"{\"files\":[]}", true, "{}"},
        {"{\"files\":5}", false, ""},
        {"{}", false, ""},
    };
    for (const Case& c : cases) {
        qel::TTaskPtr task = fromFactory(c.settings);
        // Fatal, since a task that is missing against expectation would be dereferenced below.
        ASSERT_EQ(c.made, static_cast<bool>(task)) << c.settings;
        if (!task) {
            continue;
        }
        auto* files = dynamic_cast<qel::TTaskCheckFile*>(task.get());
        ASSERT_NE(nullptr, files) << c.settings;
        // The input has no "enabled" key; the flag follows from the list. With "[]" the record
        // must say 0 and the task must have no object, with "/a" it says 1 and there is one.
        const bool enabled = !files->getFiles().empty();
        // Compared as a whole string, so the order of the keys and the blank after "files": count
        // as well. The security level and run count are not in the input and appear with their
        // defaults.
        EXPECT_EQ(std::string("{\"taskType\":\"check_file\",\"id\":12,\"enabled\":") +
                      (enabled ? "1" : "0") + ",\"securityLevel\":0,\"maxRunCount\":-1,\"settings\":" +
                      c.written + "}",
                  task->toJsonString());
        // A dynamic_cast of a null pointer gives null, so this one line covers a task without an
        // object as well as an object of another type.
        auto* object = dynamic_cast<qel::TObjectFile*>(task->getObject().get());
        ASSERT_EQ(enabled, object != nullptr) << c.settings;
        if (object != nullptr) {
            // The same number is the key under which the tests of task->run() find the texts in
            // the fragment.
            EXPECT_EQ(4u, object->getCode());
            EXPECT_EQ("check_file", object->getType());
            EXPECT_EQ(qel::TObject::joinList(files->getFiles()), object->getDescription());
            EXPECT_EQ(12, object->getTaskId());
            // Nothing has run yet, so there are no texts to keep.
            EXPECT_EQ("", object->getHash());
        }
    }
}

// A task without files has no object; every run is reported as disabled and
// reaches neither observer nor service.
TEST(CheckFileTask, WithoutFilesEveryRunIsDisabled) {
    // The service is one instance shared by the tests of this process. This test has no fixture to
    // clear it, and the check below that no call was made needs an empty record.
    FakeKovService::instance().reset();
    qel::TTaskPtr task = fromFactory("{\"files\":[]}");
    ASSERT_TRUE(task);
    Json::Value fragment;
    qel::TErrorList errors;
    EXPECT_EQ(qel::TTask::kInactive, task->run(fragment, errors));
    EXPECT_EQ(std::vector<std::string>{"console: Task [check_file] is disabled."},
              messagesOf(errors));
    // A default Json::Value is null and turns into an object at the first key written, so this
    // shows that the run left the fragment untouched.
    EXPECT_TRUE(fragment.isNull());
    EXPECT_TRUE(FakeKovService::instance().calls().empty());
}

// Goes round in full: paths into settings, settings into a task, the task to text, the text
// through the factory to a second task, and that task to text again.
TEST(CheckFileTask, PathsReadBackByteForByte) {
    // The NUL path needs its explicit length of 6, because a plain literal would end at the NUL.
    // The last path holds a backslash followed by the characters u0041, which must come back as
    // those characters and not as the letter A. The \xff\x80\xfe path is not valid UTF-8.
    const std::list<std::string> odd = {
        "/quote\"d",      "/back\\slash\\",        "/ctl\x01\x1f\x7f", "/line\nfeed\ttab\r\b\f",
        "/utf8-\xc3\xa9", "/high-\xff\x80\xfe", std::string("/nul\0x", 6), "/\\\"\\u0041",
    };
    // Nine lists: each of the eight paths alone, which shows the culprit when one fails, then all
    // of them together.
    std::vector<std::list<std::string>> sets;
    for (const std::string& path : odd) {
        sets.push_back({path});
    }
    sets.push_back(odd);
    for (const std::list<std::string>& paths : sets) {
        // Built as a value and not parsed from text, so that the raw bytes reach setup() without
        // passing through a JSON parser first.
        Json::Value settings(Json::objectValue);
        // A reference into settings: operator[] creates the member, and everything appended
        // through files lands in the settings object itself.
        Json::Value& files = settings["files"];
        files = Json::Value(Json::arrayValue);
        for (const std::string& path : paths) {
            files.append(Json::Value(path));
        }
        qel::TTaskCheckFile task;
        ASSERT_TRUE(task.setup(settings));
        // This task did not come from a document, so it is given its id by hand before it is
        // written out for the factory to read.
        task.setId(12);
        const std::string text = task.toJsonString();
        qel::TTaskList list;
        ASSERT_TRUE(qel::TTaskFactory().getTasks(list, text, 0)) << text;
        // The list owns the task and must live as long as this raw pointer is used.
        auto* back = dynamic_cast<qel::TTaskCheckFile*>(list.front().get());
        ASSERT_NE(nullptr, back);
        EXPECT_EQ(paths, back->getFiles()) << text;
        // Writing the second task must give the same text, so repeated reading and writing cannot
        // change a path little by little.
        EXPECT_EQ(text, back->toJsonString());
    }
}

// Gives each test a cleared service, three permitted calls and a new observer. Tests that loop
// over cases call SetUp() again for each case to get the same fresh start; the error list is not
// part of that and has to be cleared or checked by the test.
class FileObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        service().reset();
        service().allow("getHeuristicPackSize");
        service().allow("checkFiles");
        service().allow("checkFile");
        // Assigning drops the previous observer, so a repeated SetUp() also gives up the client
        // that observer held.
        observer = boost::make_shared<qel::TObserver>();
    }
    void TearDown() override {
        // The observer goes before the reset, because dropping it ends its client, which still
        // belongs to the service's state at that point.
        observer.reset();
        service().reset();
    }
    FakeKovService& service() { return FakeKovService::instance(); }
    // "/d/a", "/d/b", ... (the service never looks at the files).
    static std::list<std::string> paths(int n) {
        std::list<std::string> result;
        for (int i = 0; i < n; ++i) {
            // The cast is needed because 'a' + i is an int, which cannot be added to a string.
            // Names stay letters up to n = 26.
            result.push_back(std::string("/d/") + static_cast<char>('a' + i));
        }
        return result;
    }

    qel::TObserverPtr observer;
    // Runs add to this list and SetUp() does not empty it.
    qel::TErrorList errors;
};

// Runs the object directly, without a task around it, so getHash() still gives the joined texts
// themselves.
TEST_F(FileObjectTest, ServiceTextsJoinedWithColons) {
    struct Case {
        int files;
        int pack;
        std::vector<std::string> texts;
        const char* hash;
    };
    // Three files give the same result in one batch of three or in three batches of one. Empty
    // texts keep their place, so two of them give ":". A colon inside a text is not escaped:
    // "a:b", "" and "c" become "a:b::c".
    const Case cases[] = {
        {3, 3, {"x", "y", "z"}, "x:y:z"},
        {3, 1, {"x", "y", "z"}, "x:y:z"},
        {1, 3, {"x"}, "x"},
        {2, 5, {"", ""}, ":"},
        {3, 2, {"a:b", "", "c"}, "a:b::c"},
    };
    for (const Case& c : cases) {
        SetUp();
        service().packSize = c.pack;
        std::list<std::string> files = paths(c.files);
        size_t i = 0;
        for (const std::string& path : files) {
            // Texts are stored by path, and i walks along in list order, so the joined result also
            // proves that the order of the files is kept.
            service().fileTexts[path] = c.texts[i++];
        }
        qel::TObjectFile object(12, &files);
        LogCapture log;
        EXPECT_EQ(0, object.run(observer, errors)) << c.hash;
        EXPECT_EQ(c.hash, object.getHash());
        // No verdict was set for these files, so nothing may be flagged although each of them has
        // a text.
        EXPECT_FALSE(object.isChanged()) << c.hash;
        EXPECT_TRUE(object.getNames().empty()) << c.hash;
        EXPECT_TRUE(log.has(DLOG_DEBUG, "checked")) << c.hash;
        EXPECT_TRUE(errors.empty()) << c.hash;
    }
}

// Hex form of the digest, built with the program's own helpers, so expected values have the same
// spelling as those the object writes.
std::string sha256Text(const std::string& text) {
    std::vector<unsigned char> digest;
    EXPECT_TRUE(qel::genSha256(text, digest));
    return qel::bytesToHex(digest);
}

// Texts of `count` files, the i-th of `size` bytes of the i-th letter.
std::vector<std::string> textsOf(size_t count, size_t size) {
    std::vector<std::string> texts;
    for (size_t i = 0; i < count; ++i) {
        // The letter starts over after z, so the text at index 26 consists of a's again.
        texts.push_back(std::string(size, static_cast<char>('a' + i % 26)));
    }
    return texts;
}

// Joins the first count texts with colons; count must not exceed texts.size(). A smaller count
// builds the part that is left in front of the cut marker.
std::string joined(const std::vector<std::string>& texts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += (i > 0 ? ":" : "") + texts[i];
    }
    return out;
}

// A service's text longer than 1 KiB is replaced by its SHA-256, and the
// joined texts stop at 64 KiB, at the end of the last text that fits with
// the marker; each with one warning.  Both the one-file call and the batch
// call bound what they get.
TEST_F(FileObjectTest, ServiceTextsAreBounded) {
    // The number of replaced texts follows this prefix, so two long texts in one run are expected
    // as a single warning ending in 2.
    const std::string replaced =
        "Service texts longer than 1024 bytes replaced by their SHA-256: ";
    const std::string cut = "File texts of task #12 cut at 65536 bytes";
    // 65 texts of 1,007 bytes and one of 16 take 65,536 bytes joined.
    std::vector<std::string> exact = textsOf(65, 1007);
    // 65 times 1,007 is 65,455; with these 16 bytes and the 65 colons between 66 texts the sum is
    // exactly 65,536, which must pass uncut.
    exact.push_back(std::string(16, 'z'));
    std::vector<std::string> over = exact;
    // One byte more makes 65,537. The whole last text then gives way to the marker: 65,455 bytes,
    // 64 colons and the 6 bytes of ":<cut>" make 65,525.
    over.back() += 'z';
    // The two sides of the limit for one text: 1,024 bytes stay as they are, 1,025 are replaced.
    const std::vector<std::string> long1 = {std::string(1024, 'k'), std::string(1025, 'l')};
    // 65 of these take 65,000 bytes plus 64 colons, and a 66th would bring the sum to 66,065. So
    // the cut comes after 65 here too.
    const std::vector<std::string> many = textsOf(70, 1000);
    // With two files a batch the long texts fall into different batches, which shows that the
    // warning counts over the whole run and not per call.
    const std::vector<std::string> giant = {std::string(1 << 20, 'g'), "h",
                                            std::string(5000, 'i')};
    struct Case {
        const char* name;
        int pack;
        std::vector<std::string> texts;
        std::string hash;
        std::vector<std::string> warnings;  // after the client's "new KovClient"
    };
    const Case cases[] = {
        {"1024 bytes kept, 1025 replaced, one file a call", 1, long1,
         long1[0] + ":" + sha256Text(long1[1]), {replaced + "1"}},
        {"the same in one batch", 2, long1, long1[0] + ":" + sha256Text(long1[1]),
         {replaced + "1"}},
        {"giants in batches", 2, giant,
         sha256Text(giant[0]) + ":h:" + sha256Text(giant[2]), {replaced + "2"}},
        {"65536 bytes joined", 8, exact, joined(exact, exact.size()), {}},
        {"one byte more", 8, over, joined(over, 65) + ":<cut>", {cut}},
        {"70 texts of 1000 bytes", 8, many, joined(many, 65) + ":<cut>", {cut}},
    };
    for (const Case& c : cases) {
        SetUp();
        service().packSize = c.pack;
        std::list<std::string> files;
        for (size_t i = 0; i < c.texts.size(); ++i) {
            files.push_back("/d/" + std::to_string(i));
            service().fileTexts[files.back()] = c.texts[i];
        }
        qel::TObjectFile object(12, &files);
        LogCapture log;
        EXPECT_EQ(0, object.run(observer, errors)) << c.name;
        EXPECT_EQ(c.hash, object.getHash()) << c.name;
        // The bound covers the marker too, not just the texts in front of it.
        EXPECT_LE(object.getHash().size(), 65536u) << c.name;
        // Each case has a new observer, whose client is created during this run, so that warning
        // comes first in the log.
        std::vector<std::string> warnings = {"new KovClient"};
        warnings.insert(warnings.end(), c.warnings.begin(), c.warnings.end());
        EXPECT_EQ(warnings, log.messages(DLOG_WARN)) << c.name;
        EXPECT_TRUE(errors.empty()) << c.name;
    }
}

// Between cycles the task's object keeps only the SHA-256 of the texts its
// fragment carried.
TEST_F(FileObjectTest, OnlyTheHashOfTheTextsLastsAfterTheRun) {
    service().packSize = 3;
    qel::TTaskPtr task = fromFactory("{\"files\":[\"/d/a\",\"/d/b\"]}");
    ASSERT_TRUE(task);
    // The joined text has 602 bytes, below both bounds. The digest found at the end therefore
    // cannot come from the replacement of long texts.
    service().fileTexts = {{"/d/a", "x"}, {"/d/b", std::string(600, 'y')}};
    Json::Value fragment;
    ASSERT_EQ(0, task->run(fragment, errors));
    EXPECT_EQ("x:" + std::string(600, 'y'), fragment["4"].asString());
    // The fragment carries the full texts while the object is left with their digest. This is done
    // on the way through task->run(): an object run directly keeps the texts.
    EXPECT_EQ(sha256Text(fragment["4"].asString()), task->getObject()->getHash());
}

// Without any verdict the run must still fill the fragment with the joined texts under "4", the
// type under "7" and the task id under "83".
TEST_F(FileObjectTest, UnflaggedCheckStillReachesTheReport) {
    service().packSize = 3;
    qel::TTaskPtr task = fromFactory("{\"files\":[\"/d/a\",\"/d/b\",\"/d/c\"]}");
    ASSERT_TRUE(task);
    service().fileTexts = {{"/d/a", "x"}, {"/d/b", "y"}, {"/d/c", "z"}};
    Json::Value fragment;
    ASSERT_EQ(0, task->run(fragment, errors));
    EXPECT_EQ("x:y:z", fragment["4"].asString());
    EXPECT_EQ("check_file", fragment["7"].asString());
    EXPECT_EQ(12, fragment["83"].asInt());
    EXPECT_EQ(0, fragment["5"].asInt());
    EXPECT_EQ(1u, service().fileBatches().size());
    EXPECT_TRUE(errors.empty());
    // getData names the files; nothing is ever sent (no such call allowed).
    EXPECT_EQ("/d/a /d/b /d/c ", task->getObject()->getData());
}

// An empty list stops earlier than a list whose paths lead to no file: here not even the "Empty
// filenames list" line is logged, and there is no record.
TEST_F(FileObjectTest, EmptyListFailsWithoutAskingAnyone) {
    std::list<std::string> files;
    qel::TObjectFile object(12, &files);
    EXPECT_EQ("<empty list>", object.getDescription());
    LogCapture log;
    EXPECT_EQ(-1, object.run(observer, errors));
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(service().calls().empty());
}

TEST_F(FileObjectTest, VerdictsOfABatch) {
    service().packSize = 3;
    // Each verdict is a status and a number. An error becomes -2 and not found becomes -1,
    // whatever the number. KOV_HS_MALICIOUS flags the file with its number, here 7, but with 0 it
    // does not. The status 5 is logged as it is and flags nothing, in spite of its 9.
    service().verdicts = {{"/d/a", {KOV_HS_ERROR, 3}},
                          {"/d/b", {KOV_HS_NOT_FOUND, 4}},
                          {"/d/c", {KOV_HS_MALICIOUS, 7}},
                          {"/d/d", {KOV_HS_MALICIOUS, 0}},
                          {"/d/e", {5, 9}}};
    std::list<std::string> files = paths(5);
    qel::TObjectFile object(12, &files);
    LogCapture log;
    EXPECT_EQ(0, object.run(observer, errors));
    EXPECT_TRUE(object.isChanged());
    EXPECT_EQ((std::vector<std::string>{"/d/a", "/d/b", "/d/c"}), object.getNames());
    EXPECT_EQ((std::vector<int>{-2, -1, 7}), object.getResults());
    // Only the error and the not-found file leave a record. The flagged /d/c shows in the names,
    // the results and the log.
    EXPECT_EQ((std::vector<std::string>{"console: KOV reported error for /d/a",
                                        "console: Not found /d/b"}),
              messagesOf(errors));
    const int I = DLOG_INFO;
    // The log shows the status and not the stored result: /d/c is logged as 1 while getResults()
    // holds 7, which has its own line.
    EXPECT_EQ((Lines{{I, "File /d/a is checked. Result is -2"},
                     {I, "File /d/b is checked. Result is -1"},
                     {I, "File /d/c is checked. Result is 1"},
                     {I, "KOV_HS_MALICIOUS : 7"},
                     {I, "File /d/d is checked. Result is 1"},
                     {I, "File /d/e is checked. Result is 5"}}),
              log.prioritized(DLOG_INFO));
    // Verdicts do not affect the texts: flagged or not, each file is there. Without a text set for
    // a path the service answers "text:" and the path.
    EXPECT_EQ("text:/d/a:text:/d/b:text:/d/c:text:/d/d:text:/d/e", object.getHash());
}

TEST_F(FileObjectTest, PackSizeChoosesTheCalls) {
    struct Case {
        int pack;
        int files;
        bool checked;
        std::vector<std::vector<std::string>> batches;
        std::vector<std::string> starts;  // the "Check" lines
        std::vector<std::string> single;
    };
    // Seven files at three a batch start at 0, 3 and 6, and the last batch holds one file yet
    // still uses the batch call, since the choice goes by the whole list. The "Check" lines appear
    // only when there is more than one batch. A pack size of 0 fails for three files but does not
    // matter for one.
    const Case cases[] = {
        {0, 3, false, {}, {}, {}},
        {1, 3, true, {{"/d/a"}, {"/d/b"}, {"/d/c"}},
         {"Check 1 hashes starting from 0", "Check 1 hashes starting from 1",
          "Check 1 hashes starting from 2"},
         {}},
        {3, 7, true, {{"/d/a", "/d/b", "/d/c"}, {"/d/d", "/d/e", "/d/f"}, {"/d/g"}},
         {"Check 3 hashes starting from 0", "Check 3 hashes starting from 3",
          "Check 1 hashes starting from 6"},
         {}},
        {3, 3, true, {{"/d/a", "/d/b", "/d/c"}}, {}, {}},
        // One file goes through the single-file call, batching or not.
        {3, 1, true, {}, {}, {"/d/a"}},
        {0, 1, true, {}, {}, {"/d/a"}},
    };
    for (const Case& c : cases) {
        SetUp();
        service().packSize = c.pack;
        std::list<std::string> files = paths(c.files);
        qel::TObjectFile object(12, &files);
        LogCapture log;
        const std::string name = std::to_string(c.pack) + "/" + std::to_string(c.files);
        EXPECT_EQ(c.checked ? 0 : -1, object.run(observer, errors)) << name;
        EXPECT_EQ(c.batches, service().fileBatches()) << name;
        EXPECT_EQ(c.single, service().singleFileChecks()) << name;
        std::vector<std::string> starts;
        for (const std::string& line : log.messages(DLOG_DEBUG)) {
            // The capital letter and the trailing blank keep the final "checked" line out of this
            // list.
            if (line.compare(0, 6, "Check ") == 0) {
                starts.push_back(line);
            }
        }
        EXPECT_EQ(c.starts, starts) << name;
        EXPECT_EQ(c.checked, log.has(DLOG_DEBUG, "checked")) << name;
        EXPECT_EQ(!c.checked, log.has(DLOG_WARN, "KOV-error")) << name;
        if (c.checked) {
            // Nine characters are exactly "text:/d/a", the text of the first file in every case
            // that succeeds.
            EXPECT_EQ("text:/d/a", object.getHash().substr(0, 9)) << name;
        }
        EXPECT_TRUE(errors.empty()) << name;
    }
}

// A pattern over 1,100 folders of one file each, which the service does not
// find: the records of the first 1,000 files and one that counts the rest;
// the first 300 INFO lines of the pattern's walk and of the files checked,
// each with one line that counts the rest.
TEST_F(FileObjectTest, RecordsAndLinesOfManyFilesAreBounded) {
    qeltest::TempDir dir;
    const std::string top = dir.path("t");
    ASSERT_EQ(0, mkdir(top.c_str(), 0700));
    for (int i = 0; i < 1100; ++i) {
        const std::string folder = top + "/d" + std::to_string(i);
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        qeltest::writeFile(folder + "/f", "x");
        // Not found makes each file a candidate for an error record, which is what drives the
        // number of records past its bound.
        service().verdicts[folder + "/f"] = {KOV_HS_NOT_FOUND, 0};
    }
    service().packSize = 100;
    const std::string pattern = top + "/*/f";
    std::list<std::string> files = {pattern};
    qel::TObjectFile object(12, &files);
    LogCapture log;
    ASSERT_EQ(0, object.run(observer, errors));
    // The expected lines follow the object's own order, since the walk need not visit the folders
    // in the order they were made.
    const std::vector<std::string>& checked = object.getNames();
    // The bounds apply to records and log lines only: all 1,100 names are kept.
    ASSERT_EQ(1100u, checked.size());

    std::vector<std::string> records;
    for (size_t i = 0; i < 1000; ++i) {
        records.push_back("console: Not found " + checked[i]);
    }
    records.push_back("console: Records left out: 100");
    EXPECT_EQ(records, messagesOf(errors));

    // Each folder gives two lines of the walk: entered, then its match.
    std::vector<std::string> lines;
    // 150 folders at two lines each use up the 300 lines. The walk has 2,200 in all, so 1,900 are
    // counted as left out.
    for (size_t i = 0; i < 150; ++i) {
        // Cutting two characters takes "/f" off the path and leaves the folder.
        lines.push_back("Enter to  the directory " + checked[i].substr(0, checked[i].size() - 2));
        lines.push_back(checked[i] + " for wc " + checked[i]);
    }
    lines.push_back("Left out 1900 lines of " + pattern);
    // The checked files have a limit of their own, not shared with the walk: 300 lines are written
    // and the other 800 counted.
    for (size_t i = 0; i < 300; ++i) {
        lines.push_back("File " + checked[i] + " is checked. Result is -1");
    }
    lines.push_back("Left out 800 lines of task #12");
    std::vector<std::string> logged;
    // Keeps the four kinds of lines under test and skips other INFO lines. Each compare() length
    // is that of its prefix, 24 for the first, including the double blank after "to".
    for (const std::string& line : log.messages(DLOG_INFO)) {
        if (line.compare(0, 24, "Enter to  the directory ") == 0 ||
            line.find(" for wc ") != std::string::npos || line.compare(0, 5, "File ") == 0 ||
            line.compare(0, 9, "Left out ") == 0) {
            logged.push_back(line);
        }
    }
    EXPECT_EQ(lines, logged);
}

// The single-file call logs a line of its own, without "is", ahead of the line that batch checks
// log as well. The file still gets one record and one entry in the names.
TEST_F(FileObjectTest, SingleFileCallLogsBothLines) {
    service().verdicts["/d/a"] = {KOV_HS_NOT_FOUND, 0};
    std::list<std::string> files = paths(1);
    qel::TObjectFile object(12, &files);
    LogCapture log;
    EXPECT_EQ(0, object.run(observer, errors));
    EXPECT_EQ((Lines{{DLOG_INFO, "File /d/a checked. Result is -1"},
                     {DLOG_INFO, "File /d/a is checked. Result is -1"}}),
              log.prioritized(DLOG_INFO));
    EXPECT_EQ(std::vector<std::string>{"/d/a"}, object.getNames());
    EXPECT_EQ(std::vector<int>{-1}, object.getResults());
    EXPECT_EQ(std::vector<std::string>{"console: Not found /d/a"}, messagesOf(errors));
}

// A failed check clears what the last one flagged and keeps its texts.
TEST_F(FileObjectTest, FailedCheckKeepsTheLastTexts) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the lambdas below capture nothing.
        void (*breakService)(FakeKovService& service);
        const char* warning;
    };
    // The first run makes one batch call for its three files, so the failure set for call 2 hits
    // the second run. The other cases change the service before that run and need no count.
    const Case cases[] = {
        {"failed call", [](FakeKovService& s) { s.failCheckFilesCall = 2; }, "KOV-error"},
        {"short answer", [](FakeKovService& s) { s.checkFilesAnswerDelta.texts = -1; },
         "KOV-error"},
        {"no pack size", [](FakeKovService& s) { s.packSize = 0; }, "KOV-error"},
        {"throwing client", [](FakeKovService& s) { s.checkFilesThrows = "client fell over"; },
         "Exception client fell over while reading check_file"},
    };
    for (const Case& c : cases) {
        SetUp();
        service().packSize = 3;
        service().verdicts["/d/b"] = {KOV_HS_NOT_FOUND, 0};
        std::list<std::string> files = paths(3);
        qel::TObjectFile object(12, &files);
        ASSERT_EQ(0, object.run(observer, errors)) << c.name;
        ASSERT_EQ(std::vector<std::string>{"/d/b"}, object.getNames()) << c.name;
        // The good run left a "Not found" record for /d/b, which would spoil the check at the end
        // that the failed run adds none.
        errors.clear();
        c.breakService(service());
        LogCapture log;
        EXPECT_EQ(-1, object.run(observer, errors)) << c.name;
        EXPECT_TRUE(object.getNames().empty()) << c.name;
        EXPECT_TRUE(object.getResults().empty()) << c.name;
        EXPECT_FALSE(object.isChanged()) << c.name;
        // These are the texts of the first run, although the names and results that came with them
        // are gone.
        EXPECT_EQ("text:/d/a:text:/d/b:text:/d/c", object.getHash()) << c.name;
        EXPECT_TRUE(log.has(DLOG_WARN, c.warning)) << c.name;
        EXPECT_FALSE(log.has(DLOG_DEBUG, "checked")) << c.name;
        EXPECT_TRUE(errors.empty()) << c.name;
    }
}

TEST_F(FileObjectTest, PathsThatGiveNothingToCheck) {
    qeltest::TempDir dir;
    const std::string top = dir.path("t");
    ASSERT_EQ(0, mkdir(top.c_str(), 0755));
    struct Case {
        std::list<std::string> files;
        std::vector<std::string> records;
    };
    // An empty path is refused like a relative one, and its record ends right after the blank. A
    // pattern without matches has its own record when it stands alone; next to a refused path only
    // the refusal is recorded.
    const Case cases[] = {
        {{"rel", ""}, {"console: Not an absolute path rel", "console: Not an absolute path "}},
        {{top + "/*.none"}, {"log 4: No files found"}},
        {{"rel", top + "/*.none"}, {"console: Not an absolute path rel"}},
    };
    for (const Case& c : cases) {
        SetUp();
        errors.clear();
        std::list<std::string> files = c.files;
        qel::TObjectFile object(12, &files);
        LogCapture log;
        EXPECT_EQ(-1, object.run(observer, errors));
        EXPECT_EQ(c.records, messagesOf(errors));
        EXPECT_TRUE(log.has(DLOG_INFO, "Empty filenames list"));
        // The list is resolved before the service is involved, so not even the registration of a
        // client is seen.
        EXPECT_TRUE(service().calls().empty());
    }
}

// The directory b.txt matches the pattern but is no regular file, and c.bin does not match. With
// one file left after expansion the single-file call is used, so that choice depends on the files
// found and not on the entries given.
TEST_F(FileObjectTest, PatternsExpandToRegularFiles) {
    qeltest::TempDir dir;
    const std::string top = dir.path("t");
    ASSERT_EQ(0, mkdir(top.c_str(), 0755));
    qeltest::writeFile(top + "/a.txt", "a");
    ASSERT_EQ(0, mkdir((top + "/b.txt").c_str(), 0755));
    qeltest::writeFile(top + "/c.bin", "c");
    std::list<std::string> files = {top + "/*.txt"};
    qel::TObjectFile object(12, &files);
    EXPECT_EQ(0, object.run(observer, errors));
    EXPECT_EQ(std::vector<std::string>{top + "/a.txt"}, service().singleFileChecks());
    EXPECT_EQ("text:" + top + "/a.txt", object.getHash());
}

}  // namespace

namespace {

// A sparse file of `size` bytes, as any user can make one.
std::string sparseFile(const qeltest::TempDir& dir, const std::string& name, off_t size) {
    // The file is created empty and then extended by truncate(), so it reports the full size
    // without its contents being written. That makes very large sizes cheap to test.
    const std::string path = dir.path(name);
    qeltest::writeFile(path, "");
    EXPECT_EQ(0, truncate(path.c_str(), size)) << path;
    return path;
}

// Files past the size of one file, or past what one task hands on in a
// cycle, are not handed to the client: each has its record and an empty
// text, and no verdict.  The bound starts afresh at every check.
TEST_F(FileObjectTest, FilesPastTheSizeBoundsAreNotHandedOn) {
    qeltest::TempDir dir;
    const std::string small = sparseFile(dir, "small", 50), big = sparseFile(dir, "big", 150),
                      full = sparseFile(dir, "full", 100), last = sparseFile(dir, "last", 100),
                      over = sparseFile(dir, "over", 10);
    service().packSize = 10;
    // At most 100 bytes a file and 250 a check. 50 is taken; 150 is too large and does not count
    // towards the sum; two times 100 brings it to exactly 250, which still fits; the last 10 would
    // make 260 and are refused, small as they are.
    observer->setHandedBounds(100, 250);
    std::list<std::string> files = {small, big, full, last, over};
    qel::TObjectFile object(12, &files);
    // The second run must give the same result. If the sum went on from the first, it would
    // already stand at 250 and no file would be handed on.
    for (int run = 0; run < 2; ++run) {
        errors.clear();
        EXPECT_EQ(0, object.run(observer, errors));
        // Refused files keep their place as empty texts: the double colon stands for big, the
        // colon at the end for over.
        EXPECT_EQ("text:" + small + "::text:" + full + ":text:" + last + ":", object.getHash());
        EXPECT_TRUE(object.getNames().empty());
        EXPECT_EQ((std::vector<std::string>{"console: Too large to check " + big + " (150 bytes)",
                                            "console: Too large to check " + over + " (10 bytes)"}),
                  messagesOf(errors));
    }
    const std::vector<std::string> handed = {small, full, last};
    EXPECT_EQ((std::vector<std::vector<std::string>>{handed, handed}), service().fileBatches());
}

// The built-in bound of one file: a sparse file just above it is kept from
// the client, one at it is checked.
TEST_F(FileObjectTest, BoundsOfTheFilesHandedOn) {
    qeltest::TempDir dir;
    // One byte past the constant, so the two files lie on either side of the limit and the test
    // follows when the constant changes.
    const off_t above = static_cast<off_t>(qel::TObserver::kMaxCheckedFileBytes) + 1;
    const std::string huge = sparseFile(dir, "huge", above);
    const std::string at = sparseFile(dir, "at", above - 1);
    std::list<std::string> files = {huge, at};
    qel::TObjectFile object(12, &files);
    EXPECT_EQ(0, object.run(observer, errors));
    // Two files are listed, but one is refused before the call is chosen, so the remaining one
    // goes through the single-file call.
    EXPECT_EQ(std::vector<std::string>{at}, service().singleFileChecks());
    EXPECT_EQ((std::vector<std::string>{"console: Too large to check " + huge + " (" +
                                        std::to_string(above) + " bytes)"}),
              messagesOf(errors));
}

}  // namespace

namespace {

// Polls every 10 ms for at most about 10 s and then returns without a failure, so callers check
// the count themselves afterwards.
void waitUntilNoClientCallIsStuck() {
    for (int i = 0; i < 1000 && qel::TExecutor::stuckClientCalls() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Whole seconds, rounded down, on a clock that does not jump when the system time is set.
long secondsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

// Each file-reading call of the client made to hang in turn: the check
// ends once the call waited 2 s in the kernel; every file of the stuck call
// is "Cannot read", with an empty text and no verdict; a fresh client,
// registered as the first, checks the rest; the stuck one is freed only
// once its call returned.
TEST_F(FileObjectTest, ClientCallThatHangsIsLeftToItsThread) {
    struct Case {
        const char* name;
        int pack;
        int files;
        std::string hung;
        const char* hash;
        std::vector<std::string> records;
        std::vector<std::string> flagged;
    };
    // Five files in pairs make the batches a and b, c and d, then e. The hang on /d/c costs /d/d
    // its answer too, so both have empty texts and the result shows three colons in a row before
    // /d/e, which is still checked.
    const Case cases[] = {
        {"checkFile", 0, 1, "/d/a", "", {"console: Cannot read /d/a"}, {}},
        {"checkFiles", 2, 5, "/d/c", "text:/d/a:text:/d/b:::text:/d/e",
         {"console: Cannot read /d/c", "console: Cannot read /d/d",
          "console: Not found /d/e"},
         {"/d/e"}},
    };
    for (const Case& c : cases) {
        SetUp();
        service().packSize = c.pack;
        service().verdicts["/d/e"] = {KOV_HS_NOT_FOUND, 0};
        service().hangFileChecks({c.hung});
        std::list<std::string> files = paths(c.files);
        qel::TObjectFile object(12, &files);
        errors.clear();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0, object.run(observer, errors)) << c.name;
        // Leaves generous room over the 2 s wait for slow machines, yet fails if the run waits for
        // the hung call to return.
        EXPECT_LT(secondsSince(start), 8) << c.name;
        EXPECT_EQ(c.hash, object.getHash()) << c.name;
        EXPECT_EQ(c.records, messagesOf(errors)) << c.name;
        EXPECT_EQ(c.flagged, object.getNames()) << c.name;
        EXPECT_EQ(1, qel::TExecutor::stuckClientCalls()) << c.name;
        EXPECT_EQ(1, service().hungNow()) << c.name;

        // The next check has a fresh client; the stuck one still lives.
        errors.clear();
        service().releaseHung();
        // Releasing only lets the call go on; its thread still has to finish, so the count falls a
        // little later.
        waitUntilNoClientCallIsStuck();
        EXPECT_EQ(0, qel::TExecutor::stuckClientCalls()) << c.name;
        const std::vector<std::string> calls = service().calls();
        // With one file nothing is left to check after the hang, so no second client is
        // registered. In the batch case /d/e needs one, which makes two.
        EXPECT_EQ(c.pack > 0 ? 2 : 1,
                  std::count(calls.begin(), calls.end(), std::string("registerClient(602)")))
            << c.name;
        // Once the observer is gone no client may remain, which also proves that the stuck one was
        // freed after its release.
        observer.reset();
        EXPECT_EQ(0, service().liveClients()) << c.name;
    }
}

// A client that waits on its own socket (the service) is the client's
// business: not stuck, however long.
TEST_F(FileObjectTest, ClientWaitingOnItsSocketIsNotStuck) {
    service().hangFileChecks({"/d/a"}, true);
    std::thread releaser([this] {
        // Longer than the 2 s after which a hanging call is given up, so a wait on the socket that
        // was wrongly counted as stuck would show.
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        service().releaseHung();
    });
    std::list<std::string> files = paths(1);
    qel::TObjectFile object(12, &files);
    EXPECT_EQ(0, object.run(observer, errors));
    // The thread uses this fixture and must end before the test does; destroying a joinable
    // std::thread terminates the program. A fatal assertion before this line would skip the join.
    releaser.join();
    EXPECT_EQ("text:/d/a", object.getHash());
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(0, qel::TExecutor::stuckClientCalls());
}

// At most two client calls are left stuck: past that, file checks are not
// made; the ceiling has its record once a cycle.
TEST_F(FileObjectTest, StuckClientCallsHaveACeiling) {
    service().packSize = 5;
    service().hangFileChecks({"/d/a", "/d/b", "/d/c"});
    // Each run has one file that hangs and leaves one stuck call behind, which brings the count to
    // two, the ceiling.
    for (const std::string file : {"/d/a", "/d/b"}) {
        std::list<std::string> files = {file};
        qel::TObjectFile object(12, &files);
        errors.clear();
        EXPECT_EQ(0, object.run(observer, errors));
        EXPECT_EQ(std::vector<std::string>{"console: Cannot read " + file}, messagesOf(errors));
    }
    EXPECT_EQ(2, qel::TExecutor::stuckClientCalls());
    std::list<std::string> files = {"/d/c", "/d/a"};
    qel::TObjectFile object(12, &files);
    // Both runs are refused without waiting, hence the limit of one second. The files are still
    // recorded as unreadable, in list order, but the record of the ceiling comes only with the
    // first run.
    for (int run = 0; run < 2; ++run) {
        errors.clear();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0, object.run(observer, errors));
        EXPECT_LT(secondsSince(start), 1);
        std::vector<std::string> want = {"console: Cannot read /d/c", "console: Cannot read /d/a"};
        if (run == 0) {
            want.insert(want.begin(), "console: Stuck calls at their ceiling: client calls (2)");
        }
        EXPECT_EQ(want, messagesOf(errors)) << run;
    }
    // The next cycle has its own record.
    observer->resumeRegistration();
    errors.clear();
    object.run(observer, errors);
    // The record of the ceiling again, followed by one for each of the two files.
    EXPECT_EQ(3u, messagesOf(errors).size());
    // Still two: /d/c was set to hang as well, but no call for it ever reached the service.
    EXPECT_EQ(2, service().hungNow());
    // The count of stuck calls is static and outlives this fixture, so the calls are released and
    // waited for here; otherwise later tests would start at the ceiling.
    service().releaseHung();
    waitUntilNoClientCallIsStuck();
    EXPECT_EQ(0, qel::TExecutor::stuckClientCalls());
}

}  // namespace
