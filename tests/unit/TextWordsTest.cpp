// The words of a line as the mount readers split them, against a string
// stream's extraction, which they replace.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/TextWords.h"

namespace {

std::vector<std::string> byStream(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

std::vector<std::string> byNextWord(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    size_t at = 0;
    while (qel::nextWord(text, at, word)) {
        words.push_back(word);
    }
    EXPECT_EQ("", word) << text;
    EXPECT_EQ(text.size(), at) << text;
    return words;
}

TEST(NextWord, SplitsAsStreamExtraction) {
    std::vector<std::string> cases = {
        "", " ", "\t\n", "one", "  one", "one  ", "/dev/sda1 /mnt ext4 rw 0 0",
        "a\tb\nc\vd\fe\rf", std::string("a\0b c", 5), "\xa0x\x85y",
    };
    // Every byte between two words and at either end.
    for (int byte = 0; byte < 256; ++byte) {
        const std::string c(1, static_cast<char>(byte));
        cases.push_back("a" + c + "b");
        cases.push_back(c + "a" + c);
    }
    for (const std::string& text : cases) {
        EXPECT_EQ(byStream(text), byNextWord(text)) << text;
    }
}

}  // namespace
