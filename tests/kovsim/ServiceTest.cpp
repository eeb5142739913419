// The service's answers, driven in process without a socket: what it
// delivers, and that no request can make it fail.
#include <gtest/gtest.h>

#include <filesystem>

#include "KovSimProcess.h"
#include "KovWire.h"
#include "Service.h"
#include "SimState.h"

namespace {

using kovsim::Answer;
using kovsim::Service;
using kovsim::Session;
using kovsim::SimState;

// findUpdate returns the highest published version above the one asked, and reports its number
// through the second argument. With 3 and 5 published, asking 0 skips 3 and gives 5, while asking
// 5 gives null because an equal version is not newer.
TEST(SimStateTest, DeliversTheNewestUpdateAboveTheVersionAsked) {
    SimState state;
    state.publish(3, "three");
    state.publish(5, "five");
    const struct {
        std::uint32_t asked;
        const char* text;  // null: no update
    } cases[] = {{0, "five"}, {3, "five"}, {4, "five"}, {5, nullptr}, {6, nullptr}};
    for (const auto& c : cases) {
        std::uint32_t version = 0;
        const std::string* text = state.findUpdate(c.asked, version);
        if (c.text == nullptr) {
            EXPECT_EQ(nullptr, text) << c.asked;
        } else {
            // Fatal, unlike the check for null above, because the next line dereferences the
            // pointer.
            ASSERT_NE(nullptr, text) << c.asked;
            EXPECT_EQ(c.text, *text);
            EXPECT_EQ(5u, version);
        }
    }
}

// A replay delivers its update whatever is asked, until it is ended or the
// update is unpublished.
TEST(SimStateTest, ReplayAndUnpublish) {
    SimState state;
    state.publish(3, "three");
    state.publish(5, "five");
    std::uint32_t version = 0;
    state.setReplay(3);
    // Version 3 comes back even for 9 and for the largest number, and although 5 is published: a
    // replay overrides both the comparison and the choice of the newest.
    for (std::uint32_t asked : {0u, 3u, 9u, 4294967295u}) {
        const std::string* text = state.findUpdate(asked, version);
        ASSERT_NE(nullptr, text) << asked;
        EXPECT_EQ("three", *text);
        EXPECT_EQ(3u, version);
    }
    EXPECT_TRUE(state.unpublish(3));
    // The second call finds nothing to remove and says so.
    EXPECT_FALSE(state.unpublish(3));
    // The replay still points at 3, which is gone, so nothing is delivered although 5 is there.
    // Removing an update does not end its replay; setReplay(0) does, and then 5 is found again.
    EXPECT_EQ(nullptr, state.findUpdate(0, version));
    state.setReplay(0);
    ASSERT_NE(nullptr, state.findUpdate(0, version));
    EXPECT_EQ(5u, version);
    EXPECT_TRUE(state.unpublish(5));
    EXPECT_EQ(nullptr, state.findUpdate(0, version));
    state.publish(7, "seven");
    state.setReplay(7);
    state.reset();
    // 0 means that no replay is set, so reset() has to clear it along with the rest.
    EXPECT_EQ(0u, state.replay());
}

TEST(SimStateTest, VerdictsIgnoreLetterCaseAndFailuresCountDown) {
    SimState state;
    const std::string sha(64, 'a');
    // Stored under lower case and looked up in upper case, the hash finds the same verdict; an
    // unknown hash gives status 0.
    state.setVerdict(sha, SimState::Verdict{1, 7});
    EXPECT_EQ(7, state.verdict(std::string(64, 'A')).detail);
    EXPECT_EQ(0, state.verdict(std::string(64, 'B')).status);

    // The counter belongs to one call name. Of the two failures set, the question about
    // "checkFile" uses up none, so the second is still there for "checkFiles" and the third
    // question finds the counter at zero.
    state.setFailures("checkFiles", 2);
    EXPECT_TRUE(state.takeFailure("checkFiles"));
    EXPECT_FALSE(state.takeFailure("checkFile"));
    EXPECT_TRUE(state.takeFailure("checkFiles"));
    EXPECT_FALSE(state.takeFailure("checkFiles"));
}

// File checks answer the SHA-256 text, or as many bytes of it repeated as
// the control asks.
TEST(SimStateTest, FileTextsOfTheSizeAsked) {
    SimState state;
    const std::string sha = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    const struct {
        int bytes;
        std::string text;
    } cases[] = {
        {0, sha},
        {10, sha.substr(0, 10)},
        {150, sha + sha + sha.substr(0, 22)},
    };
    for (const auto& c : cases) {
        state.setTextBytes(c.bytes);
        EXPECT_EQ(c.text, state.fileText(sha)) << c.bytes;
        EXPECT_EQ("", state.fileText("")) << c.bytes;  // an unreadable file has none
    }
    state.reset();
    EXPECT_EQ(sha, state.fileText(sha));
}

class ServiceTest : public ::testing::Test {
protected:
    // The database lies in the temporary folder of sim_, whose process is not started; the service
    // runs inside the test, and query() can still open the file by its path.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(service_.open(sim_.db(), error)) << error;
        session_.connection = service_.newConnection();
    }
    // The reply to a request given as JSON text.
    Json::Value ask(const std::string& body) { return service_.handle(session_, body).reply; }
    bool ok(const std::string& body) {
        std::string error;
        return kov::isOkReply(ask(body), error);
    }

