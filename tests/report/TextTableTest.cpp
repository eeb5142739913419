// Lining up columns of text.
#include <gtest/gtest.h>

#include <string>

#include "TextTable.h"

namespace {

using qelreport::TextTable;

// A true flag aligns its column to the right. The id column is 5 wide because of "12345", so "7"
// gets four blanks of padding after the gap of two. The row with two cells ends without trailing
// blanks, and the note starts at the second column without widening it.
TEST(TextTableTest, ColumnsAsWideAsTheirWidestCell) {
    TextTable table({false, true, false});
    table.addRow({"kind", "id", "text"});
    table.addRow({"a", "12345", "x"});
    table.addRow({"error", "7"});
    table.addNote("note under error");
    table.addRow({"", "", "last"});
    EXPECT_EQ("> kind      id  text\n"
              "> a      12345  x\n"
              "> error      7\n"
              ">        note under error\n"
              ">               last\n",
              table.format("> "));
}

// If bytes were counted, the first column would be 5 wide and "abc" would be followed by two
// blanks too many.
TEST(TextTableTest, MultiByteCharactersCountOnce) {
    TextTable table({false, false});
    table.addRow({"\xc3\xa9t\xc3\xa9", "x"});  // "été": 3 columns, 5 bytes
    table.addRow({"abc", "y"});
    const std::string text = table.format("");
    EXPECT_EQ("\xc3\xa9t\xc3\xa9  x\nabc  y\n", text);
}

TEST(TextTableTest, NoRowsNoLines) {
    EXPECT_EQ("", TextTable({false}).format("  "));
}

}  // namespace
