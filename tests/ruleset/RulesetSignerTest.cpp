// The signing shared by qel-ruleset and kov-sim: the update text it makes,
// checked by the library, and the keys it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogTap.h"
#include "RulesetSigner.h"
#include "RulesetTestKeys.h"
#include "tasks/TUpdateEnvelope.h"

namespace {

using qelruleset::RulesetSigner;

// Another RSA-2048 key, made once: key generation is slow under emulation.
const std::string& otherKey() {
    static const std::string key = rulesettest::newRsaPrivateKey(2048);
    return key;
}

// One signer is shared by the tests, and the key is loaded on first use. EXPECT is used because an
// ASSERT cannot return from a function that has a return value; after a failed load hasKey() stays
// false, so the next call tries again.
RulesetSigner& developmentSigner() {
    static RulesetSigner signer;
    if (!signer.hasKey()) {
        std::string error;
        EXPECT_TRUE(signer.loadPrivateKey(rulesettest::developmentPrivateKey(), error)) << error;
    }
    return signer;
}

// An empty text passes too, so a caller has to check the length itself.
bool isUpperHex(const std::string& text) {
    return text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

TEST(RulesetSignerTest, UpdateTextIsTheBodyUnchangedThenTheSignature) {
    qelruleset::LogTap log(false);
    // The bodies vary in trailing line ends, inner blanks and emptiness, so any trimming or
    // reformatting before signing would show. The last one gives its length of 10 because the text
    // holds a NUL byte; without the length the string would end after the first 6 bytes.
    const std::string bodies[] = {
        "{\"tasks\":[]}",
        "{\"tasks\":[]}\n",
        " {\"tasks\" : [ ] }\t\r\n\n",
        "",
        std::string("{\"a\":\"\0\xff\"}", 10),
    };
    for (const std::string& body : bodies) {
        std::string text;
        std::string error;
        ASSERT_TRUE(developmentSigner().makeUpdateText(body, text, error)) << error;
        // A 2048-bit key gives a signature of 256 bytes, which is 512 hex digits, with one line
        // end before and one after. The 12-byte body {"tasks":[]} thus gives 12 + 1 + 512 + 1 =
        // 526 bytes, and the empty body 514. This is an ASSERT since the lines below index into
        // the text by these offsets.
        ASSERT_EQ(body.size() + 1 + 512 + 1, text.size()) << body;
        EXPECT_EQ(body, text.substr(0, body.size()));
        EXPECT_EQ('\n', text[body.size()]);
        const std::string hex = text.substr(body.size() + 1, 512);
        EXPECT_TRUE(isUpperHex(hex)) << hex;
        EXPECT_EQ('\n', text.back());

        std::vector<unsigned char> signature;
        ASSERT_TRUE(developmentSigner().sign(body, signature, error)) << error;
        // This padding has no random part, so signing the same body a second time must give the
        // same bytes as those inside the text.
        EXPECT_EQ(RulesetSigner::toHex(signature), hex) << "PKCS #1 v1.5 is deterministic";
        EXPECT_TRUE(qel::TUpdateEnvelope::verifySignatureWithKey(
            text, rulesettest::developmentPublicKey()))
            << body;
    }
}

TEST(RulesetSignerTest, TheLibraryRefusesOtherKeysAndChangedBodies) {
    qelruleset::LogTap log(false);
    const std::string body = "{\"tasks\":[{\"taskType\":\"update\"}]}";
    std::string text;
    std::string error;
    ASSERT_TRUE(developmentSigner().makeUpdateText(body, text, error)) << error;
    EXPECT_TRUE(
        qel::TUpdateEnvelope::verifySignatureWithKey(text, rulesettest::developmentPublicKey()));
    EXPECT_FALSE(qel::TUpdateEnvelope::verifySignatureWithKey(
        text, rulesettest::publicHalf(otherKey())));
    std::string changed = text;
    // Index 3 is the 'a' of "tasks", so the body becomes {"tTsks"... with its length unchanged.
    // The signature stays whole and in place, and only the signed bytes differ.
    changed[3] = 'T';
    EXPECT_FALSE(qel::TUpdateEnvelope::verifySignatureWithKey(
        changed, rulesettest::developmentPublicKey()));

    RulesetSigner other;
    ASSERT_TRUE(other.loadPrivateKey(otherKey(), error)) << error;
    std::string otherText;
    ASSERT_TRUE(other.makeUpdateText(body, otherText, error)) << error;
    EXPECT_NE(text, otherText);
    EXPECT_FALSE(qel::TUpdateEnvelope::verifySignatureWithKey(
        otherText, rulesettest::developmentPublicKey()));
}

TEST(RulesetSignerTest, PublicHalfIsTheDevelopmentPublicKey) {
    std::string pem;
    std::string error;
    ASSERT_TRUE(developmentSigner().publicKeyPem(pem, error)) << error;
    // The PEM texts are compared byte for byte, line breaks included, so the key file must be laid
    // out just as the signer writes it.
    EXPECT_EQ(rulesettest::developmentPublicKey(), pem);
}

TEST(RulesetSignerTest, RefusesKeysTheLibraryCouldNeverAccept) {
    const struct {
        std::string pem;
        std::string error;
    } cases[] = {
        {rulesettest::developmentPublicKey(), "a public key; signing needs the private key"},
        {rulesettest::encrypted(rulesettest::developmentPrivateKey()),
         "the private key is encrypted; decrypt it first (openssl pkey -in KEY -out PLAIN-KEY)"},
        {rulesettest::newEcPrivateKey(),
         "not an RSA key (rule sets are signed with RSA PKCS #1 v1.5)"},
        {rulesettest::newRsaPrivateKey(1024),
         "an RSA key of 1024 bits; the library checks rule sets with a key of 2048 bits"},
        {"not a key", "no PEM private key"},
        {"", "no PEM private key"},
    };
    for (const auto& c : cases) {
        // A new signer for each case keeps hasKey() from reporting a key of an earlier case.
        RulesetSigner signer;
        std::string error;
        EXPECT_FALSE(signer.loadPrivateKey(c.pem, error));
        EXPECT_EQ(c.error, error);
        EXPECT_FALSE(signer.hasKey());
        std::vector<unsigned char> signature;
        // The same error string is passed again, so sign() has to replace the load message with
        // its own.
        EXPECT_FALSE(signer.sign("{}", signature, error));
        EXPECT_EQ("no key loaded", error);
    }
}

TEST(RulesetSignerTest, RefusedKeyKeepsTheKeyLoadedBefore) {
    qelruleset::LogTap log(false);
    RulesetSigner signer;
    std::string error;
    ASSERT_TRUE(signer.loadPrivateKey(rulesettest::developmentPrivateKey(), error)) << error;
    EXPECT_FALSE(signer.loadPrivateKey("not a key", error));
    std::string text;
    ASSERT_TRUE(signer.makeUpdateText("{}", text, error)) << error;
    // Checking against the development public key shows that the earlier key made the signature,
    // not merely that some key is still loaded.
    EXPECT_TRUE(
        qel::TUpdateEnvelope::verifySignatureWithKey(text, rulesettest::developmentPublicKey()));
}

}  // namespace
