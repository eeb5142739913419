// The "list_dir" task and its listing object: settings read and written
// back, and the object listing with the task's current settings.
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <list>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <json/value.h>

#include "DbTestSupport.h"
#include "ErrorRecords.h"
#include "FakeKovClient.h"
#include "LogCapture.h"
#include "Sanitizers.h"
#include "dlog.h"
#include "object/TObjectDir.h"
#include "observer/TErrorKovLogMsg.h"
#include "observer/TErrorSimpleConsoleMsg.h"
#include "tasks/TTaskFactory.h"
#include "tasks/TTaskListDir.h"
#include "utils/sha256.h"

namespace {

using qeltest::FakeKovService;
using qeltest::LogCapture;

// Pairs of priority and message in logging order. Comparing whole vectors checks the order and the
// priorities, and that no extra line was logged.
typedef std::vector<std::pair<int, std::string>> Lines;

// Takes the expected error text from the JSON library itself by causing the same failure, so the
// tests do not hard-code its wording. The parameter is a plain function pointer, so a lambda
// passed here must capture nothing. If nothing is thrown, the test is marked failed but runs on
// with an empty text.
std::string jsonError(void (*provoke)()) {
    try {
        provoke();
    } catch (const Json::Exception& e) {
        return e.what();
    }
    ADD_FAILURE() << "no exception";
    return "";
}

// The record that toJsonString writes for a list_dir task of id 4.
std::string record(bool enabled, const std::string& settings) {
    // The settings are spliced in as raw JSON text, and enabled is written as the number 1 or 0,
    // not as true or false.
    return std::string("{\"taskType\":\"list_dir\",\"id\":4,\"enabled\":") + (enabled ? "1" : "0") +
           ",\"securityLevel\":0,\"maxRunCount\":-1,\"settings\":" + settings + "}";
}

// Sends a one-task record through the factory, as if it came from a task list. A refused record
// gives an empty pointer, so callers test the result before using it.
qel::TTaskPtr fromFactory(const std::string& settings) {
    qel::TTaskList list;
    if (!qel::TTaskFactory().getTasks(
            list, "{\"taskType\":\"list_dir\",\"id\":4,\"settings\":" + settings + "}", 0)) {
        return qel::TTaskPtr();
    }
    EXPECT_EQ(1u, list.size());
    return list.front();
}

TEST(DirTask, SettingsAreWrittenBack) {
    struct Case {
        const char* settings;
        std::list<std::string> dirs;
        const char* written;
    };
    // The form of "dir" on writing depends on the number of directories, not on the form read: one
    // is written as plain text, none or several as an array. So ["/a"] comes back as "/a", while
    // [] stays []. Flags given as true, 1, "yes" or "Y" are written as 1, and array elements such
    // as 7 and true become the texts "7" and "true".
    const Case cases[] = {
        {"{\"dir\":\"/tmp\"}", {"/tmp"},
         "{\"resolveLinks\":0,\"inode\":0,\"fileTime\":0,\"depth\":1,\"dir\":\"/tmp\"}"},
        {"{\"dir\":[\"/a\",\"/b\"],\"depth\":3,\"inode\":\"yes\"}", {"/a", "/b"},
         "{\"resolveLinks\":0,\"inode\":1,\"fileTime\":0,\"depth\":3,\"dir\":[\"/a\",\"/b\"]}"},
        {"{\"dir\":[]}", {},
         "{\"resolveLinks\":0,\"inode\":0,\"fileTime\":0,\"depth\":1,\"dir\":[]}"},
        {"{\"dir\":[\"/a\"],\"resolveLinks\":true,\"fileTime\":1,\"depth\":-2}", {"/a"},
         "{\"resolveLinks\":1,\"inode\":0,\"fileTime\":1,\"depth\":-2,\"dir\":\"/a\"}"},
        {"{\"dir\":[\"/a\",\"/b*\",\"c\"],\"resolveLinks\":\"no\",\"fileTime\":\"Y\",\"inode\":0}",
         {"/a", "/b*", "c"},
         "{\"resolveLinks\":0,\"inode\":0,\"fileTime\":1,\"depth\":1,"
         "\"dir\":[\"/a\",\"/b*\",\"c\"]}"},
        {"{\"dir\":[7,true,\"/x\"]}", {"7", "true", "/x"},
         "{\"resolveLinks\":0,\"inode\":0,\"fileTime\":0,\"depth\":1,"
         "\"dir\":[\"7\",\"true\",\"/x\"]}"},
    };
    for (const Case& c : cases) {
        qel::TTaskPtr task = fromFactory(c.settings);
        ASSERT_TRUE(task) << c.settings;
        auto* dir = dynamic_cast<qel::TTaskListDir*>(task.get());
        ASSERT_NE(nullptr, dir) << c.settings;
        EXPECT_EQ(c.dirs, dir->getFiles()) << c.settings;
        // Only the case with "dir":[] has no directories, so it alone expects "enabled":0 and no
        // object.
        const bool enabled = !c.dirs.empty();
        EXPECT_EQ(record(enabled, c.written), task->toJsonString()) << c.settings;
        // Without a directory the task is never enabled and gets no object.
        EXPECT_EQ(enabled, task->isEnabled()) << c.settings;
        // The cast gives null both for a missing object and for one of another class, so the next
        // assertion covers the two together.
        auto* object = dynamic_cast<qel::TObjectDir*>(task->getObject().get());
        ASSERT_EQ(enabled, object != nullptr) << c.settings;
        if (object != nullptr) {
            EXPECT_EQ(6u, object->getCode());
            EXPECT_EQ("list_dir", object->getType());
            EXPECT_EQ(qel::TObject::joinList(c.dirs), object->getDescription());
            EXPECT_EQ(4, object->getTaskId());
            EXPECT_EQ(qel::TObjectDataBuffer::kServerHeuristic, object->getServer());
        }
    }
}

TEST(DirTask, SettingsWithoutUsableDirAreRefused) {
    // The first six are objects whose "dir" is missing or of an unusable type, the last three are
    // settings that are no object at all. A bare 5 is refused here although the number 7 inside an
    // array is accepted as a directory in the test above.
    for (const char* settings : {"{\"dir\":5}", "{}", "{\"depth\":2}", "{\"dir\":null}",
                                 "{\"dir\":true}", "{\"dir\":{\"a\":\"/a\"}}", "\"/tmp\"", "[\"/a\"]",
                                 "null"}) {
        // A new capture for each settings text, so the warning must come from this very refusal
        // and not from an earlier one.
        LogCapture log;
        EXPECT_FALSE(fromFactory(settings)) << settings;
        EXPECT_TRUE(log.has(DLOG_WARN, "Cannot setup task list_dir")) << settings;
    }
}

TEST(DirTask, SetupLogsWhatItReads) {
    // Asking an array for its text fails in the same way as the element [1] in the third case
    // below.
    const std::string elementError =
        jsonError([] { Json::Value(Json::arrayValue).asString(); });
    const std::string depthError = jsonError([] { Json::Value("deep").asInt(); });
    const int D = DLOG_DEBUG;
    struct Case {
        const char* settings;
        std::list<std::string> dirs;
        int depth;
        bool inode;
        Lines lines;
    };
    // Any non-zero number sets a flag: "fileTime":2 is logged as 1. In the last case the
    // unreadable depth stays at 1, yet the inode flag after it is still read.
    const Case cases[] = {
        {"{\"dir\":\"/tmp\"}", {"/tmp"}, 1, false,
         {{D, "/tmp"}, {D, "Resolve links=0 Read inode=0 Read filetime=0"}}},
        {"{\"dir\":[\"/a\",\"/b\"],\"resolveLinks\":\"YES\",\"fileTime\":2,\"depth\":0}",
         {"/a", "/b"}, 0, false,
         {{D, "/a"}, {D, "/b"}, {D, "Resolve links=1 Read inode=0 Read filetime=1"}}},
        // An element that is no text ends the reading of "dir"; the depth
        // after it is not read, the flags are.
        {"{\"dir\":[\"/a\",[1],\"/c\"],\"depth\":4,\"inode\":1}", {"/a"}, 1, true,
         {{D, "/a"},
          {DLOG_WARN, "Json Exception handled by TTaskListDir::setup():     " + elementError + "\n"},
          {D, "Resolve links=0 Read inode=1 Read filetime=0"}}},
        {"{\"dir\":\"/a\",\"depth\":\"deep\",\"inode\":\"Y\"}", {"/a"}, 1, true,
         {{D, "/a"},
          {DLOG_WARN, "Json Exception handled by TTaskListDir::setup():     " + depthError + "\n"},
          {D, "Resolve links=0 Read inode=1 Read filetime=0"}}},
    };
    for (const Case& c : cases) {
        qel::TTaskListDir task;
        // Parsed before the capture starts, so the expected lines are those of setup() alone. The
        // pointer keeps the value alive while setup() reads it.
        boost::shared_ptr<Json::Value> settings = qel::strToJson(c.settings);
        LogCapture log;
        // Success is expected even where a JSON exception was handled, since "/a" had been read by
        // then.
        EXPECT_TRUE(task.setup(*settings)) << c.settings;
        EXPECT_EQ(c.lines, log.prioritized()) << c.settings;
        EXPECT_EQ(c.dirs, task.getFiles()) << c.settings;
        EXPECT_EQ(c.depth, task.getDepth()) << c.settings;
        EXPECT_EQ(c.inode, task.getInode()) << c.settings;
    }
}

TEST(DirTask, SetupAppendsToTheDirectoriesItHas) {
    qel::TTaskListDir task;
    ASSERT_TRUE(task.setup(*qel::strToJson("{\"dir\":\"/a\",\"depth\":3,\"inode\":1}")));
    ASSERT_TRUE(task.setup(*qel::strToJson("{\"dir\":[\"/b\",\"/a\"]}")));
    // Directories pile up in the order read and a repeated one is kept, so "/a" stands at both
    // ends. Depth and inode behave differently: they fall back from 3 and 1 to 1 and 0 because the
    // second settings leave them out.
    EXPECT_EQ((std::list<std::string>{"/a", "/b", "/a"}), task.getFiles());
    // The depth and the flags are those of the last settings.
    EXPECT_EQ("{\"resolveLinks\":0,\"inode\":0,\"fileTime\":0,\"depth\":1,"
              "\"dir\":[\"/a\",\"/b\",\"/a\"]}",
              task.settingsToJson());
}

TEST(DirTask, PathsReadBackByteForByte) {
    // Covers what JSON must escape, bytes that are not valid UTF-8, and a zero byte. The explicit
    // length 6 is needed for "/nul\0x", as the string would otherwise end at the zero byte. The
    // last path holds a literal backslash followed by u0041, which must not come back as the
    // letter A.
    const std::vector<std::string> odd = {
        "/quote\"d",       "/back\\slash\\",        "/ctl\x01\x1f\x7f", "/line\nfeed\ttab\r\b\f",
        "/utf8-\xc3\xa9",  "/high-\xff\x80\xfe", std::string("/nul\0x", 6), "/\\\"\\u0041",
    };
    // Each path alone (written as one text), and all of them (an array).
    std::vector<std::vector<std::string>> sets;
    for (const std::string& path : odd) {
        sets.push_back({path});
    }
    sets.push_back(odd);
    for (const std::vector<std::string>& paths : sets) {
        Json::Value settings(Json::objectValue);
        // A reference into settings, so the appends below fill the member that setup() reads. Even
        // a single path goes in as an array and is then written as one text.
        Json::Value& dir = settings["dir"];
        dir = Json::Value(Json::arrayValue);
        for (const std::string& path : paths) {
            dir.append(Json::Value(path));
        }
        qel::TTaskListDir task;
        ASSERT_TRUE(task.setup(settings));
        // This task was not built from a record, so its id is set by hand before the record is
        // written.
        task.setId(4);
        const std::string text = task.toJsonString();
        qel::TTaskList list;
        ASSERT_TRUE(qel::TTaskFactory().getTasks(list, text, 0)) << text;
        auto* back = dynamic_cast<qel::TTaskListDir*>(list.front().get());
        ASSERT_NE(nullptr, back);
        EXPECT_EQ(std::list<std::string>(paths.begin(), paths.end()), back->getFiles()) << text;
        // Writing the task read back must give the same text, which also compares the id and the
        // flags.
        EXPECT_EQ(text, back->toJsonString());
    }
}

// One entry line without inode and times, as the listing writes it.
std::string entryLine(const std::string& path, bool withInode) {
    struct stat st;
    // lstat describes a symbolic link itself and not its target.
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    char mode[16];
    // Type and permission bits together as eight upper-case hex digits: a directory with
    // permissions 0750 gives 000041E8.
    snprintf(mode, sizeof(mode), "%08X", static_cast<unsigned>(st.st_mode));
    std::string line = withInode ? std::to_string(st.st_ino) + " " : "";
    // Only the last path component is written: "/x/one/s" gives "s". A path without a slash would
    // be kept whole, because npos + 1 wraps to 0.
    return line + path.substr(path.rfind('/') + 1) + " " + std::to_string(st.st_size) + " " + mode +
           " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_gid) + " " +
           std::to_string(st.st_nlink) + "\n";
}

// Each text starts with the kind of record, "console: " or "log 6: ", where 6 is the code of the
// directory object. The 4 is the task id used by the tests that call this.
std::vector<std::string> messagesOf(const qel::TErrorList& errors) {
    return qeltest::recordTexts(errors, 4);
}

// Two trees, each a directory holding one sub-directory with one file:
// one entry per directory keeps the listing's order fixed.
class DirObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeKovService::instance().reset();
        for (const std::string& top : {one, two}) {
            ASSERT_EQ(0, mkdir(top.c_str(), 0755));
            ASSERT_EQ(0, mkdir((top + "/s").c_str(), 0750));
            qeltest::writeFile(top + "/s/g", "abc");
        }
        observer = boost::make_shared<qel::TObserver>();
    }
    void TearDown() override { FakeKovService::instance().reset(); }

    // The blocks of `top` down to `depth` levels (1 or 2).
    static std::string listing(const std::string& top, int depth, bool withInode) {
        // Each block is the folder in brackets followed by its entry. For a top folder T, depth 1
        // gives [T] with the line of s, and depth 2 adds [T/s] with the line of g.
        std::string text = "[" + top + "]\n" + entryLine(top + "/s", withInode);
        if (depth >= 2) {
            text += "[" + top + "/s]\n" + entryLine(top + "/s/g", withInode);
        }
        return text;
    }

    // Must stay declared before one and two: members are initialised in declaration order, and
    // both paths are made from it.
    qeltest::TempDir dir;
    const std::string one = dir.path("one");
    const std::string two = dir.path("two");
    qel::TObserverPtr observer;
    qel::TErrorList errors;
};