    // Declared before the service and so destroyed after it: the service is gone by the time the
    // folder with its database is removed.
    kovsimtest::KovSimProcess sim_;  // used for its folder only
    Service service_;
    // One session serves all requests of a test, so a registration made by one request holds for
    // the next.
    Session session_;
};

TEST_F(ServiceTest, BadRequestsGetErrorRepliesAndAreRecorded) {
    // The bodies go from text that is no JSON to well-formed calls with one wrong argument, such
    // as a client number given as a string. Four of the twelve are ctl calls, which leaves the
    // eight rows counted below.
    const char* const bodies[] = {
        "garbage",
        "[]",
        "{}",
        "{\"call\": 5}",
        "{\"call\": \"noSuchCall\"}",
        "{\"call\": \"ctl.noSuchCommand\"}",
        "{\"call\": \"registerClient\"}",
        "{\"call\": \"registerClient\", \"client\": \"602\", \"protocol\": 1}",
        "{\"call\": \"registerClient\", \"client\": 602, \"protocol\": 99}",
        "{\"call\": \"ctl.level\", \"level\": \"3\"}",
        "{\"call\": \"ctl.records\", \"table\": \"sqlite_master\", \"after\": 0}",
        "{\"call\": \"ctl.verdict\", \"sha256\": \"xyz\", \"status\": 1, \"detail\": 1}",
    };
    for (const char* body : bodies) {
        EXPECT_FALSE(ok(body)) << body;
    }
    // A refused registration must leave the session as it was, or later calls would be let
    // through.
    EXPECT_FALSE(session_.registered);
    // The client calls among them are in the calls table (not the control
    // calls).
    EXPECT_EQ(8u, kovsimtest::query(sim_.db(), "SELECT id FROM calls").size());
}

TEST_F(ServiceTest, CallsNeedARegistrationAndMalformedArgumentsAreRefused) {
    // The same call is made before registering, after it and after unregistering, so the refusals
    // at both ends can be traced to the missing registration and not to the request.
    EXPECT_FALSE(ok("{\"call\": \"getSecurityLevel\"}"));
    ASSERT_TRUE(ok("{\"call\": \"registerClient\", \"client\": 602, \"protocol\": 1}"));
    EXPECT_TRUE(ok("{\"call\": \"getSecurityLevel\"}"));
    // With the session registered, the arguments alone are at fault: a negative version, 1 in
    // place of true, a hash too short, a member left out, or null where text belongs.
    const char* const bodies[] = {
        "{\"call\": \"getUpdate\", \"kind\": 604, \"version\": -1}",
        "{\"call\": \"updateFeedback\", \"kind\": 604, \"version\": 5, \"accepted\": 1}",
        "{\"call\": \"checkFile\", \"file\": {\"path\": \"/a\", \"sha256\": \"short\"}}",
        "{\"call\": \"checkFile\", \"file\": {\"path\": \"/a\"}}",
        "{\"call\": \"checkFiles\", \"files\": [{\"path\": \"/a\", \"error\": \"x\"}, 3]}",
        "{\"call\": \"checkContent\", \"data\": \"x\"}",
        "{\"call\": \"sendReportString\", \"kind\": 602}",
        "{\"call\": \"addToLog\", \"code\": 1, \"taskId\": 2, \"message\": null}",
    };
    for (const char* body : bodies) {
        EXPECT_FALSE(ok(body)) << body;
    }
    // A checkFiles with a bad entry records none of its files.
    EXPECT_TRUE(kovsimtest::query(sim_.db(), "SELECT id FROM file_checks").empty());
    EXPECT_TRUE(ok("{\"call\": \"unregisterClient\"}"));
    EXPECT_FALSE(ok("{\"call\": \"getSecurityLevel\"}"));
}

