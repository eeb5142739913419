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
    EXPECT_TRUE(in.good());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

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
            kov::writeMessage(command.request(), parsed);
            parsed += " " + command.fileToRead() + " " + command.keyFileToRead();
        } else {
            parsed = error;
            EXPECT_EQ("", command.keyFileToRead());
        }
        EXPECT_EQ(c.parsed, parsed) << c.words[1];
    }
}

TEST(PublishRulesTest, PublishesTheRulesSignedAsQelRulesetSignsThem) {
    const std::string rules = "{\"tasks\":[{\"taskType\":\"update\"}]}\n";
    CtlCommand command;
    std::string error;
    ASSERT_TRUE(command.parse({"publish-rules", "3", "r.json", "--key", "k.pem"}, error));
    ASSERT_TRUE(command.signRules(rules, developmentKey(), error)) << error;

    qelruleset::RulesetSigner signer;
    std::string expected;
    ASSERT_TRUE(signer.loadPrivateKey(developmentKey(), error)) << error;
    ASSERT_TRUE(signer.makeUpdateText(rules, expected, error)) << error;
    EXPECT_EQ(expected, command.request()["text"].asString());
    EXPECT_EQ(0u, expected.find(rules + "\n"));
    EXPECT_EQ(3u, command.request()["version"].asUInt());
}

TEST(PublishRulesTest, KeyThatCannotSignPublishesNothing) {
    CtlCommand command;
    std::string error;
    ASSERT_TRUE(command.parse({"publish-rules", "3", "r.json", "--key", "k.pem"}, error));
    EXPECT_FALSE(command.signRules("{\"tasks\":[]}", "not a key", error));
    EXPECT_EQ("no PEM private key", error);
    EXPECT_FALSE(command.request().isMember("text"));
}

}  // namespace