TEST_F(DirObjectTest, ListsWithTheSettingsItPointsTo) {
    std::list<std::string> dirs = {one};
    int32_t depth = 1;
    bool resolveLinks = false;
    bool inode = false;
    bool fileTime = false;
    // The object is given the addresses of these locals, so later changes to them take effect at
    // the next check without a new object. They are declared first and therefore outlive it.
    qel::TObjectDir object(4, &dirs, &depth, &resolveLinks, &inode, &fileTime);
    EXPECT_EQ(one + " ", object.getDescription());

    ASSERT_TRUE(object.check(observer, errors));
    EXPECT_EQ(listing(one, 1, false), object.getData());
    depth = 2;
    ASSERT_TRUE(object.check(observer, errors));
    EXPECT_EQ(listing(one, 2, false), object.getData());
    EXPECT_TRUE(object.isChanged());
    EXPECT_EQ(2, depth);
    inode = true;
    // A relative path costs one console record but does not fail the check: the directories before
    // and after it are still listed.
    dirs.push_back("relative");
    dirs.push_back(two);
    ASSERT_TRUE(object.check(observer, errors));
    EXPECT_EQ(listing(one, 2, true) + listing(two, 2, true), object.getData());
    EXPECT_EQ(std::vector<std::string>{"console: Not an absolute path relative"},
              messagesOf(errors));
    // Nothing left to list: the last listing stays.
    errors.clear();
    // With no usable directory there are two records, one naming the path and one for the run as a
    // whole.
    dirs = {one + "/absent"};
    EXPECT_FALSE(object.check(observer, errors));
    EXPECT_FALSE(object.isChanged());
    EXPECT_EQ(listing(one, 2, true) + listing(two, 2, true), object.getData());
    EXPECT_EQ((std::vector<std::string>{"console: Not a directory " + one + "/absent",
                                        "log 6: No directories found"}),
              messagesOf(errors));
    // The description stays that of the directories at construction.
    EXPECT_EQ(one + " ", object.getDescription());

    qel::TObserverPtr none;
    EXPECT_FALSE(object.check(none, errors));
}