// Only a published update can be replayed or unpublished; replay 0 ends a
// replay.
TEST_F(ServiceTest, ReplayAndUnpublishNeedAPublishedUpdate) {
    // The steps run in order on one service, and each row gives the state after its request. A
    // refused request must leave replay and updates as the row before had them.
    const struct {
        const char* body;
        bool ok;
        std::uint32_t replay;  // in the state afterwards
        std::size_t updates;
    } steps[] = {
        {"{\"call\": \"ctl.replay\", \"version\": 3}", false, 0, 0},
        {"{\"call\": \"ctl.publish\", \"version\": 3, \"text\": \"three\"}", true, 0, 1},
        {"{\"call\": \"ctl.replay\", \"version\": 3}", true, 3, 1},
        {"{\"call\": \"ctl.replay\", \"version\": 4}", false, 3, 1},
        {"{\"call\": \"ctl.replay\", \"version\": -1}", false, 3, 1},
        {"{\"call\": \"ctl.unpublish\", \"version\": 4}", false, 3, 1},
        {"{\"call\": \"ctl.unpublish\", \"version\": 0}", false, 3, 1},
        {"{\"call\": \"ctl.unpublish\", \"version\": 3}", true, 3, 0},
        {"{\"call\": \"ctl.replay\", \"version\": 0}", true, 0, 0},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(step.ok, ok(step.body)) << step.body;
        // The state is asked for through ctl.status, so the test also covers what a control client
        // would be shown. After version 3 is unpublished it still reports replay 3 with no
        // updates, until the last step sets 0.
        const Json::Value state = ask("{\"call\": \"ctl.status\"}")["state"];
        EXPECT_EQ(step.replay, state["replay"].asUInt()) << step.body;
        EXPECT_EQ(step.updates, state["updates"].size()) << step.body;
    }
}

TEST_F(ServiceTest, RecordListingsComeInPages) {
    ASSERT_TRUE(ok("{\"call\": \"registerClient\", \"client\": 602, \"protocol\": 1}"));
    // Twenty rows more than a page holds, so the listing needs a second page that is partly
    // filled. Were a page 100 rows, there would be 120 with codes 0 to 119, split into 100 and 20.
    const int count = kovsim::Recorder::kPageRows + 20;
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(ok("{\"call\": \"addToLog\", \"code\": " + std::to_string(i) +
                       ", \"taskId\": 1, \"message\": \"m\"}"));
    }
    Json::Value first = ask("{\"call\": \"ctl.records\", \"table\": \"log_entries\", \"after\": 0}");
    // Fatal on a wrong size because the last row of the page is read by its index below.
    ASSERT_EQ(static_cast<Json::ArrayIndex>(kovsim::Recorder::kPageRows), first["rows"].size());
    EXPECT_TRUE(first["more"].asBool());
    // The id of the last row received becomes "after" in the next request, which lists the rows
    // beyond it. The id is taken from the reply, so the caller need not know how ids are given
    // out.
    std::int64_t last = first["rows"][kovsim::Recorder::kPageRows - 1]["id"].asInt64();
    Json::Value second = ask("{\"call\": \"ctl.records\", \"table\": \"log_entries\", "
                             "\"after\": " + std::to_string(last) + "}");
    EXPECT_EQ(20u, second["rows"].size());
    EXPECT_FALSE(second["more"].asBool());
    // The last row carries the last code written, which shows that no entry was skipped or
    // repeated between the pages.
    EXPECT_EQ(count - 1, second["rows"][19]["code"].asInt());
}

}  // namespace
