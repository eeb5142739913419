// Showing a run of records: one that is no report is named on the error
// stream, and the others are still shown.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "LineInput.h"
#include "ReportViewer.h"

namespace {

using qelreport::InputRecord;
using qelreport::LineInput;
using qelreport::ReportViewer;

const char kLines[] =
    "{\"35\":[{\"0\":1,\"4\":\"AB\",\"41\":2,\"5\":0,\"7\":\"stat\",\"83\":1,\"84\":1}],\"43\":1}\n"
    "{\"35\":[{\"0\":1,\"4\":\"AB\"\n"
    "\n"
    "{\"35\":[],\"43\":2}\n"
    "[]\n";

TEST(ReportViewerTest, TablesWithTheBadLinesNamed) {
    std::ostringstream out;
    std::ostringstream errors;
    ReportViewer viewer(false, false);
    // One bad line is enough for a false result, although both good reports are still written to
    // out.
    EXPECT_FALSE(viewer.showAll(LineInput::split("r.txt", kLines), out, errors));
    std::istringstream lines(errors.str());
    std::vector<std::string> messages;
    for (std::string l; std::getline(lines, l);) {
        messages.push_back(l);
    }
    ASSERT_EQ(2u, messages.size()) << errors.str();
    // Only the start of the message is compared, up to the word before the column number; the JSON
    // error text that follows is left open.
    EXPECT_EQ(0u, messages[0].find("qel-report: r.txt:2: not a report: column ")) << messages[0];
    EXPECT_EQ("qel-report: r.txt:5: not a report: not a JSON object", messages[1]);
    // Both good reports, one blank line apart.
    const std::string text = out.str();
    const size_t first = text.find("r.txt:1: rule-set version 1, 1 fragment\n");
    // The first newline ends the last line of report 1 and the second is the blank line between
    // the reports.
    const size_t second = text.find("\n\nr.txt:4: rule-set version 2, no fragments\n");
    EXPECT_EQ(0u, first) << text;
    EXPECT_NE(std::string::npos, second) << text;
    EXPECT_NE(std::string::npos, text.find("stat")) << text;
}

TEST(ReportViewerTest, JsonLines) {
    std::ostringstream out;
    std::ostringstream errors;
    // The first argument switches from tables to one JSON object a line, so the number of lines in
    // out equals the number of good reports.
    ReportViewer viewer(true, false);
    EXPECT_FALSE(viewer.showAll(LineInput::split("r.txt", kLines), out, errors));
    std::istringstream lines(out.str());
    std::vector<std::string> shown;
    for (std::string l; std::getline(lines, l);) {
        shown.push_back(l);
    }
    ASSERT_EQ(2u, shown.size()) << out.str();
    EXPECT_NE(std::string::npos, shown[0].find("\"line\":1")) << shown[0];
    EXPECT_NE(std::string::npos, shown[1].find("\"line\":4")) << shown[1];
    EXPECT_NE(std::string::npos, errors.str().find("r.txt:5: not a report"));
}

TEST(ReportViewerTest, AllGood) {
    std::ostringstream out;
    std::ostringstream errors;
    ReportViewer viewer(false, false);
    EXPECT_TRUE(viewer.showAll(LineInput::split("r.txt", "{\"35\":[],\"43\":1}\n"), out, errors));
    EXPECT_EQ("", errors.str());
    // A single report ends with one newline: the blank line only stands between two reports.
    EXPECT_EQ("r.txt:1: rule-set version 1, no fragments\n", out.str());
}

}  // namespace
