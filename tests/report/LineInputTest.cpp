// Reports as lines of text: numbering, blank lines, line ends, and reading.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "LineInput.h"

namespace {

using qelreport::InputRecord;
using qelreport::LineInput;

// "N:TEXT|..." of the records.
std::string lines(const std::string& text) {
    // Each record is also checked to carry the given source and no trace of a database.
    std::string out;
    for (const InputRecord& record : LineInput::split("f", text)) {
        EXPECT_EQ("f", record.source);
        EXPECT_FALSE(record.fromDatabase);
        EXPECT_TRUE(record.recorded.empty());
        out += std::to_string(record.position) + ":" + record.text + "|";
    }
    return out;
}

TEST(LineInputTest, OneRecordPerLine) {
    const struct {
        std::string text;
        std::string lines;
    } cases[] = {
        {"", ""},
        {"a", "1:a|"},
        {"a\n", "1:a|"},
        {"a\nb\n", "1:a|2:b|"},
        {"a\r\nb", "1:a|2:b|"},
        {"a\r\r\n", "1:a\r|"},
        {"\n\na\n \t\nb\n\n", "3:a|5:b|"},
        {" {} ", "1: {} |"},
        {std::string("a\0b\n", 4), std::string("1:a\0b|", 6)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.lines, lines(c.text)) << c.text;
    }
}

TEST(LineInputTest, WhereNamesTheLine) {
    const std::vector<InputRecord> records = LineInput::split("<stdin>", "x\n\ny\n");
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("<stdin>:1", records[0].where());
    EXPECT_EQ("<stdin>:3", records[1].where());
    EXPECT_EQ("<stdin>", LineInput::sourceName("-"));
    EXPECT_EQ("r.txt", LineInput::sourceName("r.txt"));
}

TEST(LineInputTest, ReadsFilesWhole) {
    // mkdtemp writes the name it made into this array, so it cannot be a string constant.
    char pattern[] = "/tmp/qel-report-test.XXXXXX";
    const char* made = mkdtemp(pattern);
    ASSERT_NE(nullptr, made);
    const std::string dir = made;
    const std::string path = dir + "/reports.txt";
    // The long first line shows up a read that stops after one small buffer.
    const std::string content = std::string(100000, 'x') + "\n{\"35\":[],\"43\":1}\n";
    std::ofstream(path, std::ios::binary) << content;

    std::string text;
    std::string error;
    EXPECT_TRUE(LineInput::read(path, text, error)) << error;
    EXPECT_EQ(content, text);
    EXPECT_FALSE(LineInput::read(dir, text, error));
    EXPECT_EQ("a directory", error);
    EXPECT_FALSE(LineInput::read(dir + "/missing", text, error));
    EXPECT_EQ(std::string(strerror(ENOENT)), error);

    // rmdir removes only an empty directory, so the file goes first.
    unlink(path.c_str());
    rmdir(dir.c_str());
}

}  // namespace
