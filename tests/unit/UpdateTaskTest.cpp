// The update task against the service stand-in, with its task database in a
// temporary file.  Every signed update here is made by the openssl tool with
// the development key, which the built-in key must be the public half of.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "FakeKovClient.h"
#include "LogCapture.h"
#include "OpensslTool.h"
#include "QelGlobals.h"
#include "TestTasks.h"
#include "dlog.h"
#include "observer/TError.h"
#include "tasks/TTaskManager.h"
#include "tasks/TTaskUpdate.h"
#include "tasks/TUpdateEnvelope.h"

namespace {

using qel::TTaskUpdate;
using qeltest::FakeKovService;
using qeltest::LogCapture;
using qeltest::OpensslTool;
using qeltest::RawConnection;
using qeltest::readFile;

const int kRestart = -371489;

FakeKovService& service() {
    return FakeKovService::instance();
}

// Task records as the tasks write them back: the stored rule set before the
// update, and the one the service delivers as version 5.
const char kOldUpdate[] =
    "{\"taskType\":\"update\",\"id\":0,\"enabled\":1,\"securityLevel\":0,\"maxRunCount\":-1,"
    "\"settings\":{}}";
const char kOldMounts[] =
    "{\"taskType\":\"list_mounts\",\"id\":4,\"enabled\":1,\"securityLevel\":1,\"maxRunCount\":-1,"
    "\"settings\":{}}";
const char kNewMounts[] =
    "{\"taskType\":\"list_mounts\",\"id\":7,\"enabled\":1,\"securityLevel\":2,\"maxRunCount\":3,"
    "\"settings\":{\"ns\":1}}";
const char kNewUpdate[] =
    "{\"taskType\":\"update\",\"id\":0,\"enabled\":1,\"securityLevel\":0,\"maxRunCount\":2,"
    "\"settings\":{}}";

std::string newBody() {
    return std::string("{\"tasks\":[") + kNewMounts + "," + kNewUpdate + "]}";
}

// The update task's own lines, "<D|I|W|E> message".
std::vector<std::string> taskLines(const LogCapture& log) {
    std::vector<std::string> result;
    for (const qeltest::LogLine& line : log.lines()) {
        if (line.file == "TTaskUpdate.cpp") {
            const char* letters = "???DIWE";
            const bool known = line.priority >= DLOG_DEBUG && line.priority <= DLOG_ERROR;
            result.push_back(std::string(1, known ? letters[line.priority] : '?') + " " +
                             line.message);
        }
    }
    return result;
}

using qeltest::rows;

// An update task of rule-set version 3 whose database is a temporary file
// holding that rule set, with level 1, which is also the library's level
// (as reading the rule set leaves it), and the signed floor `floor` (no row
// for 0).  `sql` runs on the file after the seed, before the snapshot.
// Unless told otherwise the task takes rule sets without a signed version,
// whatever the build's default.
class Device {
public:
    explicit Device(const std::string& sql = std::string(),
                    qel::TRulesetVersion::Policy policy =
                        qel::TRulesetVersion::kSignedVersionOptional,
                    uint32_t floor = 0)
        : file(dir.path(".qeldfl6020")) {
        {
            RawConnection raw(file);
            raw.exec(std::string(qeltest::kTaskSchema) +
                     "insert into version values ('version', 3);"
                     "insert into version values ('seclevel', 1);" +
                     (floor != 0 ? "insert into version values ('signedfloor', '" +
                                       std::to_string(floor) + "');"
                                 : std::string()) +
                     "insert into tasks (task) values ('" + kOldUpdate + "');"
                     "insert into tasks (task) values ('" + kOldMounts + "');" + sql);
        }
        snapshot = readFile(file);
        qel::currentSecurityLevel = 1;
        task = boost::make_shared<TTaskUpdate>(3, policy);
        task->setSignedFloor(floor);
        task->getDatabase()->setFileName(file);
    }

    // One pass; the fragment and the error list stay untouched.
    int run() {
        Json::Value fragment;
        qel::TErrorList errors;
        const int result = task->run(fragment, errors);
        EXPECT_TRUE(fragment.isNull());
        EXPECT_TRUE(errors.empty());
        return result;
    }

    // Fails unless the file holds the version rows `version` (key|value, by
    // key) and either the new or the old task rows; with no version rows,
    // unless the file was not written at all.
    void expectStored(const std::vector<std::string>& version, bool newTasks,
                      const std::string& name) const {
        if (version.empty()) {
            EXPECT_TRUE(readFile(file) == snapshot) << name << ": the file was written";
            return;
        }
        EXPECT_EQ(version, rows(file, "select paramkey, paramval from version order by paramkey;"))
            << name;
        const std::vector<std::string> tasks =
            newTasks ? std::vector<std::string>{kNewMounts, kNewUpdate}
                     : std::vector<std::string>{kOldUpdate, kOldMounts};
        EXPECT_EQ(tasks, rows(file, "select task from tasks order by id;")) << name;
    }

    qeltest::TempDir dir;
    std::string file;
    std::string snapshot;
    boost::shared_ptr<TTaskUpdate> task;
};

class UpdateTaskTest : public ::testing::Test {
protected:
    void SetUp() override { resetService(); }

    // A service that answers the update task's calls, with version 5 as the
    // update it has.
    static void resetService() {
        service().reset();
        service().allow("getSecurityLevel");
        service().allow("getUpdate");
        service().allow("updateFeedback");
        service().updateVersion = 5;
    }
    void TearDown() override {
        qel::currentSecurityLevel = 0;
        service().reset();
    }

