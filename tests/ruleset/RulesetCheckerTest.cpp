// What qel-ruleset accepts and refuses, and the reasons it gives: bodies
// before signing, and signed update texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogTap.h"
#include "RulesetChecker.h"
#include "RulesetSigner.h"
#include "RulesetTestKeys.h"
#include "tasks/TRulesetVersion.h"
#include "tasks/TUpdateEnvelope.h"

namespace {

using qelruleset::RulesetChecker;
// Checks RulesetChecker's verdicts, and the reasons it gives, on rule-set bodies and on signed
// update texts. signedText() builds an update text from a body: the body, one separator, and a
// signature of 512 hexadecimal digits. checkUpdate() looks for the signature, verifies it and then
// checks the body, and judgeVersion() can afterwards turn an accepted result into a refusal for a
// given device. Accepted bodies are also put through the library's own reader, so that the tool
// and the library cannot drift apart. The last tests cover the choice of keys and the capture of
// the library's log lines.
typedef std::vector<std::string> Types;

// Holds no whitespace, because several cases need a body that is one single word. "ns" must stay
// its first and only "ns": a test below changes that letter to alter a signed body.
const char kMounts[] = "{\"taskType\":\"list_mounts\",\"id\":4,\"settings\":{\"ns\":1}}";

// The signer takes bodies that the checker would refuse, such as "[1]". The tests need that to get
// a broken body under a valid signature. Failures are recorded with EXPECT_TRUE and the function
// goes on, since it returns a value.
std::string signedText(const std::string& body, const std::string& key) {
    qelruleset::RulesetSigner signer;
    std::string error;
    std::string text;
    EXPECT_TRUE(signer.loadPrivateKey(key, error)) << error;
    EXPECT_TRUE(signer.makeUpdateText(body, text, error)) << error;
    return text;
}

std::string signedText(const std::string& body) {
    // The development key is the one whose public half the update tests pass to checkUpdate().
    return signedText(body, rulesettest::developmentPrivateKey());
}

// `depth` nested arrays around an empty one.
std::string nested(int depth) {
    // nested(2) gives "[[]]", so `depth` counts all the arrays, the innermost one included.
    return std::string(depth, '[') + std::string(depth, ']');
}

// Gives every test a fresh log and checker, so no log line carries over from one test to the next.
class RulesetCheckerTest : public ::testing::Test {
protected:
    RulesetCheckerTest() : log(false), checker(log) {}

