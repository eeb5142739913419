// Tests of the signed update text.  Every signature here is made by the
// openssl command-line tool, never by the library, so a fault shared by the
// library's signing-side assumptions and its check cannot hide.
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "LogCapture.h"
#include "OpensslTool.h"
#include "SmallStack.h"
#include "TestTasks.h"
#include "dlog.h"
#include "observer/TError.h"
#include "tasks/TUpdateEnvelope.h"

namespace {

using qel::TUpdateEnvelope;
using qeltest::LogCapture;
using qeltest::OpensslTool;
using qeltest::readFile;
using qeltest::toHex;

// There is no whitespace anywhere in this body. The cases that expect "Signature start not found"
// rely on that: with no separator to stop at, the search for the token runs back to the start of
// the text.
const char kBody[] =
    "{\"tasks\":[{\"taskType\":\"update\",\"id\":0,\"enabled\":1,\"securityLevel\":0,"
    "\"maxRunCount\":-1,\"settings\":{}}]}";

// Holds the public half of the development key and signs with the private half. Most tests pass
// that PEM to verifySignatureWithKey, so they do not depend on which key is built into the
// library; only the built-in key test does.
class UpdateSignature : public ::testing::Test {
protected:
    void SetUp() override {
        developmentPem = readFile(QEL_TEST_DEVELOPMENT_PUBKEY);
        // Many tests here expect a refusal, which a wrong key file would also produce. A fatal
        // failure in SetUp keeps the test body from running, so such a refusal cannot count as a
        // pass.
        ASSERT_NE(std::string::npos, developmentPem.find("BEGIN PUBLIC KEY"));
    }

    // `body` signed with the development key: the raw signature.
    std::string sign(const std::string& body) { return openssl.sign(QEL_TEST_DEVELOPMENT_KEY, body); }

