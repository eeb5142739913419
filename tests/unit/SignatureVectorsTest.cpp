// Runs the public RSA PKCS #1 v1.5 SHA-256 verification vectors (Project
// Wycheproof, kept in tests/vectors with their licence) through
// the update signature check.  Each case becomes an update text: the message
// bytes, one line feed, the signature in hexadecimal.
#include <fstream>
#include <iostream>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "LogCapture.h"
#include "SmallStack.h"
#include "tasks/TUpdateEnvelope.h"

namespace {

const char kVectorFile[] = QEL_TEST_VECTOR_DIR "/rsa_signature_2048_sha256_test.json";

std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

TEST(SignatureVectors, EveryCaseAgreesWithItsVerdict) {
    std::ifstream in(kVectorFile);
    ASSERT_TRUE(in) << "missing " << kVectorFile;
    Json::Value root;
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &errors)) << errors;

    int cases = 0;
    qeltest::LogCapture log;  // keeps the check's DEBUG lines out of the output
    // On the worker's stack size, where the check runs in the library.
    ASSERT_TRUE(qeltest::runOnSmallStack([&] {
        for (const Json::Value& group : root["testGroups"]) {
            ASSERT_EQ(2048, group["keySize"].asInt());
            ASSERT_EQ("SHA-256", group["sha"].asString());
            const std::string key = group["publicKeyPem"].asString();
            for (const Json::Value& test : group["tests"]) {
                ++cases;
                const std::string text =
                    fromHex(test["msg"].asString()) + "\n" + test["sig"].asString();
                const bool verified = qel::TUpdateEnvelope::verifySignatureWithKey(text, key);
                const std::string result = test["result"].asString();
                const std::string name = "tcId " + test["tcId"].asString() + " (" +
                                         test["comment"].asString() + ")";
                if (result == "valid") {
                    EXPECT_TRUE(verified) << name;
                } else if (result == "invalid") {
                    EXPECT_FALSE(verified) << name;
                } else {
                    ASSERT_EQ("acceptable", result) << name;
                    std::cout << "acceptable " << name << ": " << (verified ? "accepted" : "rejected")
                              << "\n";
                }
            }
        }
    }));
    EXPECT_EQ(root["numberOfTests"].asInt(), cases);
    EXPECT_GT(cases, 0);
}

}  // namespace
