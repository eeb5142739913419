// Decoding cycle reports from their text: task fragments, error records,
// members that are not known or not as expected, and texts that are no
// report.
#include <gtest/gtest.h>

#include <string>

#include "CycleReport.h"

namespace {

using qelreport::CycleReport;
using qelreport::Fragment;

const char kHash[] = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";

// Joins the keys in the order the fragment holds them and does not sort, so the expected lists
// check that order too. It is the order of strings, not numbers: "41" comes before "7".
std::string keys(const Fragment& fragment) {
    std::string text;
    for (const std::string& key : fragment.otherKeys) {
        text += (text.empty() ? "" : ",") + key;
    }
    return text;
}

// A failed parse is noted with EXPECT_TRUE, since ASSERT_TRUE cannot be used in a function that
// returns a value. The test then goes on with whatever the report holds.
CycleReport parsed(const std::string& text) {
    CycleReport report;
    std::string error;
    EXPECT_TRUE(report.parse(text, error)) << text << ": " << error;
    return report;
}

// Member "5" picks the kind of a fragment: the number 0 makes a task, the string "99" an error
// record. The kind then decides what "4" means, a hash text in the task and a numeric code in the
// error record. The fallbacks given to value_or differ from the expected values, so an absent
// member fails the check.
TEST(CycleReportTest, ReportAsTheLibrarySendsIt) {
    const CycleReport report = parsed(
        std::string("{\"35\":[{\"0\":1714564800,\"4\":\"") + kHash +
        "\",\"41\":1714564803,\"5\":0,\"7\":\"list_mounts\",\"83\":7,\"84\":7},"
        "{\"0\":1714564804,\"4\":5,\"41\":1714564804,\"47\":\"Could not init libfilescan.so\","
        "\"5\":\"99\",\"84\":23}],\"43\":4}\n");
    EXPECT_EQ(4u, report.version());
    EXPECT_TRUE(report.otherKeys().empty());
    // An ASSERT, because the indexing below is valid only with two fragments.
    ASSERT_EQ(2u, report.fragments().size());

    const Fragment& task = report.fragments()[0];
    EXPECT_EQ(Fragment::kTask, task.kind);
    EXPECT_EQ(7, task.taskId.value_or(-1));
    EXPECT_EQ("list_mounts", task.type.value_or(""));
    EXPECT_EQ(1714564800, task.start.value_or(-1));
    EXPECT_EQ(1714564803, task.end.value_or(-1));
    EXPECT_EQ(kHash, task.hash.value_or(""));
    EXPECT_EQ(0, task.result.value_or(-1));
    EXPECT_EQ("", keys(task));

    const Fragment& error = report.fragments()[1];
    EXPECT_EQ(Fragment::kError, error.kind);
    EXPECT_EQ(23, error.taskId.value_or(-1));
    EXPECT_EQ(5, error.code.value_or(-1));
    EXPECT_EQ("Could not init libfilescan.so", error.message.value_or(""));
    EXPECT_EQ(1714564804, error.start.value_or(-1));
    // In an error record "41" repeats "0". Both are 1714564804 here, so the value is shown once as
    // the start, the end stays unset and "41" is not listed as undecoded.
    EXPECT_FALSE(error.end);
    EXPECT_FALSE(error.type);
    EXPECT_FALSE(error.hash);
    EXPECT_EQ("", keys(error));
}

// An empty array and version 0 are both valid, so neither may be taken for a missing member.
TEST(CycleReportTest, EmptyFragmentArray) {
    const CycleReport report = parsed("{\"35\":[],\"43\":0}");
    EXPECT_EQ(0u, report.version());
    EXPECT_TRUE(report.fragments().empty());
}

// A member stays undecoded when its key means nothing for that kind, when its type is not the
// expected one, or when it differs from its twin. With "83":1 and "84":2 the id comes from "84"
// and "83" is left over. A fragment of no known kind keeps all its members undecoded, "5" and "84"
// included.
TEST(CycleReportTest, MembersNotDecodedAreKept) {
    // Each fragment, with the members that stay undecoded.
    const struct {
        const char* fragment;
        Fragment::Kind kind;
        const char* other;
    } cases[] = {
        // Keys of no meaning, and keys of the other kind.
        {"{\"0\":1,\"41\":2,\"5\":0,\"7\":\"stat\",\"4\":\"AB\",\"84\":3,\"83\":3,\"99\":[1],\"x\":{}}",
         Fragment::kTask, "99,x"},
        {"{\"5\":0,\"47\":\"message of a task?\"}", Fragment::kTask, "47"},
        {"{\"5\":\"99\",\"84\":1,\"4\":0,\"0\":5,\"41\":5,\"47\":\"m\",\"7\":\"stat\",\"83\":1}",
         Fragment::kError, "7,83"},
        // Types other than those written: shown as they are.
        {"{\"5\":0,\"0\":\"1714564800\",\"41\":1.5,\"4\":12,\"7\":3,\"84\":\"1\"}",
         Fragment::kTask, "0,4,41,7,84"},
        {"{\"5\":\"99\",\"4\":\"5\",\"47\":5,\"84\":true}", Fragment::kError, "4,47,84"},
        {"{\"5\":0,\"0\":1e3}", Fragment::kTask, "0"},
        // Twins that differ: the second is shown.
        {"{\"5\":0,\"83\":1,\"84\":2}", Fragment::kTask, "83"},
        {"{\"5\":\"99\",\"0\":10,\"41\":11}", Fragment::kError, "41"},
        // Neither a task's nor an error record's result.
        {"{\"5\":\"98\",\"84\":1}", Fragment::kOther, "5,84"},
        {"{\"5\":true,\"84\":1}", Fragment::kOther, "5,84"},
        {"{\"5\":0.5}", Fragment::kOther, "5"},
        {"{\"84\":1,\"0\":2}", Fragment::kOther, "0,84"},
        {"{}", Fragment::kOther, ""},
        {"17", Fragment::kOther, ""},
    };
    for (const auto& c : cases) {
        const CycleReport report =
            parsed(std::string("{\"35\":[") + c.fragment + "],\"43\":1}");
        ASSERT_EQ(1u, report.fragments().size()) << c.fragment;
        const Fragment& fragment = report.fragments()[0];
        EXPECT_EQ(c.kind, fragment.kind) << c.fragment;
        EXPECT_EQ(c.other, keys(fragment)) << c.fragment;
        // For the fragment 17 the key list is empty and the loop does not run, which matters
        // because isMember may only be asked of an object or null.
        for (const std::string& key : fragment.otherKeys) {
            EXPECT_TRUE(fragment.raw.isMember(key)) << c.fragment << " " << key;
        }
    }
}

// Either of "83" and "84" is enough to give the task id, and "84" wins when they differ.
TEST(CycleReportTest, TwinsThatAgreeOrStandAlone) {
    const struct {
        const char* fragment;
        int64_t taskId;
    } cases[] = {
        {"{\"5\":0,\"83\":4,\"84\":4}", 4},
        {"{\"5\":0,\"84\":5}", 5},
        {"{\"5\":0,\"83\":6}", 6},
        {"{\"5\":0,\"83\":1,\"84\":2}", 2},
        {"{\"5\":\"99\",\"84\":-1}", -1},
    };
    for (const auto& c : cases) {
        const CycleReport report = parsed(std::string("{\"35\":[") + c.fragment + "],\"43\":1}");
        ASSERT_EQ(1u, report.fragments().size()) << c.fragment;
        // The fallback is -99 because -1 is a task id in the last case and could not be told from
        // an absent one.
        EXPECT_EQ(c.taskId, report.fragments()[0].taskId.value_or(-99)) << c.fragment;
    }
}

// The keys come back in string order, "1" before "44", though the text has them the other way
// round. A member whose value is null still counts.
TEST(CycleReportTest, ReportMembersBesidesFragmentsAndVersion) {
    const CycleReport report = parsed("{\"35\":[],\"43\":2,\"44\":\"x\",\"1\":null}");
    ASSERT_EQ(2u, report.otherKeys().size());
    EXPECT_EQ("1", report.otherKeys()[0]);
    EXPECT_EQ("44", report.otherKeys()[1]);
}

// Columns count from 1. The first text is 15 characters long, so its missing brace is reported at
// column 16, just past the end. A repeated key is refused rather than letting the last one win,
// and the column is where the second key begins.
TEST(CycleReportTest, TextsThatAreNoReport) {
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {"{\"35\":[],\"43\":1", "column 16: Missing ',' or '}' in object declaration"},
        {"not json", "column 1: Syntax error: value, object or array expected."},
        {"{\"35\":[],\"43\":1} trailing", "column 18: Extra non-whitespace after JSON value."},
        {"{\"35\":[],\"35\":[],\"43\":1}", "column 10: Duplicate key: '35'"},
        {"[]", "not a JSON object"},
        {"\"35\"", "not a JSON object"},
        {"{\"43\":1}", "no fragment array \"35\""},
        {"{\"35\":{},\"43\":1}", "\"35\" is not an array"},
        {"{\"35\":[]}", "no rule-set version \"43\""},
        {"{\"35\":[],\"43\":-1}", "\"43\" is not a rule-set version (an unsigned integer)"},
        {"{\"35\":[],\"43\":\"1\"}", "\"43\" is not a rule-set version (an unsigned integer)"},
        {"{\"35\":[],\"43\":1.5}", "\"43\" is not a rule-set version (an unsigned integer)"},
    };
    for (const auto& c : cases) {
        CycleReport report;
        std::string error;
        EXPECT_FALSE(report.parse(c.text, error)) << c.text;
        EXPECT_EQ(c.reason, error) << c.text;
        // The reason must fit on one line, whereas the messages jsoncpp formats itself run over
        // several.
        EXPECT_EQ(std::string::npos, error.find('\n')) << c.text;
    }
}

}  // namespace