    // Must stay declared before the checker: members are built in this order and torn down in
    // reverse, and the checker's constructor takes the log.
    qelruleset::LogTap log;
    RulesetChecker checker;
};

TEST_F(RulesetCheckerTest, RefusedBodiesNameTheRecordAndTheReason) {
    // The checks go from the outside in: JSON, object, "tasks", array, then the records one by
    // one, counted from 0. The first bad record ends it. The body with two equal records of id 4
    // is refused at tasks[2], so a repeated id is no reason to refuse. Columns count from 1: in
    // {"tasks":[} the stray brace is the 11th character.
    const struct {
        std::string body;
        std::string reason;
    } cases[] = {
        {"", "not JSON: Line 1, Column 1: Syntax error: value, object or array expected."},
        {"tasks: []", "not JSON: Line 1, Column 1: Syntax error: value, object or array expected."},
        {"{\"tasks\":[}", "not JSON: Line 1, Column 11: Syntax error: value, object or array "
                          "expected."},
        {"[{\"taskType\":\"update\"}]", "not a JSON object; a rule set is {\"tasks\":[...]}"},
        {"\"tasks\"", "not a JSON object; a rule set is {\"tasks\":[...]}"},
        {"{\"taskType\":\"update\"}", "no \"tasks\" member"},
        {"{\"tasks\":{\"taskType\":\"update\"}}", "\"tasks\" is not an array"},
        {"{\"tasks\":\"update\"}", "\"tasks\" is not an array"},
        {"{\"tasks\":[\"update\"]}", "tasks[0]: not a JSON object"},
        {"{\"tasks\":[" + std::string(kMounts) + ",[]]}", "tasks[1]: not a JSON object"},
        {"{\"tasks\":[{\"id\":3}]}", "tasks[0]: no string \"taskType\""},
        {"{\"tasks\":[{\"taskType\":7}]}", "tasks[0]: no string \"taskType\""},
        {"{\"tasks\":[{\"taskType\":\"update\"},{\"taskType\":\"bogus\"}]}",
         "tasks[1]: unknown task type \"bogus\""},
        {"{\"tasks\":[{\"taskType\":\"LIST_MOUNTS\"}]}",
         "tasks[0]: unknown task type \"LIST_MOUNTS\""},
        {"{\"tasks\":[" + std::string(kMounts) + "," + kMounts + ",{\"taskType\":\"list_mounts\","
         "\"id\":\"4\"}]}",
         "tasks[2]: the library refuses this \"list_mounts\" record (Value is not convertible to "
         "Int.)"},
        {"{\"tasks\":[{\"taskType\":\"update\",\"maxRunCount\":[]}]}",
         "tasks[0]: the library refuses this \"update\" record (Value is not convertible to "
         "Int.)"},
        {"{\"tasks\":[]} {\"tasks\":[]}",
         "more than one JSON value (Line 1, Column 14: Extra non-whitespace after JSON value.)"},
        {"\xEF\xBB\xBF{\"tasks\":[]}",
         "not JSON: Line 1, Column 1: Syntax error: value, object or array expected."},
    };
    for (const auto& c : cases) {
        const RulesetChecker::Result result = checker.checkBody(c.body, true);
        EXPECT_FALSE(result.accepted) << c.body;
        EXPECT_EQ(c.reason, result.reason) << c.body;
        // Holds even where an earlier record was fine, as with "update" before "bogus": a refused
        // body lists no tasks at all.
        EXPECT_TRUE(result.taskTypes.empty()) << c.body;
    }
}

TEST_F(RulesetCheckerTest, BodiesTooDeepForTheLibraryAreRefused) {
    // The depth sits in "x", a member with no meaning of its own, so it is the parser that refuses
    // the body. The test brackets the limit between 10 and 60 levels without fixing it.
    const RulesetChecker::Result deep =
        checker.checkBody("{\"tasks\":[],\"x\":" + nested(60) + "}", true);
    EXPECT_FALSE(deep.accepted);
    // Only the start of the reason is compared; the rest is the parser's wording.
    EXPECT_EQ(0u, deep.reason.find("not JSON: ")) << deep.reason;
    EXPECT_TRUE(checker.checkBody("{\"tasks\":[],\"x\":" + nested(10) + "}", true).accepted);
}

TEST_F(RulesetCheckerTest, AcceptedBodiesListTheTasksInOrder) {
    // Strict checking still allows comments, members not known, and whitespace or a comment after
    // the body. An empty task list is accepted too.
    const struct {
        std::string body;
        Types types;
    } cases[] = {
        {"{\"tasks\":[" + std::string(kMounts) + ",{\"taskType\":\"update\"}]}",
         Types{"list_mounts", "update"}},
        {"/* rules */ {\"version\": 3, // ignored\n \"tasks\": [{\"taskType\": \"update\"}]}\n\n",
         Types{"update"}},
        {"{\"tasks\":[{\"taskType\":\"update\",\"id\":9,\"unknown\":[1]}]}", Types{"update"}},
        {"{\"tasks\":[]}", Types{}},
        {" \t{\"tasks\":[{\"taskType\":\"update\"}]} // end\r\n", Types{"update"}},
    };
    for (const auto& c : cases) {
        const RulesetChecker::Result result = checker.checkBody(c.body, true);
        EXPECT_TRUE(result.accepted) << c.body << ": " << result.reason;
        EXPECT_EQ(c.types, result.taskTypes) << c.body;

        // The library's update reader agrees on the signed text.
        qel::TTaskList tasks;
        // Only the number of tasks is compared with the library's list; the types have been
        // checked on the line before.
        EXPECT_TRUE(qel::TUpdateEnvelope::parseUpdate(signedText(c.body), 0, tasks)) << c.body;
        EXPECT_EQ(c.types.size(), tasks.size()) << c.body;
    }
}

TEST_F(RulesetCheckerTest, TextAfterTheBodyIsRefusedOnlyWhenStrict) {
    // The same text both ways: the last argument of checkBody() turns strictness on. The lenient
    // check still lists the tasks found ahead of the trailing word.
    const std::string body = "{\"tasks\":[{\"taskType\":\"update\"}]} trailing";
    EXPECT_FALSE(checker.checkBody(body, true).accepted);
    const RulesetChecker::Result lenient = checker.checkBody(body, false);
    EXPECT_TRUE(lenient.accepted) << lenient.reason;
    EXPECT_EQ(Types{"update"}, lenient.taskTypes);
}

TEST_F(RulesetCheckerTest, RefusedUpdatesSayWhy) {
    const std::string body = "{\"tasks\":[" + std::string(kMounts) + "]}";
    const std::string good = signedText(body);
    // The signature begins one character after the body, past the separator. A 2048-bit RSA key
    // signs with 256 bytes, which makes 512 digits.
    const std::string token = good.substr(body.size() + 1, 512);
    // Two cases share this reason, because a failed verification cannot tell a wrong key from a
    // changed body.
    const std::string another = "signature invalid: it does not verify with this key (signed "
                                "with another key, or the body was changed)";
    std::string changedBody = good;
    // "ns" becomes "Ns", which leaves the body well-formed with a valid task, so nothing but the
    // signature can refuse it.
    changedBody[body.find("ns")] = 'N';
    std::string nonHex = good;
    // Index 100 within the signature is reported as character 101, since the message counts from
    // 1.
    nonHex[body.size() + 1 + 100] = 'g';
    // The cases follow the order of the checks: is there a signature, is it 256 bytes of
    // hexadecimal, does it verify, and is the body sound. Whitespace at the very end separates
    // nothing, so a body with a newline still counts as unsigned. A body that holds whitespace is
    // recognized as JSON up to its end, so its last word is not mistaken for a bad signature. The
    // other key has 2048 bits as well, or the length check would answer first.
    const struct {
        std::string name;
        std::string text;
        std::string reason;
    } cases[] = {
        {"empty", "", "no signature: the text is empty or only whitespace"},
        {"whitespace", " \n\t\r\n", "no signature: the text is empty or only whitespace"},
        {"one word", body, "no signature: no whitespace separates a signature from the body"},
        {"body only", body + "\n", "no signature: no whitespace separates a signature from the body"},
        {"body of several lines", "{\"tasks\": [\n  " + std::string(kMounts) + "\n]}\n",
         "no signature: the text ends with the JSON body; no signature follows it"},
        {"ends in a string", "{\"tasks\": [], \"note\": \"x\"}",
         "no signature: the text ends with the JSON body; no signature follows it"},
        {"odd digits", body + "\n" + token.substr(0, 511) + "\n",
         "signature invalid: the signature has an odd number of hexadecimal digits (511)"},
        {"short", body + "\n" + token.substr(0, 510) + "\n",
         "signature invalid: the signature has 255 bytes, not 256"},
        {"not hexadecimal", nonHex,
         "signature invalid: character 101 of the signature is not a hexadecimal digit"},
        {"body changed", changedBody, another},
        {"other key", signedText(body, rulesettest::newRsaPrivateKey(2048)), another},
        {"separator dropped", body + token + "\n",
         "no signature: no whitespace separates a signature from the body"},
        {"signed broken body", signedText("{\"tasks\":[{\"taskType\":\"bogus\"}]}"),
         "body: tasks[0]: unknown task type \"bogus\""},
        {"signed non-object", signedText("[1]"),
         "body: not a JSON object; a rule set is {\"tasks\":[...]}"},
        {"signed record refused", signedText("{\"tasks\":[{\"taskType\":\"update\"},"
                                             "{\"taskType\":\"list_mounts\",\"id\":\"x\"}]}"),
         "body: tasks[1]: the library refuses this \"list_mounts\" record (Value is not "
         "convertible to Int.)"},
    };
    for (const auto& c : cases) {
        const RulesetChecker::Result result =
            checker.checkUpdate(c.text, rulesettest::developmentPublicKey());
        EXPECT_FALSE(result.accepted) << c.name;
        // Reasons found in the body carry the prefix "body: ", which checkBody() itself does not
        // add.
        EXPECT_EQ(c.reason, result.reason) << c.name;
    }
}

TEST_F(RulesetCheckerTest, AcceptedUpdatesMatchTheLibrary) {
    const std::string body = "{\"tasks\":[" + std::string(kMounts) + ",{\"taskType\":\"update\"}]}";
    const std::string good = signedText(body);
    const std::string token = good.substr(body.size() + 1, 512);
    std::string lowerToken = token;
    // Only A to F change; the digits 0 to 9 are the same in both forms.
    for (char& c : lowerToken) {
        c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    }
    // The signature covers the body alone, so one and the same token stays valid after a newline,
    // a blank or a tab, with or without whitespace behind it, and in either letter case.
    const std::string texts[] = {
        good,
        body + "\n" + token,
        body + " " + token + " \r\n\n",
        body + "\t" + lowerToken + "\n",
    };
    for (const std::string& text : texts) {
        const RulesetChecker::Result result =
            checker.checkUpdate(text, rulesettest::developmentPublicKey());
        EXPECT_TRUE(result.accepted) << text << ": " << result.reason;
        EXPECT_EQ((Types{"list_mounts", "update"}), result.taskTypes);
    }
}

// What a device makes of a signed version, with the library's reasons.
TEST_F(RulesetCheckerTest, DevicesJudgeTheSignedVersion) {
    // Lacks the opening brace, so that a "version" member can be put in front of it.
    const std::string tasks = "\"tasks\":[" + std::string(kMounts) + "]}";
    const std::string five = signedText("{\"version\":5," + tasks);
    const std::string none = signedText("{" + tasks);
    // Whether an unsigned version passes by default depends on how the library was built, so one
    // expected reason below has to follow its policy.
    const bool buildRequires =
        qel::TRulesetVersion::defaultPolicy() == qel::TRulesetVersion::kSignedVersionRequired;
    struct Case {
        const char* name;
        // A pointer, so that the loop can tell the two texts apart by address. Both are locals
        // that outlive the table.
        const std::string* text;
        bool require;
        bool hasDelivered;
        std::uint32_t delivered;
        std::uint32_t floor;
        std::string reason;  // empty: accepted
    };
    // Names the floor of 9, not the delivered version. It is expected whether or not a version was
    // delivered or required, so this rule comes before the one on required versions.
    const std::string ratchet =
        "version: no signed version, and the stored rule set is signed with version 9";
    // With signed version 5, the floors 4 and 5 pass and 9 does not. In the case delivered as 12
    // with floor 9 both rules are broken, and the reason shows that the delivered version is
    // compared first. Floor 0 stands for a device that has stored no signed version.
    const Case cases[] = {
        {"no device described", &five, false, false, 0, 0, ""},
        {"floor lower", &five, false, false, 0, 4, ""},
        {"floor equal", &five, false, true, 5, 5, ""},
        {"floor higher", &five, false, false, 0, 9,
         "version: signed version 5 is lower than the stored signed version 9"},
        {"delivered under another version", &five, false, true, 12, 9,
         "version: signed version 5 differs from the delivered version 12"},
        {"no signed version", &none, false, true, 12, 0,
         buildRequires ? "version: no signed version (delivered as version 12), and this build "
                         "requires one"
                       : ""},
        {"no signed version, required", &none, true, true, 12, 0,
         "version: no signed version (delivered as version 12), and this build requires one"},
        {"no signed version, required, nothing delivered", &none, true, false, 0, 0,
         "version: no signed version, and the library requires one"},
        {"signed version, required", &five, true, false, 0, 0, ""},
        // Once a device stored a signed version, whatever the build.
        {"no signed version above a floor", &none, false, true, 12, 9, ratchet},
        {"no signed version above a floor, nothing delivered", &none, false, false, 0, 9, ratchet},
        {"no signed version above a floor, required", &none, true, true, 12, 9, ratchet},
    };
    for (const Case& c : cases) {
        // Not const, because judgeVersion() below changes the result in place.
        RulesetChecker::Result result =
            checker.checkUpdate(*c.text, rulesettest::developmentPublicKey());
        // Stops the test on a refusal, since the checks on judgeVersion() mean something only when
        // the result was accepted before it.
        ASSERT_TRUE(result.accepted) << c.name << ": " << result.reason;
        // hasVersion tells a missing version from a signed 0; the number is 0 when there is none.
        EXPECT_EQ(c.text == &five, result.hasVersion) << c.name;
        EXPECT_EQ(c.text == &five ? 5u : 0u, result.version) << c.name;
        RulesetChecker::Device device;
        device.requireVersion = c.require;
        device.hasDelivered = c.hasDelivered;
        device.delivered = c.delivered;
        device.floor = c.floor;
        RulesetChecker::judgeVersion(device, result);
        EXPECT_EQ(c.reason.empty(), result.accepted) << c.name;
        EXPECT_EQ(c.reason, result.reason) << c.name;
        // A refusal for the version keeps the list of tasks, unlike a refusal of the body, which
        // leaves it empty.
        EXPECT_EQ((Types{"list_mounts"}), result.taskTypes) << c.name;
    }
    // A body whose version the library cannot use is refused before any
    // device sees it.
    const RulesetChecker::Result unusable = checker.checkUpdate(
        signedText("{\"version\":\"5\"," + tasks), rulesettest::developmentPublicKey());
    EXPECT_FALSE(unusable.accepted);
    EXPECT_EQ("body: \"version\" is not an unsigned 32-bit integer", unusable.reason);
    EXPECT_EQ("\"version\" is not an unsigned 32-bit integer",
              checker.checkBody("{\"version\":-1," + tasks, true).reason);
}

TEST_F(RulesetCheckerTest, BuiltinKeyIsTheLibrarysOwn) {
    const std::string text = signedText("{\"tasks\":[{\"taskType\":\"update\"}]}");
    const RulesetChecker::Result result = checker.checkUpdateWithBuiltinKey(text);
    // The library may be built with a key other than the development one. The same text must then
    // fail, with a reason that names the built-in key instead of "this key".
    if (rulesettest::developmentPublicKey() == qel::kRulesetSigningKeyPem) {
        EXPECT_TRUE(result.accepted) << result.reason;
    } else {
        EXPECT_FALSE(result.accepted);
        EXPECT_EQ("signature invalid: it does not verify with the key built into the library "
                  "(signed with another key, or the body was changed)",
                  result.reason);
    }
}

TEST(RulesetCheckerKeyTest, PublicKeysThatCanCheckRuleSets) {
    const std::string rsa1024 = rulesettest::newRsaPrivateKey(1024);
    // Every kind of unusable key has its own message. A private key is refused although its public
    // half could be taken from it, and an RSA key must have the same size as the library's, so
    // 1024 bits are too few.
    const struct {
        std::string pem;
        std::string error;  // empty: usable
    } cases[] = {
        {rulesettest::developmentPublicKey(), ""},
        {rulesettest::developmentPrivateKey(),
         "a private key; give its public half (openssl pkey -in KEY -pubout)"},
        {rulesettest::publicHalf(rulesettest::newEcPrivateKey()), "not an RSA key"},
        {rulesettest::publicHalf(rsa1024), "an RSA key of 1024 bits; the library's key has 2048"},
        {"garbage", "no PEM public key (-----BEGIN PUBLIC KEY-----)"},
    };
    for (const auto& c : cases) {
        // Declared anew for each case: a usable key must leave it empty, and a message left from
        // the case before would spoil that check.
        std::string error;
        EXPECT_EQ(c.error.empty(), RulesetChecker::checkPublicKey(c.pem, error)) << c.error;
        EXPECT_EQ(c.error, error);
    }
}

TEST(LogTapTest, TakesTheLibrarysLinesWhileItLives) {
    // Has to exist before the checker runs, or the warning would be logged with nothing there to
    // take it.
    qelruleset::LogTap log(false);
    RulesetChecker checker(log);
    checker.checkBody("{\"tasks\":[{\"taskType\":\"bogus\"}]}", false);
    const std::vector<qelruleset::LogTap::Line> lines = log.lines();
    // Looks through all the lines, as the library may log others around the warning. Comparing the
    // whole message, not a part of it, is what proves that the prefix is gone.
    bool unknown = false;
    for (const auto& line : lines) {
        unknown = unknown || (line.priority == DLOG_WARN &&
                              line.message ==
                                  "Unknown task type [bogus] or could not setup the task");
    }
    EXPECT_TRUE(unknown) << "the factory's warning, without the log line's prefix";
    // `lines` is a copy, so clearing the log empties only what the tap itself holds.
    log.clear();
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
