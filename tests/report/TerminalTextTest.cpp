// Report texts as a terminal gets them: no byte that a terminal obeys
// reaches it, every escape can be undone, and readable text stays as it is.
#include <gtest/gtest.h>

#include <string>

#include "TerminalText.h"

namespace {

using qeltools::terminalJson;
using qeltools::terminalText;

TEST(TerminalTextTest, ControlBytesAreEscaped) {
    const struct {
        std::string in;
        std::string text;
        std::string json;
    } cases[] = {
        {"list_dir /a b", "list_dir /a b", "list_dir /a b"},
        {"a\\b", "a\\\\b", "a\\b"},
        {"a\nb\rc\td", "a\\nb\\rc\\td", "a\\nb\\rc\\td"},
        // ESC [ 2 J clears the screen; BEL, NUL and DEL.
        {"\x1b[2J", "\\x1b[2J", "\\x1b[2J"},
        {std::string("a\0b\x07\x7f", 5), "a\\x00b\\x07\\x7f", "a\\x00b\\x07\\x7f"},
        {"\x01\x1f", "\\x01\\x1f", "\\x01\\x1f"},
        // C1 controls in UTF-8 (CSI is U+009B), and just past them.
        {"\xc2\x9b" "2J", "\\xc2\\x9b2J", "\\xc2\\x9b2J"},
        {"\xc2\x80", "\\xc2\\x80", "\\xc2\\x80"},
        {"\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
        // Well-formed sequences of three and four bytes stay.
        {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80",
         "\xe2\x82\xac \xf0\x9f\x98\x80"},
        // Bytes of no well-formed sequence: a lone CSI of Latin-1 terminals,
        // continuation bytes, a cut sequence, overlong forms, surrogates.
        {"\x9b" "2J", "\\x9b2J", "\\x9b2J"},
        {"\x80\xbf", "\\x80\\xbf", "\\x80\\xbf"},
        {"\xe2\x82", "\\xe2\\x82", "\\xe2\\x82"},
        {"\xc0\x9b", "\\xc0\\x9b", "\\xc0\\x9b"},
        {"\xe0\x80\x9b", "\\xe0\\x80\\x9b", "\\xe0\\x80\\x9b"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
        {"\xff", "\\xff", "\\xff"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, terminalText(c.in)) << c.text;
        EXPECT_EQ(c.json, terminalJson(c.in)) << c.json;
    }
}

// No byte of any value reaches the output as a control, and the text can be
// read back.
TEST(TerminalTextTest, EveryByteIsSafeAndDecodable) {
    std::string all;
    for (int c = 0; c < 256; ++c) {
        all += static_cast<char>(c);
        all += "\xc2";
        all += static_cast<char>(c);
    }
    const std::string out = terminalText(all);
    for (size_t i = 0; i < out.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        ASSERT_TRUE(c >= 0x20 && c != 0x7f) << i;
        if (c == 0xc2) {
            ASSERT_LT(i + 1, out.size());
            ASSERT_GE(static_cast<unsigned char>(out[i + 1]), 0xa0) << i;
        }
    }
    std::string decoded;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] != '\\') {
            decoded += out[i];
            continue;
        }
        const char kind = out[++i];
        if (kind == 'x') {
            decoded += static_cast<char>(std::stoi(out.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += kind == 'n' ? '\n' : kind == 'r' ? '\r' : kind == 't' ? '\t' : kind;
        }
    }
    EXPECT_EQ(all, decoded);
}

}  // namespace
