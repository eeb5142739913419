/*
 * Pins genSha256 to fixed digests, reading each through bytesToHex, whose own format the last test
 * checks separately.
 */
#include <gtest/gtest.h>

#include "dlog.h"
#include "utils/sha256.h"

namespace {

// Uses EXPECT because gtest's ASSERT macros need a void function; after a failure the hex is still
// returned and compared.
std::string hexOf(const std::string& text) {
    std::vector<unsigned char> digest;
    EXPECT_TRUE(qel::genSha256(text, digest));
    EXPECT_EQ(32u, digest.size());
    return qel::bytesToHex(digest);
}

struct DigestCase {
    // A std::string carries its length, so "a\0b" is hashed as 3 bytes instead of ending at the
    // NUL.
    std::string input;
    const char* hex;
};

TEST(Sha256, KnownDigests) {
    const DigestCase cases[] = {
        {"", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
        {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
        {std::string("a\0b", 3), "59B271AE1BBCB1D31D41929817F4B16FB439EB4F31520B5AD1D5CE98920A7138"},
        {std::string(1000000, 'a'), "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
    };
    for (const DigestCase& c : cases) {
        EXPECT_EQ(c.hex, hexOf(c.input)) << "input size " << c.input.size();
    }
}

TEST(Sha256, EmptyDigestReplacesWhateverTheVectorHeld) {
    // Longer than a digest, so appended or leftover bytes would lengthen the expected 64 hex
    // digits.
    std::vector<unsigned char> digest(50, 0xFF);
    ASSERT_TRUE(qel::genSha256("", digest));
    EXPECT_EQ("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
              qel::bytesToHex(digest));
}

TEST(Sha256, HexIsUpperCaseHighHalfFirst) {
    // Swapped halves would give "F00A".
    EXPECT_EQ("0FA0", qel::bytesToHex({0x0F, 0xA0}));
    EXPECT_EQ("", qel::bytesToHex({}));
    EXPECT_EQ("00FF7F80", qel::bytesToHex({0x00, 0xFF, 0x7F, 0x80}));
}

}  // namespace