TEST_F(DirObjectTest, TaskRunsWithItsCurrentSettings) {
    FakeKovService::instance().allow("checkContent");
    qel::TTaskPtr task = fromFactory("{\"dir\":\"" + one + "\"}");
    ASSERT_TRUE(task);
    Json::Value fragment;
    ASSERT_EQ(0, task->run(fragment, errors));
    // The settings change after the object was made: more directories,
    // another depth, the inode numbers.
    auto* dirTask = static_cast<qel::TTaskListDir*>(task.get());
    // setup() appends, so the second run covers both trees, now with depth 2 and inode numbers.
    ASSERT_TRUE(dirTask->setup(*qel::strToJson("{\"dir\":\"" + two + "\",\"depth\":2,\"inode\":1}")));
    Json::Value second;
    ASSERT_EQ(0, task->run(second, errors));
    EXPECT_TRUE(errors.empty());

    std::vector<qeltest::ContentCheck> checks = FakeKovService::instance().contentChecks();
    ASSERT_EQ(2u, checks.size());
    EXPECT_EQ(listing(one, 1, false), checks[0].data);
    EXPECT_EQ(listing(one, 2, true) + listing(two, 2, true), checks[1].data);
    for (const qeltest::ContentCheck& check : checks) {
        EXPECT_EQ("list_dir", check.type);
        EXPECT_EQ(one + " ", check.description);
    }
    std::vector<unsigned char> digest;
    // The expected digest is computed from the data the service received, which ties the reported
    // fragment to exactly that listing.
    ASSERT_TRUE(qel::genSha256(checks[1].data, digest));
    EXPECT_EQ(qel::bytesToHex(digest), second["4"].asString());
    EXPECT_EQ("list_dir", second["7"].asString());
    EXPECT_EQ(4, second["83"].asInt());
}

