// Cycle reports as tables: what each row shows, shortened and whole
// hashes, members not known, and an empty report.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "CycleReport.h"
#include "InputRecord.h"
#include "InputRecords.h"
#include "ReportTable.h"

namespace {

using qelreport::CycleReport;
using qelreport::InputRecord;
using qelreport::ReportTable;
using qelreporttest::databaseRow;
using qelreporttest::fileLine;

// Checks the text table that ReportTable::format writes for a parsed cycle report. Tests of the
// whole table hand a JSON report to table(), which parses it with CycleReport and formats it for
// an input record; linesOf() and words() then split the output, so that content and column
// positions can be checked apart. A report with fragments gives a heading, members not known of
// the report itself, a line of column names, and then each fragment with its own unknown members
// beneath it. The line counts asserted in the tests follow from that layout.
const std::string kHash = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
// The table marks this one value as the hash of an empty text, and a test below relies on it, so
// it cannot be swapped for another hash.
const std::string kEmptyHash = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";

// A newline at the very end adds no empty string, so "a\nb\n" gives 2 lines and the counts in the
// tests are those of visible lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        lines.push_back(l);
    }
    return lines;
}

// The words of a line, blanks between them dropped.
std::vector<std::string> words(const std::string& text) {
    // Runs of blanks count as one gap, so the result does not depend on column widths. It also
    // hides empty cells and splits cells that hold blanks: "3 s" becomes "3" and "s". Tests that
    // care about the column look at find() positions instead.
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

std::string table(const std::string& text, bool full = false, const InputRecord* record = nullptr) {
    CycleReport report;
    std::string error;
    EXPECT_TRUE(report.parse(text, error)) << error;
    return ReportTable::format(record != nullptr ? *record : fileLine(3, text), report, full);
}

// Each text between colons is cut to 12 characters by itself: 13 characters lose one, 12 or fewer
// stay. Colons are kept even around empty texts, so a reader can still tell which file had none.
TEST(ReportTableTest, ShortHashes) {
    const struct {
        std::string hash;
        std::string shown;
    } cases[] = {
        {kHash, kHash.substr(0, 12)},
        {"", ""},
        {"ABC", "ABC"},
        {kHash.substr(0, 12), kHash.substr(0, 12)},
        {kHash.substr(0, 13), kHash.substr(0, 12)},
        // One text per file of a check_file task, empty for an unreadable one.
        {kHash + ":" + kEmptyHash, kHash.substr(0, 12) + ":" + kEmptyHash.substr(0, 12)},
        {kHash + "::" + kHash, kHash.substr(0, 12) + "::" + kHash.substr(0, 12)},
        {":", ":"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.shown, ReportTable::shortHash(c.hash)) << c.hash;
    }
}

// The joined texts of a check_file task that were cut say so, and how many
// texts they kept.
TEST(ReportTableTest, CutFileTextsAreMarked) {
    // The marker counts only when it is the whole last text. "<cut>x" and "x<cut>" are ordinary
    // short texts and get no note. The number is that of the texts before the marker, so a marker
    // on its own gives 0.
    const struct {
        std::string hash;
        std::string shown;
    } cases[] = {
        {kHash + ":" + kHash + ":<cut>",
         kHash.substr(0, 12) + ":" + kHash.substr(0, 12) + ":<cut> (2 texts, the rest cut at 64 KiB)"},
        {kHash + ":<cut>", kHash.substr(0, 12) + ":<cut> (1 text, the rest cut at 64 KiB)"},
        {"<cut>", "<cut> (0 texts, the rest cut at 64 KiB)"},
        {kHash + ":<cut>x", kHash.substr(0, 12) + ":<cut>x"},
        {kHash + ":x<cut>", kHash.substr(0, 12) + ":x<cut>"},
    };
    for (const auto& c : cases) {
        // Start and end are the same second, so that the "took" cell reads "0 s" and can serve as
        // a landmark in front of the hash cell.
        const std::string text = "{\"35\":[{\"0\":1714564800,\"4\":\"" + c.hash +
                                 "\",\"41\":1714564800,\"5\":0,\"7\":\"check_file\",\"83\":7,"
                                 "\"84\":7}],\"43\":4}";
        const std::vector<std::string> lines = linesOf(table(text));
        ASSERT_EQ(3u, lines.size()) << table(text);
        // "0 s" and two blanks are 5 characters, so the hash cell starts at `at + 5`. The check
        // for npos has to stop the test: npos + 5 wraps round to 4, and the comparison would then
        // run on some other part of the row.
        const size_t at = lines[2].find("0 s  ");
        ASSERT_NE(std::string::npos, at) << lines[2];
        EXPECT_EQ(c.shown, lines[2].substr(at + 5)) << c.hash;
    }
}

TEST(ReportTableTest, TaskAndErrorRows) {
    // A numeric "5" makes the first fragment a task, the string "99" makes the second an error. In
    // a task "4" is the hash, in an error the code, with the message in "47". The task runs from
    // 1714564800 to 1714564803, hence "3 s".
    const std::string text =
        "{\"35\":[{\"0\":1714564800,\"4\":\"" + kHash +
        "\",\"41\":1714564803,\"5\":0,\"7\":\"list_mounts\",\"83\":7,\"84\":7},"
        "{\"0\":1714564805,\"4\":0,\"41\":1714564805,\"47\":\"Not found /tmp/a b\","
        "\"5\":\"99\",\"84\":11}],\"43\":4}";
    const std::vector<std::string> lines = linesOf(table(text));
    ASSERT_EQ(4u, lines.size()) << table(text);
    EXPECT_EQ("r.txt:3: rule-set version 4, 2 fragments", lines[0]);
    EXPECT_EQ((std::vector<std::string>{"kind", "task", "type", "start", "end", "took", "hash", "/",
                                        "error"}),
              words(lines[1]));
    EXPECT_EQ((std::vector<std::string>{"task", "7", "list_mounts", "2024-05-01T12:00:00Z",
                                        "2024-05-01T12:00:03Z", "3", "s", kHash.substr(0, 12)}),
              words(lines[2]));
    // An error row leaves type, end and duration blank rather than dashed, so its words go
    // straight from the task number to the start time.
    EXPECT_EQ((std::vector<std::string>{"error", "11", "2024-05-01T12:00:05Z", "code", "0:", "Not",
                                        "found", "/tmp/a", "b"}),
              words(lines[3]));
    // The columns line up: the start times begin where "start" does.
    const size_t start = lines[1].find("start");
    EXPECT_EQ(start, lines[2].find("2024-"));
    EXPECT_EQ(start, lines[3].find("2024-"));
    // Hash and error text share the last column, headed "hash / error", so both rows must begin it
    // at the same offset.
    EXPECT_EQ(lines[1].find("hash"), lines[2].find(kHash.substr(0, 12)));
    EXPECT_EQ(lines[1].find("hash"), lines[3].find("code 0: Not found /tmp/a b"));
}

TEST(ReportTableTest, FullHashes) {
    // Two joined hashes show that the full form keeps the colon and both texts, while the short
    // form cuts each of them.
    const std::string text = "{\"35\":[{\"4\":\"" + kHash + ":" + kHash +
                             "\",\"5\":0,\"7\":\"check_file\",\"83\":2,\"84\":2}],\"43\":1}";
    EXPECT_NE(std::string::npos, table(text, true).find(kHash + ":" + kHash));
    EXPECT_EQ(std::string::npos, table(text, false).find(kHash));
    EXPECT_NE(std::string::npos,
              table(text, false).find(kHash.substr(0, 12) + ":" + kHash.substr(0, 12)));
}

TEST(ReportTableTest, EmptyTextAndFailedResultAreSaid) {
    const std::string empty = "{\"35\":[{\"4\":\"" + kEmptyHash + "\",\"5\":0}],\"43\":1}";
    EXPECT_NE(std::string::npos, table(empty).find(kEmptyHash.substr(0, 12) + " (empty text)"));
    const std::string failed = "{\"35\":[{\"4\":\"AB\",\"5\":-1}],\"43\":1}";
    EXPECT_NE(std::string::npos, table(failed).find("AB result -1"));
    // The search covers the whole table, so it also needs a line of column names without the word
    // "result".
    const std::string fine = "{\"35\":[{\"4\":\"AB\",\"5\":0}],\"43\":1}";
    EXPECT_EQ(std::string::npos, table(fine).find("result"));
}

TEST(ReportTableTest, MembersNotKnownAreShownUnderTheirFragment) {
    // The 8 lines are the heading, "44" of the report itself, the column names, the task with "99"
    // and "new", and the error with "48". As a member name "99" is unknown; only as the value of
    // "5" does it mark an error.
    const std::string text =
        "{\"35\":[{\"0\":1,\"4\":\"AB\",\"41\":1,\"5\":0,\"7\":\"stat\",\"83\":1,\"84\":1,"
        "\"99\":{\"a\":[1,\"x\\ny\"]},\"new\":\"caf\xc3\xa9\"},"
        "{\"5\":\"99\",\"84\":2,\"4\":8,\"0\":1,\"41\":1,\"47\":\"m\",\"48\":3}],"
        "\"43\":1,\"44\":true}";
    const std::vector<std::string> lines = linesOf(table(text));
    ASSERT_EQ(8u, lines.size()) << table(text);
    EXPECT_EQ("  \"44\": true", lines[1]);
    EXPECT_EQ("task", words(lines[3])[0]);
    EXPECT_EQ((std::vector<std::string>{"\"99\":", "{\"a\":[1,\"x\\ny\"]}"}), words(lines[4]));
    EXPECT_EQ((std::vector<std::string>{"\"new\":", "\"caf\xc3\xa9\""}), words(lines[5]));
    EXPECT_EQ("error", words(lines[6])[0]);
    EXPECT_EQ((std::vector<std::string>{"\"48\":", "3"}), words(lines[7]));
    // Under the fragment, where the column after the kind begins.
    EXPECT_EQ(lines[2].find("task"), lines[4].find('"'));
    EXPECT_EQ(lines[2].find("task"), lines[7].find('"'));
}

TEST(ReportTableTest, FragmentsOfNoKnownKind) {
    // An array is shown whole behind the "?". An object whose "5" is neither a number nor "99"
    // lists its members instead, even "84", which a task or an error would show in a column.
    const std::string text = "{\"35\":[[1,2],{\"5\":\"x\",\"84\":4}],\"43\":1}";
    const std::vector<std::string> lines = linesOf(table(text));
    ASSERT_EQ(6u, lines.size()) << table(text);
    EXPECT_EQ((std::vector<std::string>{"?", "[1,2]"}), words(lines[2]));
    EXPECT_EQ((std::vector<std::string>{"?"}), words(lines[3]));
    EXPECT_EQ((std::vector<std::string>{"\"5\":", "\"x\""}), words(lines[4]));
    EXPECT_EQ((std::vector<std::string>{"\"84\":", "4"}), words(lines[5]));
}

TEST(ReportTableTest, MissingMembersAreDashes) {
    // "5" alone decides the kind of row, so these two fragments are known kinds with nothing else
    // to show.
    const std::vector<std::string> lines =
        linesOf(table("{\"35\":[{\"5\":0},{\"5\":\"99\"}],\"43\":1}"));
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ((std::vector<std::string>{"task", "-", "-", "-", "-", "-", "-"}), words(lines[2]));
    EXPECT_EQ((std::vector<std::string>{"error", "-", "-", "code", "-:", "-"}), words(lines[3]));
}

TEST(ReportTableTest, EmptyReport) {
    // With no fragments there is no line of column names either, only the heading.
    EXPECT_EQ("r.txt:3: rule-set version 9, no fragments\n", table("{\"35\":[],\"43\":9}"));
}

TEST(ReportTableTest, DatabaseRowsSayWhenTheyWereRecorded) {
    const std::string text = "{\"35\":[{\"5\":0}],\"43\":2}";
    const InputRecord record = databaseRow("kov-sim.db", 12, "2024-05-01T12:00:06.250Z", text);
    EXPECT_EQ("kov-sim.db row 12, recorded 2024-05-01T12:00:06.250Z: rule-set version 2, 1 fragment",
              linesOf(table(text, false, &record))[0]);
}

TEST(ReportTableTest, ControlCharactersInTextsStayOnTheirLine) {
    // The doubled backslashes are JSON escapes, which the parser turns into real control
    // characters. The table has to escape them again, or the count of 4 lines would grow.
    const std::string text =
        "{\"35\":[{\"5\":\"99\",\"84\":1,\"4\":0,\"0\":1,\"41\":1,\"47\":\"a\\nb\\tc\"},"
        "{\"5\":0,\"7\":\"x\\ry\"}],\"43\":1}";
    const std::vector<std::string> lines = linesOf(table(text));
    ASSERT_EQ(4u, lines.size()) << table(text);
    EXPECT_NE(std::string::npos, lines[2].find("code 0: a\\nb\\tc"));
    EXPECT_NE(std::string::npos, lines[3].find("x\\ry"));
}

// A report is outside input: no cell lets a byte through that would break
// the table or act on the terminal, the hash cells too.
TEST(ReportTableTest, EveryControlByteIsEscapedInEveryCell) {
    const std::string text =
        "{\"35\":[{\"0\":1,\"4\":\"AB\\nCD\\u001b[2J\\u007f\",\"41\":2,\"5\":0,"
        "\"7\":\"x\\u001b]0;t\\u0007\",\"83\":1,\"84\":1,\"9\":\"\\u009b\\u007f\"},"
        "{\"5\":\"99\",\"84\":2,\"4\":0,\"0\":1,\"41\":1,\"47\":\"m\\u001b[31m\\u0085\"},"
        "\"\\u001b\\u007f\"],\"43\":1}";
    const std::string out = table(text, true);
    // The loop variable is unsigned because bytes from 0x80 up would be negative in a signed char
    // and fail the comparison with 0x20.
    for (unsigned char c : out) {
        if (c != '\n') {
            ASSERT_TRUE(c >= 0x20 && c != 0x7f) << out;
        }
    }
    // The loop lets both bytes of U+009B pass, as each is above 0x7f, so the pair needs a search
    // of its own.
    EXPECT_EQ(std::string::npos, out.find("\xc2\x9b")) << out;
    const std::vector<std::string> lines = linesOf(out);
    ASSERT_EQ(6u, lines.size()) << out;
    EXPECT_NE(std::string::npos, lines[2].find("x\\x1b]0;t\\x07")) << lines[2];
    // This hash is 10 characters raw but 17 once escaped. A cut to 12 made after escaping would
    // lose its tail, which the last check of this test would notice.
    EXPECT_NE(std::string::npos, lines[2].find("AB\\nCD\\x1b[2J\\x7f")) << lines[2];
    EXPECT_EQ("\"9\": \"\\xc2\\x9b\\x7f\"", words(lines[3])[0] + " " + words(lines[3])[1]);
    EXPECT_NE(std::string::npos, lines[4].find("code 0: m\\x1b[31m\\xc2\\x85")) << lines[4];
    EXPECT_EQ((std::vector<std::string>{"?", "\"\\u001b\\x7f\""}), words(lines[5]));
    // Cut to 12 characters, the escapes come after the cut.
    EXPECT_NE(std::string::npos, table(text, false).find("AB\\nCD\\x1b[2J\\x7f")) << out;
}

// A database row's time and name come from outside too.
TEST(ReportTableTest, HeadingIsEscaped) {
    const std::string text = "{\"35\":[],\"43\":2}";
    // These strings never pass through a JSON parser, so they can hold bytes that are not UTF-8,
    // such as the lone 0x9b.
    const InputRecord record = databaseRow("k\x1b[2Jv.db", 1, "2024\r\x9b", text);
    EXPECT_EQ("k\\x1b[2Jv.db row 1, recorded 2024\\r\\x9b: rule-set version 2, no fragments\n",
              table(text, false, &record));
}

// End minus start of two times far apart needs 65 bits.
TEST(ReportTableTest, DurationsOfAnyTwoTimes) {
    // 9223372036854775807 minus -9223372036854775808 is 18446744073709551615, beyond int64_t; the
    // second fragment swaps the two times and needs the sign as well.
    const std::string text =
        "{\"35\":[{\"0\":-9223372036854775808,\"41\":9223372036854775807,\"5\":0},"
        "{\"0\":9223372036854775807,\"41\":-9223372036854775808,\"5\":0}],\"43\":1}";
    const std::vector<std::string> lines = linesOf(table(text));
    ASSERT_EQ(4u, lines.size());
    EXPECT_NE(std::string::npos, lines[2].find("18446744073709551615 s")) << lines[2];
    EXPECT_NE(std::string::npos, lines[3].find("-18446744073709551615 s")) << lines[3];
}

}  // namespace
