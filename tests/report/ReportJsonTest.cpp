// Cycle reports as JSON with named keys.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <json/reader.h>
#include <json/value.h>

#include "CycleReport.h"
#include "InputRecord.h"
#include "InputRecords.h"
#include "ReportJson.h"

namespace {

using qelreport::CycleReport;
using qelreport::InputRecord;
using qelreport::ReportJson;
using qelreporttest::databaseRow;
using qelreporttest::fileLine;

const std::string kHash = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";

// The JSON text that qel-report writes for `text`, read back.
Json::Value written(const std::string& text, const InputRecord& where) {
    // Runs the whole way from report text to written JSON and reads the result back. Tests
    // therefore compare values, and the order of members or the spacing does not matter.
    CycleReport report;
    std::string error;
    EXPECT_TRUE(report.parse(text, error)) << error;
    const std::string out = ReportJson::compact(ReportJson::decoded(where, report));
    // The output has to stay on one line, so a newline inside a text must appear escaped.
    EXPECT_EQ(std::string::npos, out.find('\n')) << out;
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(out.data(), out.data() + out.size(), &value, &error)) << out;
    return value;
}

// Expected values go through the same kind of reader as the output. Numbers then get the same JSON
// type on both sides, which matters because Json::Value compares types too.
Json::Value parsedJson(const std::string& text) {
    Json::Value value;
    std::string error;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &error)) << text;
    return value;
}

// The comparison covers the whole value, so it also proves what is absent: no "other" when
// everything was decoded, and no second entry for the twins "41" and "83". An error record has a
// single "time" in place of "start", "end" and "seconds".
TEST(ReportJsonTest, NamedKeys) {
    const Json::Value out = written(
        "{\"35\":[{\"0\":1714564800,\"4\":\"" + kHash +
            "\",\"41\":1714564803,\"5\":0,\"7\":\"scan\",\"83\":21,\"84\":21},"
            "{\"0\":1714564805,\"4\":5,\"41\":1714564805,\"47\":\"Could not init libfilescan.so\","
            "\"5\":\"99\",\"84\":23}],\"43\":4}",
        fileLine(2));
    EXPECT_EQ(parsedJson("{\"source\":\"r.txt\",\"line\":2,\"version\":4,\"fragments\":["
                         "{\"kind\":\"task\",\"taskId\":21,\"type\":\"scan\","
                         "\"start\":\"2024-05-01T12:00:00Z\",\"end\":\"2024-05-01T12:00:03Z\","
                         "\"seconds\":3,\"hash\":\"" + kHash + "\",\"result\":0},"
                         "{\"kind\":\"error\",\"taskId\":23,\"code\":5,"
                         "\"message\":\"Could not init libfilescan.so\","
                         "\"time\":\"2024-05-01T12:00:05Z\"}]}"),
              out);
}

// Undecoded members keep their numeric keys and their values, nested ones included, and stand
// under "other" at the level where they were found, report or fragment.
TEST(ReportJsonTest, MembersNotDecodedAreUnderOther) {
    const Json::Value out = written(
        "{\"35\":[{\"5\":0,\"84\":1,\"99\":[1,{\"a\":null}],\"0\":\"soon\"},"
        "{\"5\":\"99\",\"0\":3,\"41\":4},{\"x\":1},7],\"43\":1,\"44\":{\"b\":2}}",
        fileLine(1));
    EXPECT_EQ(parsedJson("{\"44\":{\"b\":2}}"), out["other"]);
    const Json::Value& fragments = out["fragments"];
    ASSERT_EQ(4u, fragments.size());
    EXPECT_EQ(parsedJson("{\"99\":[1,{\"a\":null}],\"0\":\"soon\"}"), fragments[0]["other"]);
    // The start is "soon", which is no time, so it moves to "other" and no duration can be worked
    // out.
    EXPECT_TRUE(fragments[0]["start"].isNull());
    EXPECT_TRUE(fragments[0]["seconds"].isNull());
    // The times 3 and 4 differ, so "time" is taken from "0", three seconds after the epoch, and
    // "41" is kept apart.
    EXPECT_EQ(parsedJson("{\"41\":4}"), fragments[1]["other"]);
    EXPECT_EQ("1970-01-01T00:00:03Z", fragments[1]["time"].asString());
    EXPECT_EQ(parsedJson("{\"kind\":\"other\",\"other\":{\"x\":1}}"), fragments[2]);
    // A fragment that is no object has no members to list, so it is given whole as "value".
    EXPECT_EQ(parsedJson("{\"kind\":\"other\",\"value\":7}"), fragments[3]);
}

// A database row is placed by "row" and "recorded" where a file line has "line".
TEST(ReportJsonTest, DatabaseRows) {
    InputRecord row = databaseRow("kov-sim.db", 5, "2024-05-01T12:00:06.250Z");
    Json::Value out = written("{\"35\":[],\"43\":3}", row);
    EXPECT_EQ(parsedJson("{\"source\":\"kov-sim.db\",\"row\":5,"
                         "\"recorded\":\"2024-05-01T12:00:06.250Z\",\"version\":3,\"fragments\":[]}"),
              out);
    row.recorded.clear();
    out = written("{\"35\":[],\"43\":3}", row);
    // This check must come before the next one, because the [] operator on a value that is not
    // const adds a missing key as null and would hide its absence.
    EXPECT_TRUE(out.isMember("recorded"));
    EXPECT_TRUE(out["recorded"].isNull());
}

TEST(ReportJsonTest, CompactKeepsUtf8AndEscapesControls) {
    Json::Value value(Json::objectValue);
    value["m"] = "caf\xc3\xa9\n";
    EXPECT_EQ("{\"m\":\"caf\xc3\xa9\\n\"}", ReportJson::compact(value));
}

}  // namespace