// Lowers the limit of open files so that no further one can be opened, for
// the life of the object.
class NoMoreFiles {
public:
    NoMoreFiles() : saved() {
        EXPECT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
        // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can
        // raise the soft one again without privileges.
        struct rlimit none = saved;
        none.rlim_cur = 0;
        EXPECT_EQ(0, setrlimit(RLIMIT_NOFILE, &none));
    }
    ~NoMoreFiles() { EXPECT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved)); }

private:
    struct rlimit saved;
};

TEST_F(DirObjectTest, AFolderThatCannotBeOpenedFailsTheRunOnly) {
    if (qeltest::kAddressSanitized) {
        // The sanitizers' own checks need descriptors of their own.
        GTEST_SKIP() << "needs a process that can run out of descriptors";
    }
    std::list<std::string> dirs = {one};
    int32_t depth = 1;
    bool flag = false;
    qel::TObjectDir object(4, &dirs, &depth, &flag, &flag, &flag);
    // A first run with descriptors available provides the listing that the failed run must leave
    // untouched.
    ASSERT_TRUE(object.check(observer, errors));
    const std::string before = object.getData();
    LogCapture log;
    bool checked;
    {
        // The limit is lifted at the end of this block, before the assertions, so the test
        // framework can open files again when it reports.
        NoMoreFiles limit;
        checked = object.check(observer, errors);
    }
    EXPECT_FALSE(checked);
    EXPECT_FALSE(object.isChanged());
    EXPECT_EQ(before, object.getData());
    // Not an exception that ends the listing any more: a record that says
    // which folder could not be read.
    EXPECT_EQ((std::vector<std::string>{"console: Cannot read " + one,
                                        "log 6: No directories found"}),
              messagesOf(errors));
    EXPECT_TRUE(log.messages(DLOG_WARN).empty());
}

}  // namespace