    OpensslTool openssl;
    std::string developmentPem;
};

// The signed bytes are found from the end of the text: trailing whitespace is skipped, the token
// runs back to the nearest whitespace, and that single character is the separator. Everything
// before it is signed, so body + "\n\n" + hex is checked as body + "\n".
TEST_F(UpdateSignature, VerifiesWhereTheSignedBytesEndAtTheSeparator) {
    const std::string body = kBody;
    const std::string signature = sign(body);
    const std::string hex = toHex(signature);
    const std::string bodyWithLineFeed = body + "\n";
    // The extra line feed changes the signed bytes, so this body needs a signature of its own.
    // Pairing it with the signature of the plain body gives the case that must fail.
    const std::string hexOfBodyWithLineFeed = toHex(sign(bodyWithLineFeed));
    std::string changed = body;
    changed[10] = 'T';  // "tasks" becomes "Tasks"
    std::string hexWithNonDigit = hex;
    // Decoding stops at this character, so only the 100 digits before it count and the signature
    // shrinks to 50 bytes.
    hexWithNonDigit[100] = 'g';

    struct Case {
        const char* name;
        std::string text;
        bool verified;
    };
    // Several failing cases turn on the decoded length. Removing the last digit leaves the one
    // before it without a pair, so both are dropped and the signature is one byte short; a
    // trailing "00" makes it one byte too long. "A}" after the full signature is harmless, because
    // the lone A is dropped. "zz" decodes to no bytes at all, yet still goes on to the RSA check.
    const Case cases[] = {
        {"line feed, upper case", body + "\n" + hex, true},
        {"lower case digits", body + "\n" + toHex(signature, false), true},
        {"trailing line feed", body + "\n" + hex + "\n", true},
        {"other whitespace around the token", body + "\t" + hex + " \r\n\v\f", true},
        // Decoding stops at the first character that is not a digit, and
        // drops a digit left without its pair.
        {"text after the full signature", body + "\n" + hex + "*/}", true},
        {"unpaired digit after the full signature", body + "\n" + hex + "A}", true},
        // The body's own line feed is signed; only the second is the separator.
        {"body ending in a line feed", bodyWithLineFeed + "\n" + hexOfBodyWithLineFeed, true},
        {"the body's own line feed left unsigned", bodyWithLineFeed + "\n" + hex, false},
        {"odd number of digits", body + "\n" + hex.substr(0, hex.size() - 1), false},
        {"non-hexadecimal digit inside", body + "\n" + hexWithNonDigit, false},
        {"one extra byte", body + "\n" + hex + "00", false},
        {"one body byte changed", changed + "\n" + hex, false},
        {"empty signature", body + "\nzz", false},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(c.verified, TUpdateEnvelope::verifySignatureWithKey(c.text, developmentPem))
            << c.name;
        // Every one of them reaches the RSA check itself.
        std::vector<std::string> debug = log.messages(DLOG_DEBUG);
        // The three lines are the key, the digest and the result, in that order. This has to be a
        // fatal assertion because debug[2] is read next.
        ASSERT_EQ(3u, debug.size()) << c.name;
        EXPECT_EQ(c.verified ? "Result = 1" : "Result = 0", debug[2]) << c.name;
        EXPECT_TRUE(log.messages(DLOG_WARN).empty()) << c.name;
    }
}

TEST_F(UpdateSignature, SignatureOfAnotherKeyFails) {
    std::string otherPem;
    const std::string otherKey = openssl.makeRsaKey("other", otherPem);
    const std::string text = std::string(kBody) + "\n" + toHex(openssl.sign(otherKey, kBody));
    LogCapture log;
    // Shows first that the signature is good under its own key, so the refusal below can only come
    // from the key and not from a badly built text.
    EXPECT_TRUE(TUpdateEnvelope::verifySignatureWithKey(text, otherPem));
    log.clear();
    EXPECT_FALSE(TUpdateEnvelope::verifySignatureWithKey(text, developmentPem));
    EXPECT_TRUE(log.has(DLOG_DEBUG, "Result = 0"));
}

// The added space stands before the separator, so it belongs to the signed bytes: the logged
// digest must be that of body + " ", and the unchanged signature no longer fits. The trailing line
// feed after the token does not enter the digest.
TEST_F(UpdateSignature, LogsKeyDigestAndResult) {
    const std::string body = kBody;
    const std::string hex = toHex(sign(body));
    const std::string changed = body + " ";
    const struct {
        std::string body;
        const char* result;
    } cases[] = {{body, "Result = 1"}, {changed, "Result = 0"}};
    for (const auto& c : cases) {
        LogCapture log;
        TUpdateEnvelope::verifySignatureWithKey(c.body + "\n" + hex + "\n", developmentPem);
        const std::vector<std::string> expected = {
            "Key loaded", "m = " + openssl.sha256Hex(c.body), c.result};
        // Compares the complete list of messages, so an additional line or another order fails as
        // well as a wrong text.
        EXPECT_EQ(expected, log.messages());
    }
}

// Two different refusals: a text of nothing but whitespace has no token end, while a text with no
// whitespace before its last token has no token start. In the "ABCD\n" case the line feed is only
// trailing whitespace and cannot serve as the separator.
TEST_F(UpdateSignature, TextWithoutTokenIsRejectedBeforeTheKeyIsRead) {
    struct Case {
        std::string text;
        const char* warning;
    };
    const Case cases[] = {
        {"", "Signature end not found"},
        {" \t\n\v\f\r", "Signature end not found"},
        {kBody, "Signature start not found"},
        {std::string(kBody) + "ABCD\n", "Signature start not found"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_FALSE(TUpdateEnvelope::verifySignatureWithKey(c.text, developmentPem)) << c.text;
        // The warning must be the only message. "Key loaded" would show up here if the key were
        // read before the token was found.
        EXPECT_EQ(std::vector<std::string>{c.warning}, log.messages()) << c.text;
    }
}

// The text carries a good signature, so the key alone decides each case. An RSA-PSS key is a key
// type of its own in OpenSSL, distinct from plain RSA, and is refused like the EC key.
TEST_F(UpdateSignature, KeyThatIsNotAnRsaPublicKeyFailsSilently) {
    std::string ecPem;
    openssl.makeKey("ec", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, ecPem);
    std::string pssPem;
    openssl.makeKey("pss", {"-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048"}, pssPem);
    const std::string keys[] = {
        "",
        "-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n",
        readFile(QEL_TEST_DEVELOPMENT_KEY),  // the private key is no public key
        ecPem,
        pssPem,
    };
    const std::string text = std::string(kBody) + "\n" + toHex(sign(kBody));
    for (const std::string& key : keys) {
        LogCapture log;
        EXPECT_FALSE(TUpdateEnvelope::verifySignatureWithKey(text, key)) << key;
        // No line at all means that the check ended before "Key loaded", so a caller learns of an
        // unusable key only from the false result.
        EXPECT_TRUE(log.lines().empty()) << key;
    }
}

TEST_F(UpdateSignature, BuiltInKeyIsTheConfiguredKey) {
    if (!QEL_TEST_BUILTIN_IS_DEVELOPMENT_KEY) {
        GTEST_SKIP() << "QEL_RULESET_PUBKEY is not the development key; no private key to sign with";
    }
    // Compares the PEM texts as strings, so the same key with other line breaks would fail here
    // too.
    EXPECT_EQ(developmentPem, qel::kRulesetSigningKeyPem);
    const std::string text = std::string(kBody) + "\n" + toHex(sign(kBody)) + "\n";
    EXPECT_TRUE(TUpdateEnvelope::verifySignature(text));
    std::string otherPem;
    const std::string otherKey = openssl.makeRsaKey("other", otherPem);
    EXPECT_FALSE(TUpdateEnvelope::verifySignature(std::string(kBody) + "\n" +
                                                  toHex(openssl.sign(otherKey, kBody))));
}

// A signed body that leaves a comment open: the unsigned text after the
// signature would close it and add a task if the whole text were parsed.
TEST_F(UpdateSignature, UnsignedTailNeverReachesTheTaskList) {
    // The tail must hold no whitespace. The separator is the last whitespace before the token, so
    // a blank in the tail would move it, and the signed bytes would no longer end at the open
    // comment.
    const std::string body = "{\"tasks\":[] /*";
    const std::string text = body + "\n" + toHex(sign(body)) +
                             "*/,\"tasks\":[{\"taskType\":\"update\",\"maxRunCount\":7}]}";
    // The signature has to pass with the tail attached, since decoding stops at the '*'. Otherwise
    // the refusal below would say nothing about what parseUpdate reads.
    ASSERT_TRUE(TUpdateEnvelope::verifySignatureWithKey(text, developmentPem));

    qel::TTaskList list;
    LogCapture log;
    EXPECT_FALSE(TUpdateEnvelope::parseUpdate(text, 3, list));
    EXPECT_TRUE(list.empty());
    std::vector<std::string> errors = log.messages(DLOG_ERROR);
    ASSERT_EQ(1u, errors.size());
    // Column 13 is the slash that opens the comment: the brace is column 1, "tasks" with its
    // quotes 2 to 8, the colon 9, the brackets 10 and 11, the space 12. The error thus lies within
    // the signed body.
    EXPECT_EQ(0u, errors[0].find("Failed to parse update\n* Line 1, Column 13")) << errors[0];
}

// parseUpdate reads only the body; its signature token is never decoded.
std::string unsignedUpdate(const std::string& body) {
    return body + "\n00\n";
}

// The records differ only in maxRunCount, so the tests read that number back to see which records
// became tasks, and in which order.
std::string updateRecord(int maxRunCount) {
    return "{\"taskType\":\"update\",\"id\":4,\"enabled\":1,\"securityLevel\":0,\"maxRunCount\":" +
           std::to_string(maxRunCount) + ",\"settings\":{}}";
}

// A list that already holds a task, to tell "replaced" from "left alone".
qel::TTaskList listWithOneTask() {
    return qel::TTaskList{boost::make_shared<qeltest::TestTask>()};
}

// Comments and unknown members such as "other" are accepted. The second body has a line feed of
// its own, which stays part of the body because only the last whitespace before the token
// separates.
TEST(UpdateParse, BuildsTheTasksInOrderInPlaceOfTheList) {
    const std::string bodies[] = {
        "/* rules */ {\"tasks\":[" + updateRecord(1) + "," + updateRecord(2) + "]}",
        "{// rules\n\"tasks\":[" + updateRecord(1) + "," + updateRecord(2) + "],\"other\":1}",
    };
    for (const std::string& body : bodies) {
        qel::TTaskList list = listWithOneTask();
        LogCapture log;
        ASSERT_TRUE(TUpdateEnvelope::parseUpdate(unsignedUpdate(body), 3, list)) << body;
        ASSERT_EQ(2u, list.size());
        EXPECT_STREQ("update", list.front()->type());
        EXPECT_EQ(1, list.front()->getMaxRunCount());
        EXPECT_EQ(2, list.back()->getMaxRunCount());
        EXPECT_TRUE(log.messages(DLOG_ERROR).empty());
    }
}

// A record that itself holds "tasks" is a list of records to the
// factory's text reader, and stays one inside an update.
TEST(UpdateParse, RecordHoldingTasksIsAListOfRecords) {
    const struct {
        std::string body;
        bool parsed;
        std::vector<int> maxRunCounts;
    } cases[] = {
        {"{\"tasks\":[{\"tasks\":[" + updateRecord(1) + "," + updateRecord(2) + "]}," +
             updateRecord(3) + "]}",
         true, {1, 2, 3}},
        // "tasks" wins over the record's own "taskType".
        {"{\"tasks\":[{\"taskType\":\"update\",\"maxRunCount\":9,\"tasks\":[" +
             updateRecord(1) + "]}]}",
         true, {1}},
        {"{\"tasks\":[{\"taskType\":\"update\",\"tasks\":{}}]}", false, {}},
    };
    for (const auto& c : cases) {
        qel::TTaskList list;
        EXPECT_EQ(c.parsed, TUpdateEnvelope::parseUpdate(unsignedUpdate(c.body), 3, list))
            << c.body;
        std::vector<int> counts;
        for (const qel::TTaskPtr& task : list) counts.push_back(task->getMaxRunCount());
        EXPECT_EQ(c.maxRunCounts, counts) << c.body;
    }
}

// The size bound applies to the whole text, before anything of it is read.
TEST(UpdateParse, TextAboveTheSizeLimitIsRefusedUnread) {
    const size_t limit = TUpdateEnvelope::kMaxUpdateSize;
    ASSERT_EQ(16u * 1024 * 1024, limit);
    const struct {
        size_t size;
        bool parsed;
    } cases[] = {{limit, true}, {limit + 1, false}};
    for (const auto& c : cases) {
        // One task and blanks up to the size, then a token.
        std::string text = "{\"tasks\":[" + updateRecord(1) + "]}";
        // Leaves room for the four bytes of "\n00\n", so the text comes out at exactly 16777216 or
        // 16777217 bytes. The blanks belong to the body, where JSON ignores them.
        text.resize(c.size - 4, ' ');
        text += "\n00\n";
        ASSERT_EQ(c.size, text.size());
        qel::TTaskList list = listWithOneTask();
        // This second reference keeps the old task alive, so a new task cannot be given the same
        // address and the pointer comparisons below are reliable.
        const qel::TTaskPtr before = list.front();
        LogCapture log;
        EXPECT_EQ(c.parsed, TUpdateEnvelope::parseUpdate(text, 3, list)) << c.size;
        ASSERT_EQ(1u, list.size());
        if (c.parsed) {
            EXPECT_NE(before, list.front());
            EXPECT_TRUE(log.messages(DLOG_WARN).empty());
        } else {
            EXPECT_EQ(before, list.front());
            EXPECT_EQ(std::vector<std::string>{"Update of 16777217 bytes refused: the limit is "
                                               "16777216 bytes"},
                      log.messages(DLOG_WARN));
            EXPECT_TRUE(log.messages(DLOG_ERROR).empty());
        }
    }
}

// An empty list is a success, not a failure, so callers must go by the return value and not by the
// size of the list. Starting with one task shows that the old content is really removed.
TEST(UpdateParse, EmptyTasksArrayIsAnEmptyRuleSet) {
    qel::TTaskList list = listWithOneTask();
    LogCapture log;
    EXPECT_TRUE(TUpdateEnvelope::parseUpdate(unsignedUpdate("{\"tasks\":[]}"), 3, list));
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(log.messages(DLOG_WARN).empty());
    EXPECT_TRUE(log.messages(DLOG_ERROR).empty());
}

TEST(UpdateParse, UnusableUpdateIsRejectedWholeAndLeavesTheList) {
    const char kNotArray[] = "Invalid format: \"tasks\" is not array()";
    const char kNotObject[] = "Invalid format: \"task\" is not object";
    struct Case {
        std::string body;
        std::vector<std::string> warnings;
    };
    // In the last two cases valid records come before the broken one, so adding tasks to the
    // caller's list while still reading would be noticed. An unknown kind gives two warnings, one
    // for the record and one for the whole update.
    const Case cases[] = {
        {"{\"tasks\":{}}", {kNotArray}},
        {"{\"rules\":[]}", {kNotArray}},
        {"[" + updateRecord(1) + "]", {kNotArray}},
        {"{\"tasks\":[\"update\"]}", {kNotObject}},
        {"{\"tasks\":[" + updateRecord(1) + ",7]}", {kNotObject}},
        {"{\"tasks\":[" + updateRecord(1) + ",{\"taskType\":\"no_such_kind\"}," +
             updateRecord(2) + "]}",
         {"Unknown task type [no_such_kind] or could not setup the task",
          "Invalid update: some tasks are broken"}},
    };
    for (const Case& c : cases) {
        qel::TTaskList list = listWithOneTask();
        const qel::TTaskPtr before = list.front();
        LogCapture log;
        EXPECT_FALSE(TUpdateEnvelope::parseUpdate(unsignedUpdate(c.body), 3, list)) << c.body;
        EXPECT_EQ(c.warnings, log.messages(DLOG_WARN)) << c.body;
        ASSERT_EQ(1u, list.size());
        EXPECT_EQ(before, list.front());
    }
}

// The member "version" beside "tasks": read when it is an unsigned 32-bit
// integer literal; anything else in its place makes the body unusable.
TEST(UpdateParse, SignedVersionMember) {
    const char kInvalid[] = "Invalid format: \"version\" is not an unsigned 32-bit integer";
    struct Case {
        const char* member;  // written before "tasks"; empty: none
        bool parsed;
        bool present;
        uint32_t value;
    };
    // The form of the literal counts, not only its value: 12.0 and 1.2e1 both equal 12 and are
    // still refused. 4294967295 is the highest value taken; 4294967296 is one above 32 bits, and
    // 18446744073709551616 is 2^64, beyond even a 64-bit integer.
    const Case cases[] = {
        {"", true, false, 0},
        {"\"version\":0,", true, true, 0},
        {"\"version\":12,", true, true, 12},
        {"\"version\":4294967295,", true, true, 4294967295u},
        // Another member's "version" is not the body's.
        {"\"other\":{\"version\":\"x\"},", true, false, 0},
        {"\"version\":4294967296,", false, false, 0},
        {"\"version\":18446744073709551616,", false, false, 0},
        {"\"version\":-1,", false, false, 0},
        {"\"version\":\"12\",", false, false, 0},
        {"\"version\":12.5,", false, false, 0},
        {"\"version\":12.0,", false, false, 0},
        {"\"version\":1.2e1,", false, false, 0},
        {"\"version\":null,", false, false, 0},
        {"\"version\":true,", false, false, 0},
        {"\"version\":[12],", false, false, 0},
    };
    for (const Case& c : cases) {
        const std::string body =
            std::string("{") + c.member + "\"tasks\":[" + updateRecord(1) + "]}";
        qel::TTaskList list = listWithOneTask();
        const qel::TTaskPtr before = list.front();
        // Left over from an earlier update: a refusal must not keep it.
        qel::TRulesetVersion carried;
        // Both fields are preset to values no case expects together, so an output left untouched
        // shows up: a body without the member, as well as a refused one, must come back as not
        // present with value 0.
        carried.present = true;
        carried.value = 77;
        LogCapture log;
        EXPECT_EQ(c.parsed, TUpdateEnvelope::parseUpdate(unsignedUpdate(body), 3, list, carried))
            << body;
        EXPECT_EQ(c.present, carried.present) << body;
        EXPECT_EQ(c.value, carried.value) << body;
        EXPECT_EQ(c.parsed ? std::vector<std::string>() : std::vector<std::string>{kInvalid},
                  log.messages(DLOG_WARN))
            << body;
        ASSERT_EQ(1u, list.size());
        // The task must be replaced exactly when the body parses; a bad version leaves the list
        // alone although the records beside it are valid.
        EXPECT_EQ(c.parsed, before != list.front()) << body;
        // The form without the version out-parameter judges the same way.
        qel::TTaskList again;
        EXPECT_EQ(c.parsed, TUpdateEnvelope::parseUpdate(unsignedUpdate(body), 3, again)) << body;
    }
}

// Broken JSON is logged as an error, with the position in the text, whereas well-formed JSON of
// the wrong shape only gives warnings. The list survives in both cases.
TEST(UpdateParse, TextThatIsNotJsonIsAnError) {
    const std::string bodies[] = {"{\"tasks\":[", "tasks", ""};
    for (const std::string& body : bodies) {
        qel::TTaskList list = listWithOneTask();
        LogCapture log;
        EXPECT_FALSE(TUpdateEnvelope::parseUpdate(unsignedUpdate(body), 3, list)) << body;
        std::vector<std::string> errors = log.messages(DLOG_ERROR);
        ASSERT_EQ(1u, errors.size()) << body;
        EXPECT_EQ(0u, errors[0].find("Failed to parse update\n* Line ")) << errors[0];
        EXPECT_EQ(1u, list.size());
    }
}

// Nesting up to the library's limit parses; one level more is refused
// before the reader recurses any deeper.
TEST(UpdateParse, NestingIsLimited) {
    // Checks both sides of the boundary. The empty "tasks" array lies only two levels deep, so the
    // arrays in "other" alone decide the outcome.
    for (unsigned levels : {qel::kJsonNestingLimit, qel::kJsonNestingLimit + 1}) {
        // The body object and levels - 1 arrays inside its "other" member.
        const std::string body = "{\"other\":" + std::string(levels - 1, '[') +
                                 std::string(levels - 1, ']') + ",\"tasks\":[]}";
        qel::TTaskList list = listWithOneTask();
        LogCapture log;
        EXPECT_EQ(levels == qel::kJsonNestingLimit,
                  TUpdateEnvelope::parseUpdate(unsignedUpdate(body), 3, list))
            << levels;
    }
}

// Each round opens an array and an object, so with the outer object the text is 100001 levels
// deep. None of them is closed, but the reader must give up on the depth long before it reaches
// the end of the text.
TEST(UpdateParse, DeepNestingFailsOnTheWorkerStack) {
    std::string deep = "{\"tasks\":";
    for (int i = 0; i < 50000; ++i) {
        deep += "[{\"a\":";
    }
    qel::TTaskList list = listWithOneTask();
    LogCapture log;
    // Starts as true so that only a real refusal from parseUpdate can satisfy the check below.
    bool parsed = true;
    ASSERT_TRUE(qeltest::runOnSmallStack(
        [&] { parsed = TUpdateEnvelope::parseUpdate(unsignedUpdate(deep), 3, list); }));
    EXPECT_FALSE(parsed);
    // JsonCpp reports the exceeded depth by throwing, not by a parse error. The exception must be
    // caught within parseUpdate and turned into a warning and a false result, with the caller's
    // list unchanged.
    EXPECT_EQ(std::vector<std::string>{"Json Exception handled by TTaskUpdate::parseUpdate():     "
                                       "Exceeded stackLimit in readValue().\n"},
              log.messages(DLOG_WARN));
    EXPECT_EQ(1u, list.size());
}

}  // namespace
