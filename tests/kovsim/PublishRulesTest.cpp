// "kov-sim ctl publish-rules": its command line, and the update text it
// signs with the signing code of qel-ruleset.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CtlCommand.h"
#include "KovWire.h"
#include "RulesetSigner.h"

namespace {

using kovsim::CtlCommand;

std::string developmentKey() {
    std::ifstream in(KOVSIM_TEST_KEY_DIR "/ruleset-signing-DEVELOPMENT-ONLY.key.pem");
    // EXPECT is used because GoogleTest's ASSERT macros return without a value and do not compile
    // in a function that returns a string.
    EXPECT_TRUE(in.good());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Besides the order of words, the table tells two kinds of error apart: a wrong set of words gives
// the usage line, while a version that is 0 or no number is named in the message.
TEST(PublishRulesTest, CommandLines) {
    const struct {
        std::vector<std::string> words;
        std::string parsed;  // request, rules file, key file; or the error
    } cases[] = {
        {{"publish-rules", "7", "r.json", "--key", "k.pem"},
         "{\"call\":\"ctl.publish\",\"version\":7} r.json k.pem"},
        {{"publish-rules", "--key", "k.pem", "4294967295", "r.json"},
         "{\"call\":\"ctl.publish\",\"version\":4294967295} r.json k.pem"},
        {{"publish-rules", "7", "r.json"},
         "usage: kov-sim ctl publish-rules VERSION FILE --key KEY"},
        {{"publish-rules", "7", "r.json", "--key"},
         "usage: kov-sim ctl publish-rules VERSION FILE --key KEY"},
        {{"publish-rules", "7", "--key", "a", "--key", "b", "r.json"},
         "usage: kov-sim ctl publish-rules VERSION FILE --key KEY"},
        {{"publish-rules", "0", "r.json", "--key", "k"}, "publish-rules: bad version: 0"},
        {{"publish-rules", "x", "r.json", "--key", "k"}, "publish-rules: bad version: x"},
    };
    for (const auto& c : cases) {
        CtlCommand command;
        std::string error;
        std::string parsed;
        if (command.parse(c.words, error)) {
            // Request and file names are joined into one line, so a single comparison covers the
            // version, the rules file and the key file, with --key before or after the other
            // words.
            kov::writeMessage(command.request(), parsed);
            parsed += " " + command.fileToRead() + " " + command.keyFileToRead();
        } else {
            parsed = error;
            // A refused command line must not leave a key file behind that a caller could go on to
            // read.
            EXPECT_EQ("", command.keyFileToRead());
        }
        EXPECT_EQ(c.parsed, parsed) << c.words[1];
    }
}

// Signed with the version it is published under, as qel-ruleset sign
// --version signs it.
TEST(PublishRulesTest, PublishesTheRulesSignedAsQelRulesetSignsThem) {
    const std::string rules = "{\"tasks\":[{\"taskType\":\"update\"}]}\n";
    const std::string versioned = "{\"version\":3,\"tasks\":[{\"taskType\":\"update\"}]}\n";
    // Rules without a version get the published one as their first member, while rules that
    // already carry 3 stay as they are. Both inputs therefore have to end up as the same signed
    // text.
    const std::string inputs[] = {rules, versioned};
    for (const std::string& input : inputs) {
        CtlCommand command;
        std::string error;
        ASSERT_TRUE(command.parse({"publish-rules", "3", "r.json", "--key", "k.pem"}, error));
        ASSERT_TRUE(command.signRules(input, developmentKey(), error)) << error;

        // The expected text comes from the signer directly, fed with the rules that already carry
        // the version. Comparing whole texts works because signing the same body twice gives the
        // same signature.
        qelruleset::RulesetSigner signer;
        std::string expected;
        ASSERT_TRUE(signer.loadPrivateKey(developmentKey(), error)) << error;
        ASSERT_TRUE(signer.makeUpdateText(versioned, expected, error)) << error;
        EXPECT_EQ(expected, command.request()["text"].asString()) << input;
        // The signed body opens the update text unchanged and is followed by a newline of its own,
        // in addition to the one that ends the rules.
        EXPECT_EQ(0u, expected.find(versioned + "\n"));
        EXPECT_EQ(3u, command.request()["version"].asUInt());
        EXPECT_EQ("", command.warning()) << input;
    }
}

// A body signed with another version than the one it is published under
// is published, to see devices refuse it, but never without a warning.
TEST(PublishRulesTest, AnotherSignedVersionIsPublishedWithAWarning) {
    // Signed once here as version 5, this text serves both as the expected result of publish-rules
    // and as the finished input of publish.
    const std::string five = "{\"version\":5,\"tasks\":[]}";
    qelruleset::RulesetSigner signer;
    std::string error;
    std::string fiveSigned;
    ASSERT_TRUE(signer.loadPrivateKey(developmentKey(), error)) << error;
    ASSERT_TRUE(signer.makeUpdateText(five, fiveSigned, error)) << error;
    // A warning is expected where the body is signed as 5 but published as 12, and where rules
    // cannot carry a version at all. Version 5 published as 5 gives none, and neither does plain
    // text that is no signed update.
    const struct {
        std::vector<std::string> words;
        std::string input;  // rules to sign, or the text to publish
        std::string text;   // published
        std::string warning;
    } cases[] = {
        {{"publish-rules", "12", "r.json", "--key", "k"}, five, fiveSigned,
         "the rules are not signed with version 12 (it already carries version 5, not 12); a "
         "device refuses them"},
        {{"publish-rules", "12", "r.json", "--key", "k"}, "[]", "",
         "the rules are not signed with version 12 (not a JSON object, so it cannot carry a "
         "version); a device refuses them"},
        {{"publish", "12", "u"}, fiveSigned, fiveSigned,
         "the update is signed with version 5 and published as version 12; a device refuses it"},
        {{"publish", "5", "u"}, fiveSigned, fiveSigned, ""},
        {{"publish", "12", "u"}, "unsigned text", "unsigned text", ""},
    };
    for (const auto& c : cases) {
        CtlCommand command;
        ASSERT_TRUE(command.parse(c.words, error)) << error;
        // publish takes a finished text as it is, while publish-rules has to sign its input first;
        // both leave the result in the request's "text".
        if (c.words[0] == "publish") {
            command.setText(c.input);
        } else {
            ASSERT_TRUE(command.signRules(c.input, developmentKey(), error)) << error;
        }
        const std::string text = command.request()["text"].asString();
        // An empty expected text means that just the start is compared: the input and a newline,
        // with whatever the signer adds left open.
        if (c.text.empty()) {
            EXPECT_EQ(0u, text.find(c.input + "\n")) << c.input;
        } else {
            EXPECT_EQ(c.text, text) << c.input;
        }
        EXPECT_EQ(c.warning, command.warning()) << c.input;
    }
}

TEST(PublishRulesTest, ReplayAndUnpublishCommandLines) {
    // "off" is sent as version 0, which is why a typed 0 is refused as a bad version. 4294967295
    // is the largest version accepted, and one more no longer fits 32 bits.
    const struct {
        std::vector<std::string> words;
        std::string parsed;  // the request, or the error
    } cases[] = {
        {{"replay", "5"}, "{\"call\":\"ctl.replay\",\"version\":5}"},
        {{"replay", "off"}, "{\"call\":\"ctl.replay\",\"version\":0}"},
        {{"unpublish", "4294967295"}, "{\"call\":\"ctl.unpublish\",\"version\":4294967295}"},
        {{"replay", "0"}, "replay: bad version: 0"},
        {{"replay"}, "usage: kov-sim ctl replay VERSION|off"},
        {{"unpublish", "off"}, "unpublish: bad version: off"},
        {{"unpublish", "4294967296"}, "unpublish: bad version: 4294967296"},
        {{"unpublish", "1", "2"}, "usage: kov-sim ctl unpublish VERSION"},
    };
    for (const auto& c : cases) {
        CtlCommand command;
        std::string error;
        std::string parsed;
        if (command.parse(c.words, error)) {
            kov::writeMessage(command.request(), parsed);
        } else {
            parsed = error;
        }
        EXPECT_EQ(c.parsed, parsed) << c.words[0];
    }
}

TEST(PublishRulesTest, KeyThatCannotSignPublishesNothing) {
    CtlCommand command;
    std::string error;
    // Parsing succeeds because it does not look into the key file; the key's content matters first
    // in signRules.
    ASSERT_TRUE(command.parse({"publish-rules", "3", "r.json", "--key", "k.pem"}, error));
    EXPECT_FALSE(command.signRules("{\"tasks\":[]}", "not a key", error));
    EXPECT_EQ("no PEM private key", error);
    // Without the "text" member the request holds no update, so a failed signing cannot pass for
    // an empty one.
    EXPECT_FALSE(command.request().isMember("text"));
}

}  // namespace
