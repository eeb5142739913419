// The size of texts as jsoncpp's writers quote them, which the process list
// keeps its bounds by, against the writer itself.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include "utils/JsonText.h"

namespace {

size_t writtenSize(const std::string& text) {
    Json::FastWriter writer;
    writer.omitEndingLineFeed();
    return writer.write(Json::Value(text)).size();
}

TEST(JsoncppQuotedSize, EqualsWhatTheWriterWrites) {
    std::vector<std::string> cases = {
        "", "plain", "a\"b\\c", std::string("\0\x01\x1f\x7f", 4), "\b\f\n\r\t",
        "\xc3\xa9", "\xed\x95\x9c\xea\xb8\x80", "\xf0\x9f\x98\x80",
        // Overlong forms, an encoded surrogate, code points past U+10FFFF.
        "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf0\x80\x80\x80", "\xf7\xbf\xbf\xbf",
        // Lead bytes without their continuation, at the end and before ASCII.
        "\xc3", "\xe2\x82", "\xf0\x9f\x98", "\xc3z", "\xe2zz", "\xf0zzz",
        "\x80", "\xbf\xbf", "\xf8\x80", "\xff", std::string(65536, '\x01'),
    };
    for (int byte = 0; byte < 256; ++byte) {
        cases.push_back(std::string(1, static_cast<char>(byte)));
        cases.push_back(std::string(1, static_cast<char>(byte)) + "\x80\x80\x80");
    }
    // Random texts of high and control bytes, which is where the rules lie.
    std::mt19937 random(14);
    const char alphabet[] = "\x01\x1f a\"\\\x7f\x80\xbf\xc2\xdf\xe0\xed\xef\xf0\xf4\xf7\xf8\xff";
    for (int i = 0; i < 20000; ++i) {
        std::string text(random() % 9, ' ');
        for (char& c : text) {
            c = alphabet[random() % (sizeof alphabet - 1)];
        }
        cases.push_back(text);
    }
    for (const std::string& text : cases) {
        ASSERT_EQ(writtenSize(text), qel::jsoncppQuotedSize(text))
            << testing::PrintToString(text);
    }
}

}  // namespace