    bool builtInKeyIsDevelopmentKey() {
        return openssl.publicPem(OpensslTool::developmentKey()) == qel::kRulesetSigningKeyPem;
    }

    // Feedback on version 5, as accepted flags; fails on any other kind or
    // version.
    static std::vector<bool> feedbackOnVersion5() {
        std::vector<bool> accepted;
        for (const qeltest::Feedback& f : service().feedback()) {
            EXPECT_EQ(604, f.kind);
            EXPECT_EQ(5, f.version);
            accepted.push_back(f.accepted);
        }
        return accepted;
    }

    OpensslTool openssl;
};

const char kOtherKey[] =
    "QEL_RULESET_PUBKEY is not the development key; no private key to sign with";
const char kReceived[] = "D \nReceived update\nVersion: 5\nData: (skipped)";

// What one pass does with what the service answers.
TEST_F(UpdateTaskTest, PassOutcomes) {
    if (!builtInKeyIsDevelopmentKey()) {
        GTEST_SKIP() << kOtherKey;
    }
    const std::string valid = openssl.signedUpdate(newBody());
    const std::string otherBodysSignature =
        newBody() + "\n" +
        qeltest::toHex(openssl.sign(OpensslTool::developmentKey(), newBody() + " ")) + "\n";
    const std::string notATaskArray = openssl.signedUpdate("{\"tasks\":{}}");
    // Every insert into the tasks table fails inside the write's transaction.
    const char kRefuseTasks[] =
        "create trigger refuse before insert on tasks begin select raise(abort, 'refused'); end;";
    const char kRefuseLevel[] =
        "create trigger refuse before insert on version begin select raise(abort, 'refused'); "
        "end;";

    struct Case {
        const char* name;
        // What the service answers.
        int registerResult;  // 0: the service cannot be reached
        int level;
        const std::string* update;  // null: no update
        int feedbackResult;         // 0: acknowledged
        const char* sql;            // run on the file beforehand
        // What the task does.
        int result;
        std::vector<std::string> lines;  // after "Call for update", "Fetching for updates..."
        std::vector<bool> feedback;
        std::vector<std::string> version;  // stored version rows; none: file not written
        bool newTasks;
        uint32_t versionAfter;
        int levelAfter;
    };
    const Case cases[] = {
        {"no service connection", 0, 2, &valid, 0, "", -1,
         {"D No updates available", "D Cannot update"}, {}, {}, false, 3, 1},
        {"no update", 1, 1, nullptr, 0, "", -1,
         {"D Checking current security level", "D Returned 1", "D No updates available",
          "D Cannot update"},
         {}, {}, false, 3, 1},
        // The level is written with every rule set, changed or not.
        {"valid update", 1, 1, &valid, 0, "", kRestart,
         {"D Checking current security level", "D Returned 1", kReceived,
          "I Rule-set update. Restart code -371489"},
         {true}, {"seclevel|1", "version|5"}, true, 5, 1},
        {"valid update and a new level", 1, 2, &valid, 0, "", kRestart,
         {"D Checking current security level", "D Returned 2", kReceived,
          "I Rule-set update. Restart code -371489"},
         {true}, {"seclevel|2", "version|5"}, true, 5, 2},
        {"valid update, feedback not acknowledged", 1, 1, &valid, 1, "", kRestart,
         {"D Checking current security level", "D Returned 1", kReceived, "W KOV problem",
          "I Rule-set update. Restart code -371489"},
         {true}, {"seclevel|1", "version|5"}, true, 5, 1},
        // Refused texts leave the version asked about where it was.
        {"bad signature", 1, 1, &otherBodysSignature, 0, "", -1,
         {"D Checking current security level", "D Returned 1", kReceived, "W Bad signature :(",
          "W Error parsing update"},
         {false}, {}, false, 3, 1},
        // Whether the service took the feedback on a bad signature is not asked.
        {"bad signature, feedback not acknowledged", 1, 1, &otherBodysSignature, 1, "", -1,
         {"D Checking current security level", "D Returned 1", kReceived, "W Bad signature :(",
          "W Error parsing update"},
         {false}, {}, false, 3, 1},
        // A refused text stores a new level on its own, as a pass without
        // an update does: the service may offer the text at every pass.
        {"bad signature and a new level", 1, 2, &otherBodysSignature, 0, "", -1,
         {"D Checking current security level", "D Returned 2", kReceived, "W Bad signature :(",
          "W Error parsing update"},
         {false}, {"seclevel|2", "version|3"}, false, 3, 2},
        {"bad signature, new level not storable", 1, 2, &otherBodysSignature, 0, kRefuseLevel, -1,
         {"D Checking current security level", "D Returned 2", kReceived, "W Bad signature :(",
          "W Cannot store security level", "W Error parsing update"},
         {false}, {}, false, 3, 2},
        {"signed body that is no rule set", 1, 1, &notATaskArray, 0, "", -1,
         {"D Checking current security level", "D Returned 1", kReceived,
          "W Can't parse update!", "W Error parsing update"},
         {false}, {}, false, 3, 1},
        // The write is rolled back: the previous rule set stays, the update
        // is not accepted, and the version stays for the next pass to ask
        // for it again.
        {"tasks cannot be written", 1, 1, &valid, 0, kRefuseTasks, -1,
         {"D Checking current security level", "D Returned 1", kReceived,
          "W Can't write tasks to database.", "W Error parsing update"},
         {false}, {}, false, 3, 1},
        {"tasks cannot be written, feedback not acknowledged", 1, 1, &valid, 1, kRefuseTasks, -1,
         {"D Checking current security level", "D Returned 1", kReceived,
          "W Can't write tasks to database.", "W KOV problem", "W Error parsing update"},
         {false}, {}, false, 3, 1},
    };
    for (const Case& c : cases) {
        resetService();
        service().registerResult = c.registerResult;
        service().securityLevel = c.level;
        service().updateResult = c.update != nullptr ? 0 : 1;
        service().updateText = c.update != nullptr ? *c.update : std::string();
        service().feedbackResult = c.feedbackResult;
        Device device(c.sql);
        LogCapture log;

        EXPECT_EQ(c.result, device.run()) << c.name;

        std::vector<std::string> lines = {"D Call for update", "D Fetching for updates..."};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(lines, taskLines(log)) << c.name;
        EXPECT_EQ(c.feedback, feedbackOnVersion5()) << c.name;
        const std::vector<std::pair<int, unsigned int>> asked = {{604, 3}};
        EXPECT_EQ(c.registerResult != 0 ? asked : decltype(asked)(), service().updateRequests())
            << c.name;
        device.expectStored(c.version, c.newTasks, c.name);
        EXPECT_EQ(c.versionAfter, device.task->getVersion()) << c.name;
        EXPECT_EQ(c.levelAfter, qel::currentSecurityLevel.load()) << c.name;
    }
}

// The rule set of newBody() with `member` written before "tasks".
std::string bodyWith(const std::string& member) {
    return std::string("{") + member + "\"tasks\":[" + kNewMounts + "," + kNewUpdate + "]}";
}

std::string versionMember(const std::string& value) {
    return "\"version\":" + value + ",";
}

// Feedback as (version, accepted) pairs; fails on any other kind.
std::vector<std::pair<int, bool>> feedbackPairs() {
    std::vector<std::pair<int, bool>> result;
    for (const qeltest::Feedback& f : service().feedback()) {
        EXPECT_EQ(604, f.kind);
        result.emplace_back(f.version, f.accepted);
    }
    return result;
}

// The version rows a stored rule set leaves: its level 1, the signed floor
// unless it is 0, and the delivered version in signed decimal.
std::vector<std::string> storedRows(uint32_t floor, uint32_t delivered) {
    std::vector<std::string> result = {"seclevel|1"};
    if (floor != 0) {
        result.push_back("signedfloor|" + std::to_string(floor));
    }
    result.push_back("version|" + std::to_string(static_cast<int32_t>(delivered)));
    return result;
}

// A body's signed version against the version it is delivered under and
// the device's signed floor (its stored version is 3), with and without the
// requirement of one.
TEST_F(UpdateTaskTest, SignedVersionOutcomes) {
    if (!builtInKeyIsDevelopmentKey()) {
        GTEST_SKIP() << kOtherKey;
    }
    using Policy = qel::TRulesetVersion::Policy;
    const Policy optional = qel::TRulesetVersion::kSignedVersionOptional;
    const Policy required = qel::TRulesetVersion::kSignedVersionRequired;
    const char kRestartLine[] = "I Rule-set update. Restart code -371489";
    const char kInvalid[] = "Invalid format: \"version\" is not an unsigned 32-bit integer";
    const char kError[] = "W Error parsing update";
    const std::vector<std::string> unparsable = {"W Can't parse update!", kError};
    const std::vector<std::string> ratchet = {
        "W Rule-set update refused: no signed version, and the stored rule set is signed with "
        "version 3",
        kError};
    const std::vector<std::string> below = {
        "W Rule-set update refused: signed version 2 is lower than the stored signed version 3",
        kError};
    struct Case {
        const char* name;
        Policy policy;
        uint32_t floor;
        std::string member;  // empty: none
        uint32_t delivered;
        int feedbackResult;  // 0: acknowledged
        // What the task does.
        int result;
        std::vector<std::string> lines;  // after the received line
        bool stored;                     // and accepted; else refused
        uint32_t floorAfter;
    };
    const Case cases[] = {
        {"no member", optional, 0, "", 5, 0, kRestart, {kRestartLine}, true, 0},
        {"signed 0", optional, 0, versionMember("0"), 0, 0, kRestart, {kRestartLine}, true, 0},
        {"equal to the floor", optional, 3, versionMember("3"), 3, 0, kRestart, {kRestartLine},
         true, 3},
        {"above the floor", optional, 3, versionMember("5"), 5, 0, kRestart, {kRestartLine}, true,
         5},
        {"highest", optional, 3, versionMember("4294967295"), 4294967295u, 0, kRestart,
         {kRestartLine}, true, 4294967295u},
        // Written before floors were kept: the stored version 3 is the
        // service's number, and no signed one was kept.
        {"below the stored version, no floor", optional, 0, versionMember("2"), 2, 0, kRestart,
         {kRestartLine}, true, 2},
        {"below the floor", optional, 3, versionMember("2"), 2, 0, -1, below, false, 3},
        {"below the floor, feedback not acknowledged", optional, 3, versionMember("2"), 2, 1, -1,
         {below[0], "W KOV problem", kError}, false, 3},
        {"delivered under a higher version", optional, 0, versionMember("2"), 5, 0, -1,
         {"W Rule-set update refused: signed version 2 differs from the delivered version 5",
          kError},
         false, 0},
        {"delivered under a lower version", optional, 0, versionMember("7"), 5, 0, -1,
         {"W Rule-set update refused: signed version 7 differs from the delivered version 5",
          kError},
         false, 0},
        {"not a number", optional, 0, versionMember("\"5\""), 5, 0, -1, unparsable, false, 0},
        {"a fraction", optional, 0, versionMember("5.5"), 5, 0, -1, unparsable, false, 0},
        {"negative", optional, 0, versionMember("-5"), 5, 0, -1, unparsable, false, 0},
        {"above 2^32-1", optional, 0, versionMember("4294967296"), 5, 0, -1, unparsable, false,
         0},
        {"required, no member", required, 0, "", 5, 0, -1,
         {"W Rule-set update refused: no signed version (delivered as version 5), and this "
          "build requires one",
          kError},
         false, 0},
        {"required, with the member", required, 0, versionMember("5"), 5, 0, kRestart,
         {kRestartLine}, true, 5},
        {"required, below the floor", required, 3, versionMember("2"), 2, 0, -1, below, false, 3},
        // The ratchet: once a signed version was stored, whatever the
        // build's setting and the number it comes under.
        {"no member above a floor", optional, 3, "", 5, 0, -1, ratchet, false, 3},
        {"no member above a floor, as 4294967295", optional, 3, "", 4294967295u, 0, -1, ratchet,
         false, 3},
        {"required, no member above a floor", required, 3, "", 5, 0, -1, ratchet, false, 3},
    };
    for (const Case& c : cases) {
        resetService();
        service().securityLevel = 1;
        service().updateResult = 0;
        service().updateVersion = c.delivered;
        service().updateText = openssl.signedUpdate(bodyWith(c.member));
        service().feedbackResult = c.feedbackResult;
        Device device(std::string(), c.policy, c.floor);
        LogCapture log;

        EXPECT_EQ(c.result, device.run()) << c.name;

        std::vector<std::string> lines = {
            "D Call for update", "D Fetching for updates...", "D Checking current security level",
            "D Returned 1",
            "D \nReceived update\nVersion: " + std::to_string(c.delivered) +
                "\nData: (skipped)"};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(lines, taskLines(log)) << c.name;
        EXPECT_EQ(c.lines == unparsable, log.has(DLOG_WARN, kInvalid)) << c.name;
        const std::vector<std::pair<int, bool>> feedback = {
            {static_cast<int>(c.delivered), c.stored}};
        EXPECT_EQ(feedback, feedbackPairs()) << c.name;
        if (c.stored) {
            device.expectStored(storedRows(c.floorAfter, c.delivered), true, c.name);
        } else {
            device.expectStored({}, false, c.name);
        }
        EXPECT_EQ(c.stored ? c.delivered : 3u, device.task->getVersion()) << c.name;
        EXPECT_EQ(c.floorAfter, device.task->getSignedFloor()) << c.name;
    }
}

// A replaying service: the old rule set, under its own version and under a
// new one, is refused, and so is a text with a bad signature under a higher
// one; each next pass asks about the stored version again, and a newer
// signed rule set is then stored.
TEST_F(UpdateTaskTest, ReplaysAreRefusedUntilANewerRuleSetArrives) {
    if (!builtInKeyIsDevelopmentKey()) {
        GTEST_SKIP() << kOtherKey;
    }
    const std::string old = openssl.signedUpdate(bodyWith(versionMember("2")));
    const std::string newer = openssl.signedUpdate(bodyWith(versionMember("4")));
    const std::string badSignature = bodyWith(versionMember("9")) + "\n00\n";
    service().securityLevel = 1;
    service().updateResult = 0;
    Device device(std::string(), qel::TRulesetVersion::kSignedVersionOptional, 3);

    const struct {
        const std::string* text;
        uint32_t delivered;
        int result;
        uint32_t versionAfter;
    } passes[] = {
        {&old, 2, -1, 3},
        {&old, 12, -1, 3},
        {&badSignature, 9, -1, 3},
        {&old, 2, -1, 3},
        {&newer, 4, kRestart, 4},
    };
    for (const auto& pass : passes) {
        service().updateVersion = pass.delivered;
        service().updateText = *pass.text;
        EXPECT_EQ(pass.result, device.run()) << pass.delivered;
        EXPECT_EQ(pass.versionAfter, device.task->getVersion()) << pass.delivered;
    }
    EXPECT_EQ((std::vector<std::pair<int, unsigned int>>{
                  {604, 3}, {604, 3}, {604, 3}, {604, 3}, {604, 3}}),
              service().updateRequests());
    EXPECT_EQ((std::vector<std::pair<int, bool>>{
                  {2, false}, {12, false}, {9, false}, {2, false}, {4, true}}),
              feedbackPairs());
    device.expectStored(storedRows(4, 4), true, "after the newer rule set");
    EXPECT_EQ(4u, device.task->getSignedFloor());
}

// The update task of a library started on `file` (no installed copy), its
// database pointed at the file.  Null when the list holds none.
TTaskUpdate* startedUpdateTask(qel::TTaskManager& manager, const std::string& file) {
    manager.initTaskList();
    TTaskUpdate* update = nullptr;
    for (const qel::TTaskPtr& task : manager.tasks) {
        if (auto* found = dynamic_cast<TTaskUpdate*>(task.get())) {
            update = found;
        }
    }
    if (update != nullptr) {
        update->getDatabase()->setFileName(file);
    }
    return update;
}

// A device that stored a signed rule set refuses every rule set without a
// signed version from then on, under any delivered number, and a signed
// one below its floor; nothing is stored and the floor is kept.  Each pass
// runs in a library started anew, which reads the floor back; the next
// signed rule set above it is stored and raises it.
TEST_F(UpdateTaskTest, FloorAndRatchetAcrossRestarts) {
    if (!builtInKeyIsDevelopmentKey()) {
        GTEST_SKIP() << kOtherKey;
    }
    const std::string nine = openssl.signedUpdate(bodyWith(versionMember("9")));
    const std::string unversioned = openssl.signedUpdate(newBody());
    const std::string five = openssl.signedUpdate(bodyWith(versionMember("5")));
    const std::string ten = openssl.signedUpdate(bodyWith(versionMember("10")));
    const char kRatchet[] =
        "no signed version, and the stored rule set is signed with version 9";
    Device device;
    const struct {
        const char* name;
        const std::string* text;
        uint32_t delivered;
        const char* refusal;  // null: stored
        uint32_t held;        // the version and floor read at the start
        uint32_t floor;
    } passes[] = {
        {"signed 9", &nine, 9, nullptr, 3, 0},
        {"unversioned", &unversioned, 10, kRatchet, 9, 9},
        {"unversioned as 4294967295", &unversioned, 4294967295u, kRatchet, 9, 9},
        {"signed 5", &five, 5, "signed version 5 is lower than the stored signed version 9", 9, 9},
        {"signed 10", &ten, 10, nullptr, 9, 9},
    };
    for (const auto& pass : passes) {
        resetService();
        service().securityLevel = 1;
        service().updateResult = 0;
        service().updateVersion = pass.delivered;
        service().updateText = *pass.text;
        const std::string before = readFile(device.file);
        qel::TTaskManager manager(device.file, device.dir.path("missing"));
        TTaskUpdate* update = startedUpdateTask(manager, device.file);
        ASSERT_NE(nullptr, update) << pass.name;
        EXPECT_EQ(pass.held, manager.version) << pass.name;
        EXPECT_EQ(pass.floor, update->getSignedFloor()) << pass.name;
        Json::Value fragment;
        qel::TErrorList errors;
        LogCapture log;

        const bool stored = pass.refusal == nullptr;
        EXPECT_EQ(stored ? kRestart : -1, update->run(fragment, errors)) << pass.name;

        std::vector<std::string> lines = {
            "D Call for update", "D Fetching for updates...", "D Checking current security level",
            "D Returned 1",
            "D \nReceived update\nVersion: " + std::to_string(pass.delivered) +
                "\nData: (skipped)"};
        if (stored) {
            lines.push_back("I Rule-set update. Restart code -371489");
        } else {
            lines.push_back(std::string("W Rule-set update refused: ") + pass.refusal);
            lines.push_back("W Error parsing update");
        }
        EXPECT_EQ(lines, taskLines(log)) << pass.name;
        EXPECT_EQ((std::vector<std::pair<int, bool>>{{static_cast<int>(pass.delivered), stored}}),
                  feedbackPairs())
            << pass.name;
        EXPECT_EQ((std::vector<std::pair<int, unsigned int>>{{604, pass.held}}),
                  service().updateRequests())
            << pass.name;
        if (stored) {
            EXPECT_EQ(storedRows(pass.delivered, pass.delivered),
                      rows(device.file,
                           "select paramkey, paramval from version order by paramkey;"))
                << pass.name;
        } else {
            EXPECT_TRUE(readFile(device.file) == before) << pass.name << ": the file was written";
        }
    }
    qel::TTaskManager manager(device.file, device.dir.path("missing"));
    TTaskUpdate* update = startedUpdateTask(manager, device.file);
    ASSERT_NE(nullptr, update);
    EXPECT_EQ(10u, manager.version);
    EXPECT_EQ(10u, update->getSignedFloor());
}

// What a start makes of the floor a database holds when a body signed with
// version 5 arrives: a database written before floors were kept has none,
// floor 0, whatever version it stores; one whose floor row is no number is
// not read at all (the installed copy, here none, is read instead), and the
// update heals it.
TEST_F(UpdateTaskTest, FloorReadAtTheStart) {
    if (!builtInKeyIsDevelopmentKey()) {
        GTEST_SKIP() << kOtherKey;
    }
    const std::string five = openssl.signedUpdate(bodyWith(versionMember("5")));
    const struct {
        const char* name;
        const char* floorRow;  // the stored signedfloor text; null: no row
        bool unreadable;       // the floor row makes the file unreadable
        uint32_t held;         // the version asked about
        bool stored;
    } cases[] = {
        {"version 9, no floor row", nullptr, false, 9, true},
        {"version 9, floor 9", "9", false, 9, false},
        {"version 9, floor row that is no number", "9;", true, 0, true},
    };
    for (const auto& c : cases) {
        resetService();
        service().securityLevel = 1;
        service().updateResult = 0;
        service().updateText = five;
        Device device(std::string("update version set paramval = 9 where paramkey = 'version';") +
                      (c.floorRow != nullptr ? std::string("insert into version values "
                                                           "('signedfloor', '") +
                                                   c.floorRow + "');"
                                             : std::string()));
        qel::TTaskManager manager(device.file, device.dir.path("missing"));
        LogCapture log;
        TTaskUpdate* update = startedUpdateTask(manager, device.file);
        ASSERT_NE(nullptr, update) << c.name;
        EXPECT_EQ(c.held, update->getVersion()) << c.name;
        const std::string badFloor = "Version row signedfloor of '" + device.file +
                                     "' is not an unsigned 32-bit decimal number";
        EXPECT_EQ(c.unreadable, log.has(DLOG_WARN, badFloor)) << c.name;
        Json::Value fragment;
        qel::TErrorList errors;

        EXPECT_EQ(c.stored ? kRestart : -1, update->run(fragment, errors)) << c.name;

        EXPECT_EQ((std::vector<std::pair<int, bool>>{{5, c.stored}}), feedbackPairs()) << c.name;
        EXPECT_EQ(c.stored, !log.has(DLOG_WARN, "Rule-set update refused: signed version 5 is "
                                                 "lower than the stored signed version 9"))
            << c.name;
        if (c.stored) {
            device.expectStored(storedRows(5, 5), true, c.name);
            qel::TTaskManager restarted(device.file, device.dir.path("missing"));
            TTaskUpdate* next = startedUpdateTask(restarted, device.file);
            ASSERT_NE(nullptr, next) << c.name;
            EXPECT_EQ(5u, next->getSignedFloor()) << c.name;
        }
    }
}

// A refused text, whatever version it came under, leaves the device asking
// about the version it holds.  The same text again under the same version
// is refused at once, without a signature check (one too large is refused
// by its size again, which reads nothing); under another version it is
// checked again.  A signed newer rule set is then stored at the next pass.
TEST_F(UpdateTaskTest, RefusalsLeaveTheVersionAskedAbout) {
    if (!builtInKeyIsDevelopmentKey()) {
        GTEST_SKIP() << kOtherKey;
    }
    std::string tooLarge = "{\"tasks\":[]}";
    tooLarge.resize(qel::TUpdateEnvelope::kMaxUpdateSize + 1 - 3, ' ');
    tooLarge += "\n0\n";
    const std::string badSignature =
        newBody() + "\n" +
        qeltest::toHex(openssl.sign(OpensslTool::developmentKey(), newBody() + " ")) + "\n";
    const std::string unparsable = openssl.signedUpdate("{\"tasks\":{}}");
    const std::string newer = openssl.signedUpdate(bodyWith(versionMember("8")));
    const struct {
        const char* name;
        const std::string* text;
        std::vector<std::string> checked;  // the refusal's own lines, when checked
        bool remembered;
    } cases[] = {
        {"too large", &tooLarge, {}, false},
        {"bad signature", &badSignature, {"W Bad signature :("}, true},
        {"unparsable", &unparsable, {"W Can't parse update!"}, true},
    };
    const uint32_t versions[] = {4294967295u, 7};
    for (const auto& c : cases) {
        for (uint32_t delivered : versions) {
            const std::string name = std::string(c.name) + " as " + std::to_string(delivered);
            resetService();
            service().securityLevel = 1;
            service().updateResult = 0;
            Device device;
            const struct {
                const std::string* text;
                uint32_t delivered;
                bool checked;
            } passes[] = {
                {c.text, delivered, true},
                {c.text, delivered, !c.remembered},
                {c.text, 6, true},
            };
            for (const auto& pass : passes) {
                service().updateVersion = pass.delivered;
                service().updateText = *pass.text;
                LogCapture log;
                EXPECT_EQ(-1, device.run()) << name;
                const std::string received =
                    "D \nReceived update\nVersion: " + std::to_string(pass.delivered) +
                    "\nData: (skipped)";
                std::vector<std::string> lines = {"D Call for update", "D Fetching for updates...",
                                                  "D Checking current security level",
                                                  "D Returned 1", received};
                if (pass.checked) {
                    lines.insert(lines.end(), c.checked.begin(), c.checked.end());
                } else {
                    lines.push_back("D Same update text as refused before (version " +
                                    std::to_string(pass.delivered) +
                                    "): refused without a check");
                }
                lines.push_back("W Error parsing update");
                EXPECT_EQ(lines, taskLines(log)) << name;
                EXPECT_EQ(pass.checked && c.text != &tooLarge, log.has(DLOG_DEBUG, "Key loaded"))
                    << name;
                EXPECT_EQ(3u, device.task->getVersion()) << name;
            }
            service().updateVersion = 8;
            service().updateText = newer;
            EXPECT_EQ(kRestart, device.run()) << name;
            EXPECT_EQ((std::vector<std::pair<int, unsigned int>>{
                          {604, 3}, {604, 3}, {604, 3}, {604, 3}}),
                      service().updateRequests())
                << name;
            EXPECT_EQ((std::vector<std::pair<int, bool>>{{static_cast<int>(delivered), false},
                                                         {static_cast<int>(delivered), false},
                                                         {6, false},
                                                         {8, true}}),
                      feedbackPairs())
                << name;
            device.expectStored(storedRows(8, 8), true, name);
            EXPECT_EQ(8u, device.task->getVersion()) << name;
        }
    }
}

// The update task that the library builds from a stored record follows the
// build setting QEL_REQUIRE_SIGNED_VERSION: a rule set without a signed
// version is stored only when the setting is off.
TEST_F(UpdateTaskTest, LibrarysUpdateTaskFollowsTheBuildSetting) {
    if (!builtInKeyIsDevelopmentKey()) {
        GTEST_SKIP() << kOtherKey;
    }
    const bool required = QEL_REQUIRE_SIGNED_VERSION != 0;
    EXPECT_EQ(required ? qel::TRulesetVersion::kSignedVersionRequired
                       : qel::TRulesetVersion::kSignedVersionOptional,
              qel::TRulesetVersion::defaultPolicy());
    const std::string bodies[] = {newBody(), bodyWith(versionMember("5"))};
    for (const std::string& body : bodies) {
        const bool versioned = &body != &bodies[0];
        resetService();
        service().securityLevel = 1;
        service().updateResult = 0;
        service().updateText = openssl.signedUpdate(body);
        Device device;
        qel::TTaskManager manager(device.file, device.dir.path("missing"));
        manager.initTaskList();
        TTaskUpdate* update = nullptr;
        for (const qel::TTaskPtr& task : manager.tasks) {
            if (auto* found = dynamic_cast<TTaskUpdate*>(task.get())) {
                update = found;
            }
        }
        ASSERT_NE(nullptr, update);
        update->getDatabase()->setFileName(device.file);
        Json::Value fragment;
        qel::TErrorList errors;
        LogCapture log;

        const bool stored = versioned || !required;
        EXPECT_EQ(stored ? kRestart : -1, update->run(fragment, errors)) << versioned;
        EXPECT_EQ((std::vector<std::pair<int, bool>>{{5, stored}}), feedbackPairs()) << versioned;
        EXPECT_EQ(!stored, log.has(DLOG_WARN, "Rule-set update refused: no signed version "
                                              "(delivered as version 5), and this build "
                                              "requires one"))
            << versioned;
        if (stored) {
            device.expectStored(storedRows(versioned ? 5 : 0, 5), true, body);
        } else {
            device.expectStored({}, false, body);
        }
    }
}

// An update whose write failed is asked for again and stored by the next
// pass; the service hears "accepted" only once it is stored.
TEST_F(UpdateTaskTest, FailedWriteIsRetriedAtTheNextPass) {
    if (!builtInKeyIsDevelopmentKey()) {
        GTEST_SKIP() << kOtherKey;
    }
    service().securityLevel = 1;
    service().updateResult = 0;
    service().updateText = openssl.signedUpdate(newBody());
    Device device(
        "create trigger refuse before insert on tasks begin select raise(abort, 'refused'); end;");

    EXPECT_EQ(-1, device.run());
    EXPECT_EQ(3u, device.task->getVersion());
    EXPECT_EQ(std::vector<bool>{false}, feedbackOnVersion5());
    device.expectStored({}, false, "first pass");

    {
        RawConnection raw(device.file);
        raw.exec("drop trigger refuse;");
    }
    EXPECT_EQ(kRestart, device.run());
    EXPECT_EQ(5u, device.task->getVersion());
    EXPECT_EQ((std::vector<bool>{false, true}), feedbackOnVersion5());
    EXPECT_EQ((std::vector<std::pair<int, unsigned int>>{{604, 3}, {604, 3}}),
              service().updateRequests());
    device.expectStored({"seclevel|1", "version|5"}, true, "second pass");
}

// An update above 16 MiB is refused before anything reads it; the version
// asked about stays, as for any refused update.
TEST_F(UpdateTaskTest, UpdateAboveTheSizeLimitIsRefused) {
    service().securityLevel = 1;
    service().updateResult = 0;
    // Would parse as an empty rule set; it is not even signed.
    std::string text = "{\"tasks\":[]}";
    text.resize(qel::TUpdateEnvelope::kMaxUpdateSize + 1 - 3, ' ');
    text += "\n0\n";
    service().updateText = text;
    Device device;
    LogCapture log;

    EXPECT_EQ(-1, device.run());

    EXPECT_EQ((std::vector<std::string>{"D Call for update", "D Fetching for updates...",
                                        "D Checking current security level", "D Returned 1",
                                        kReceived, "W Error parsing update"}),
              taskLines(log));
    EXPECT_TRUE(log.has(DLOG_WARN, "Update of 16777217 bytes refused: the limit is 16777216 bytes"));
    EXPECT_FALSE(log.has(DLOG_DEBUG, "Key loaded"));
    EXPECT_EQ(std::vector<bool>{false}, feedbackOnVersion5());
    EXPECT_EQ(3u, device.task->getVersion());
    device.expectStored({}, false, "too large");
}

// Version 4294967295 is stored as the signed text -1, read back whole, and
// the feedback carries the 32 bits in the client's int.
TEST_F(UpdateTaskTest, HighestVersionIsStoredAndReadBack) {
    if (!builtInKeyIsDevelopmentKey()) {
        GTEST_SKIP() << kOtherKey;
    }
    service().securityLevel = 1;
    service().updateResult = 0;
    service().updateVersion = 4294967295u;
    service().updateText = openssl.signedUpdate(newBody());
    Device device;

    EXPECT_EQ(kRestart, device.run());
    EXPECT_EQ(4294967295u, device.task->getVersion());
    ASSERT_EQ(1u, service().feedback().size());
    EXPECT_EQ(-1, service().feedback().front().version);
    EXPECT_TRUE(service().feedback().front().accepted);
    EXPECT_EQ((std::vector<std::string>{"seclevel|1", "version|-1"}),
              rows(device.file, "select paramkey, paramval from version order by paramkey;"));

    qel::TTaskManager manager(device.file, device.dir.path("missing"));
    manager.initTaskList();
    EXPECT_EQ(4294967295u, manager.version);
    EXPECT_EQ(2u, manager.tasks.size());
}

// A signed empty rule set is stored; the installed tasks run in its place,
// but the manager keeps its version, so the update task does not ask for
// the same rule set again.
TEST_F(UpdateTaskTest, EmptyRuleSetKeepsItsVersion) {
    if (!builtInKeyIsDevelopmentKey()) {
        GTEST_SKIP() << kOtherKey;
    }
    service().securityLevel = 1;
    service().updateResult = 0;
    service().updateText = openssl.signedUpdate("{\"tasks\":[]}");
    Device device;
    const std::string installed = device.dir.path("installed.db");
    {
        RawConnection raw(installed);
        raw.exec(std::string(qeltest::kTaskSchema) +
                 "insert into version values ('version', 2);"
                 "insert into tasks (task) values ('" + kOldMounts + "');");
    }

    EXPECT_EQ(kRestart, device.run());
    EXPECT_TRUE(rows(device.file, "select task from tasks;").empty());

    qel::TTaskManager manager(device.file, installed);
    manager.initTaskList();
    EXPECT_EQ(5u, manager.version);
    ASSERT_EQ(2u, manager.tasks.size());
    EXPECT_STREQ("list_mounts", manager.tasks.front()->type());
    const auto* update = dynamic_cast<const TTaskUpdate*>(manager.tasks.back().get());
    ASSERT_NE(nullptr, update);
    EXPECT_EQ(5u, update->getVersion());
    EXPECT_EQ(1, qel::currentSecurityLevel.load());
}

// Without an update, a level from the service below 0 or equal to the
// library's is ignored; a new one takes effect at once and is stored alone.
TEST_F(UpdateTaskTest, SecurityLevelWithoutUpdate) {
    const char kRefuseLevel[] =
        "create trigger refuse before insert on version begin select raise(abort, 'refused'); "
        "end;";
    struct Case {
        const char* name;
        int level;
        const char* sql;
        std::vector<std::string> warnings;
        std::vector<std::string> version;  // none: file not written
        int levelAfter;
    };
    const Case cases[] = {
        {"below 0", -1, "", {}, {}, 1},
        {"far below 0", -2147483647 - 1, "", {}, {}, 1},
        {"unchanged", 1, "", {}, {}, 1},
        {"raised", 2, "", {}, {"seclevel|2", "version|3"}, 2},
        {"lowered to 0", 0, "", {}, {"seclevel|0", "version|3"}, 0},
        {"raised, not storable", 2, kRefuseLevel, {"W Cannot store security level"}, {}, 2},
    };
    for (const Case& c : cases) {
        service().securityLevel = c.level;
        Device device(c.sql);
        // A task of level 2 runs only once the library's level reaches 2.
        qeltest::TestTask probe;
        ASSERT_TRUE(probe.setupAll(*qel::strToJson("{\"securityLevel\":2}")));
        ASSERT_FALSE(probe.isActive());
        LogCapture log;

        EXPECT_EQ(-1, device.run()) << c.name;

        std::vector<std::string> lines = {"D Call for update", "D Fetching for updates...",
                                          "D Checking current security level",
                                          "D Returned " + std::to_string(c.level),
                                          "D No updates available"};
        lines.insert(lines.end(), c.warnings.begin(), c.warnings.end());
        lines.push_back("D Cannot update");
        EXPECT_EQ(lines, taskLines(log)) << c.name;
        EXPECT_EQ(c.levelAfter, qel::currentSecurityLevel.load()) << c.name;
        EXPECT_EQ(c.levelAfter >= 2, probe.isActive()) << c.name;
        device.expectStored(c.version, false, c.name);
        EXPECT_TRUE(service().feedback().empty()) << c.name;
    }
}

// The text of a received update is logged only up to 255 bytes.
TEST_F(UpdateTaskTest, LogsTheUpdateTextUpTo255Bytes) {
    struct Case {
        size_t size;
        bool inFull;
    };
    const Case cases[] = {{255, true}, {256, false}, {300, false}};
    for (const Case& c : cases) {
        // A body and a token, with no valid signature.
        std::string text = "{\"tasks\":[]}\n";
        text.resize(c.size, 'A');
        service().updateResult = 0;
        service().updateText = text;
        service().securityLevel = 1;
        Device device;
        LogCapture log;
        EXPECT_EQ(-1, device.run()) << c.size;
        const std::vector<std::string> lines = {
            "D Call for update",
            "D Fetching for updates...",
            "D Checking current security level",
            "D Returned 1",
            "D \nReceived update\nVersion: 5\nData: " + (c.inFull ? text : "(skipped)"),
            "W Bad signature :(",
            "W Error parsing update"};
        EXPECT_EQ(lines, taskLines(log)) << c.size;
    }
}

// Disabling the update task, renumbering it or giving it a level above the
// library's does not keep it from updating.
TEST_F(UpdateTaskTest, RecordCannotStopTheTask) {
    if (!builtInKeyIsDevelopmentKey()) {
        GTEST_SKIP() << kOtherKey;
    }
    const std::string valid = openssl.signedUpdate(newBody());
    const std::pair<const char*, std::function<void(TTaskUpdate&)>> changes[] = {
        {"setEnabled(false)", [](TTaskUpdate& task) { task.setEnabled(false); }},
        {"setId(9)", [](TTaskUpdate& task) { task.setId(9); }},
        {"record",
         [](TTaskUpdate& task) {
             ASSERT_TRUE(task.setupAll(
                 *qel::strToJson("{\"id\":9,\"enabled\":0,\"securityLevel\":5}")));
         }},
    };
    for (const auto& change : changes) {
        resetService();
        service().securityLevel = 1;
        service().updateResult = 0;
        service().updateText = valid;
        Device device;
        change.second(*device.task);
        EXPECT_EQ(0, device.task->getId()) << change.first;

        EXPECT_EQ(kRestart, device.run()) << change.first;
        EXPECT_EQ(std::vector<bool>{true}, feedbackOnVersion5()) << change.first;
        device.expectStored({"seclevel|1", "version|5"}, true, change.first);
    }
}

}  // namespace
