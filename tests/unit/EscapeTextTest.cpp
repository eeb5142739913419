// The one escaping of names read from the system, its decoding, and the
// bytes it costs on the wire as the service client writes JSON strings.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include "utils/EscapeText.h"

namespace {

// What a reader of the texts does: every "\" and three octal digits is one
// byte.  Anything else after a backslash makes the text undecodable ("?").
std::string decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 3 >= text.size()) {
            return "?";
        }
        int value = 0;
        for (size_t k = 1; k <= 3; ++k) {
            const char digit = text[i + k];
            if (digit < '0' || digit > '7') {
                return "?";
            }
            value = value * 8 + (digit - '0');
        }
        out += static_cast<char>(value);
        i += 3;
    }
    return out;
}

// The bytes `text` takes inside a JSON string of the development client
// (its writer's settings), without the quotes.
size_t wireSize(const std::string& text) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, Json::Value(text)).size() - 2;
}

std::string everyByte() {
    std::string text;
    for (int c = 1; c < 256; ++c) {
        text += static_cast<char>(c);
    }
    return text;
}

TEST(EscapeText, EscapesLineBreaksAndBackslashOnly) {
    struct Case {
        std::string name;
        std::string escaped;
    };
    const Case cases[] = {
        {"", ""},
        {"plain name", "plain name"},
        {"a\nb", "a\\012b"},
        {"a\\012b", "a\\134012b"},
        {"\r\n\\", "\\015\\012\\134"},
        {"tab\tand blank ", "tab\tand blank "},
        {"\x01\x7f\xff\"", "\x01\x7f\xff\""},
    };
    for (const Case& c : cases) {
        std::string out = "kept ";
        qel::appendEscaped(out, c.name);
        EXPECT_EQ("kept " + c.escaped, out) << c.name;
        EXPECT_EQ(c.name, decode(c.escaped)) << c.name;
    }
}

TEST(EscapeText, EveryNameDecodesToItselfAndStaysOnOneLine) {
    const std::vector<std::string> names = {everyByte(), "a\nb", "a\\012b", "\\\\012\n",
                                            std::string(300, '\\')};
    std::vector<std::string> escaped;
    for (const std::string& name : names) {
        std::string out;
        qel::appendEscaped(out, name.data(), name.size());
        EXPECT_EQ(std::string::npos, out.find_first_of("\n\r"));
        EXPECT_EQ(name, decode(out));
        escaped.push_back(out);
    }
    // The two names that used to give the same text no longer do.
    EXPECT_NE(escaped[1], escaped[2]);
}

TEST(EscapeText, CountsWhatJsonEscapingAdds) {
    const std::vector<std::string> texts = {"", "plain", everyByte(), "\"\\\n\r\t\b\f\x1f",
                                            everyByte() + everyByte()};
    for (const std::string& text : texts) {
        std::string out;
        const size_t growth = qel::appendEscaped(out, text);
        EXPECT_EQ(wireSize(out), out.size() + growth) << out;
        EXPECT_EQ(wireSize(text), text.size() + qel::jsonEscapeGrowth(text.data(), text.size()));
    }
}

}  // namespace
