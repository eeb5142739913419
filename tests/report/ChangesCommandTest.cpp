// "qel-report changes" over small records databases written by kov-sim's
// own recorder, as a device's cycles would fill them: the whole output,
// what it says on standard error and its exit status.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <openssl/evp.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ChangesCommand.h"
#include "ChangesCommandLine.h"
#include "Recorder.h"
#include "SqliteFileTest.h"

namespace {

using kovsim::Recorder;

std::string sha256(const std::string& data) {
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), bytes, &size, EVP_sha256(), nullptr));
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        static const char kDigits[] = "0123456789ABCDEF";
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 15];
    }
    return hex;
}

// One task's run in a cycle: its text, or for check_file its files.
struct TaskText {
    int id;
    std::string type;
    std::string text;
    std::vector<std::vector<std::string>> files;  // path, sha256, error, status, detail
    std::string hash;  // when set, the fragment's "4" instead of the text's
};

class ChangesCommandTest : public qeltest::SqliteFileTest {
protected:
    ChangesCommandTest() : SqliteFileTest("kov-sim.db") {
        std::string error;
        EXPECT_TRUE(recorder.open(path, error)) << error;
    }

    // Records one cycle as the library and kov-sim would: each text whose
    // hash changed since the task's last run (stat as a report of kind 8),
    // the file checks, then the cycle report with `errors` (task id and
    // message of console records) after the task fragments.
    void cycle(const std::vector<TaskText>& runs,
               const std::vector<std::pair<int, std::string>>& errors = {}) {
        ++cycles;
        Json::Value fragments(Json::arrayValue);
        for (const TaskText& run : runs) {
            std::string hash = run.hash.empty() ? sha256(run.text) : run.hash;
            if (run.type == "check_file") {
                hash.clear();
                for (size_t i = 0; i < run.files.size(); ++i) {
                    const auto& f = run.files[i];
                    hash += (i > 0 ? ":" : "") + f[1];
                    record(Recorder::kFileChecks,
                           {Recorder::Field::string(call), Recorder::Field::string(f[0]),
                            Recorder::Field::string(f[1]), Recorder::Field::string(f[2]),
                            Recorder::Field::number(std::stoll(f[3])),
                            Recorder::Field::number(std::stoll(f[4]))});
                }
            } else if (sent[run.id] != hash && run.hash.empty()) {
                sent[run.id] = hash;
                if (run.type == "stat") {
                    record(Recorder::kReports,
                           {Recorder::Field::number(8), Recorder::Field::string(run.text)});
                } else {
                    const std::string description = "d", extra;
                    record(Recorder::kContents,
                           {Recorder::Field::string(run.type), Recorder::Field::string(description),
                            Recorder::Field::string(extra), Recorder::Field::number(0),
                            Recorder::Field::string(hash), Recorder::Field::string(run.text)});
                }
            }
            Json::Value fragment(Json::objectValue);
            fragment["0"] = 1798900000 + cycles;
            fragment["41"] = 1798900000 + cycles;
            fragment["4"] = hash;
            fragment["5"] = 0;
            fragment["7"] = run.type;
            fragment["83"] = run.id;
            fragment["84"] = run.id;
            fragments.append(fragment);
        }
        for (const auto& e : errors) {
            Json::Value fragment(Json::objectValue);
            fragment["0"] = 1798900000 + cycles;
            fragment["41"] = 1798900000 + cycles;
            fragment["4"] = 0;
            fragment["47"] = e.second;
            fragment["5"] = "99";
            fragment["84"] = e.first;
            fragments.append(fragment);
        }
        Json::Value report(Json::objectValue);
        report["35"] = fragments;
        report["43"] = 1;
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        record(Recorder::kReports, {Recorder::Field::number(602),
                                    Recorder::Field::string(Json::writeString(builder, report))});
        // kov-sim's times: the texts and checks of cycle N at second N,
        // its report half a second later.
        const std::string second = (cycles < 10 ? "0" : "") + std::to_string(cycles);
        for (const char* table : {"contents", "file_checks", "reports"}) {
            execute(std::string("UPDATE ") + table + " SET time = '2027-01-01T00:00:" + second +
                    ".100Z' WHERE time NOT LIKE '2027-01-01T00:00:%'");
        }
        execute("UPDATE reports SET time = '2027-01-01T00:00:" + second +
                ".500Z' WHERE id = (SELECT max(id) FROM reports)");
    }

    // Runs the command with `args` after "changes --db DATABASE".
    int run(const std::vector<std::string>& args = {}) {
        std::vector<std::string> words = {"--db", path};
        words.insert(words.end(), args.begin(), args.end());
        qelreport::ChangesCommandLine line;
        std::string error;
        EXPECT_TRUE(line.parse(words, error)) << error;
        out.str("");
        err.str("");
        qelreport::ChangesCommand command(line);
        return command.run(out, err);
    }

    void record(Recorder::Table table, const std::vector<Recorder::Field>& fields) {
        std::string error;
        ASSERT_TRUE(recorder.record(table, Recorder::Origin{1, true, 602}, fields, error)) << error;
    }

    Recorder recorder;
    const std::string call = "checkFiles";
    int cycles = 0;
    std::map<int, std::string> sent;
    std::ostringstream out, err;
};

const char kProcs1[] =
    R"({"processes":[{"cmd":"init","name":"init","parent":"","pid":1},)"
    R"({"cmd":"sh -c 'sleep 1'","name":"sh","parent":"init","pid":7}]})";
const char kProcs2[] =
    R"({"processes":[{"cmd":"init","name":"init","parent":"","pid":1},)"
    R"({"cmd":"sh -c 'sleep 2'","name":"sh","parent":"init","pid":7},)"
    R"({"cmd":"nc -l 4444","name":"nc","parent":"sh init","pid":8}]})";
const char kRoot1[] = R"({"processes":[{"cmd":"init","name":"init","parent":""}]})";
const char kRoot2[] =
    R"({"processes":[{"cmd":"init","name":"init","parent":""},)"
    R"({"cmd":"nc -l 4444","name":"nc","parent":"sh init"}]})";
const char kList1[] =
    "[/etc/app\\012d]\nrun\\134me 8 000081A4 0 0 1\nold 3 000081A4 0 0 1\n";
const char kList2[] =
    "[/etc/app\\012d]\nrun\\134me 8 000081ED 0 0 1\nnew\\012line 5 000081A4 1000 1000 1\n";
const char kMounts1[] = "/dev/vda / ext4 rw 0 0\n";
const char kMounts2[] = "/dev/vda / ext4 rw 0 0\n/dev/sdb1 /media/usb\\040key vfat rw 0 0\n";
const char kScan1[] = "/dl/setup.sh 7\n";
const char kScan2[] = "/dl/setup.sh 9\n/dl/a\\012b 2\n";
const char kStat1[] =
    "disk usage:\n/ ext4 sid:1 bs:4096 fbs:4096 b:1000 bf:500 ba:450 fn:9 ff:8 fa:8 rw\n"
    "\nmemory usage:\n1 init 900 100 50 3 0 80 0\n";
const char kStat2[] =
    "disk usage:\n/ ext4 sid:1 bs:4096 fbs:4096 b:1000 bf:400 ba:350 fn:9 ff:8 fa:8 rw\n"
    "\nmemory usage:\n1 init 900 100 50 3 0 80 0\n8 nc 300 40 20 3 0 10 0\n";
const std::vector<std::vector<std::string>> kChecks1 = {
    {"/bin/tool", "AAAA", "", "0", "0"}, {"/bin/x", "BBBB", "", "0", "0"}};
const std::vector<std::vector<std::string>> kChecks2 = {
    {"/bin/tool", "AAAA", "", "1", "42"}, {"/bin/x", "CCCC", "", "0", "0"}};

std::vector<TaskText> everyKind(bool second) {
    return {
        {1, "list_proc", second ? kProcs2 : kProcs1, {}, ""},
        {2, "list_root_proc", second ? kRoot2 : kRoot1, {}, ""},
        {3, "list_mounts", second ? kMounts2 : kMounts1, {}, ""},
        {4, "list_dir", second ? kList2 : kList1, {}, ""},
        {5, "check_file", "", second ? kChecks2 : kChecks1, ""},
        {7, "scan", second ? kScan2 : kScan1, {}, ""},
        {8, "stat", second ? kStat2 : kStat1, {}, ""},
    };
}

TEST_F(ChangesCommandTest, EveryKindOfText) {
    cycle(everyKind(false));
    cycle(everyKind(true));
    cycle(everyKind(true));
    EXPECT_EQ(0, run());
    EXPECT_EQ("", err.str());
    EXPECT_EQ(
        "row 2, recorded 2027-01-01T00:00:01.500Z: nothing to compare with\n"
        "row 4, recorded 2027-01-01T00:00:02.500Z:\n"
        "  task 1 list_proc, against row 2:\n"
        "    + process 7 sh: sh -c 'sleep 2'\n"
        "    + process 8 nc: nc -l 4444\n"
        "    - process 7 sh: sh -c 'sleep 1'\n"
        "  task 2 list_root_proc, against row 2:\n"
        "    + process nc: nc -l 4444 (parent sh init)\n"
        "  task 3 list_mounts, against row 2:\n"
        "    + mount /dev/sdb1 /media/usb key vfat rw 0 0\n"
        "  task 4 list_dir, against row 2:\n"
        "    + entry +++++++++++ /etc/app\\nd/new\\nline\n"
        "    - entry ----------- /etc/app\\nd/old\n"
        "    ~ entry .p......... /etc/app\\nd/run\\\\me: mode 000081A4 (-rw-r--r--) → 000081ED "
        "(-rwxr-xr-x)\n"
        "  task 5 check_file, against row 2:\n"
        "    ~ file /bin/tool: verdict not malicious → malicious (detail 42)\n"
        "    ~ file /bin/x: hash BBBB → CCCC\n"
        "  task 7 scan, against row 2:\n"
        "    + finding /dl/a\\nb: code 2\n"
        "    ~ finding /dl/setup.sh: code 7 → 9\n"
        "  task 8 stat, against row 2:\n"
        "    ~ file system / (ext4): free 500 of 1000 blocks free (50.0 %) → 400 of 1000 "
        "blocks free (40.0 %)\n"
        "    + memory 8 nc\n"
        "row 5, recorded 2027-01-01T00:00:03.500Z: no change\n",
        out.str());
}

TEST_F(ChangesCommandTest, JsonOneObjectPerChange) {
    cycle(everyKind(false));
    cycle(everyKind(true));
    EXPECT_EQ(0, run({"--json", "--task", "4"}));
    std::istringstream lines(out.str());
    std::vector<Json::Value> objects;
    for (std::string line; std::getline(lines, line);) {
        Json::Value value;
        std::istringstream in(line);
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, nullptr)) << line;
        objects.push_back(value);
    }
    ASSERT_EQ(3u, objects.size());
    const struct {
        const char* change;
        const char* key;
        const char* attribute;
        const char* before;
        const char* after;
        const char* code;
    } expected[] = {
        {"added", "/etc/app\\nd/new\\nline", nullptr, nullptr, nullptr, "+++++++++++"},
        {"removed", "/etc/app\\nd/old", nullptr, nullptr, nullptr, "-----------"},
        {"changed", "/etc/app\\nd/run\\\\me", "mode", "000081A4 (-rw-r--r--)",
         "000081ED (-rwxr-xr-x)", ".p........."},
    };
    auto textOrNull = [](const char* text) { return text ? Json::Value(text) : Json::Value(); };
    for (size_t i = 0; i < objects.size(); ++i) {
        const Json::Value& o = objects[i];
        EXPECT_EQ(12u, o.size()) << o;
        EXPECT_EQ(4, o["row"].asInt()) << o;
        EXPECT_EQ(2, o["against"].asInt()) << o;
        EXPECT_EQ("2027-01-01T00:00:02.500Z", o["time"].asString()) << o;
        EXPECT_EQ(4, o["taskId"].asInt()) << o;
        EXPECT_EQ("list_dir", o["type"].asString()) << o;
        EXPECT_EQ("entry", o["item"].asString()) << o;
        EXPECT_EQ(expected[i].change, o["change"].asString()) << o;
        EXPECT_EQ(expected[i].key, o["key"].asString()) << o;
        EXPECT_EQ(textOrNull(expected[i].attribute), o["attribute"]) << o;
        EXPECT_EQ(textOrNull(expected[i].before), o["before"]) << o;
        EXPECT_EQ(textOrNull(expected[i].after), o["after"]) << o;
        EXPECT_EQ(textOrNull(expected[i].code), o["code"]) << o;
    }
}

TEST_F(ChangesCommandTest, AVerdictChangesWhileTheFilesStayTheSame) {
    // The fragment's hash is that of the files' contents: the same in both
    // cycles, and still the verdict changed.
    cycle({{5, "check_file", "", kChecks1, ""}});
    cycle({{5, "check_file", "", {{"/bin/tool", "AAAA", "", "1", "42"}, kChecks1[1]}, ""}});
    EXPECT_EQ(0, run({"--rows", "2"}));
    EXPECT_EQ(
        "row 2, recorded 2027-01-01T00:00:02.500Z:\n"
        "  task 5 check_file, against row 1:\n"
        "    ~ file /bin/tool: verdict not malicious → malicious (detail 42)\n",
        out.str());
}

TEST_F(ChangesCommandTest, ACutListingSaysSoOnceAndHidesWhatFollowsItsCut) {
    const std::string whole =
        "[/t]\na 1 000081A4 0 0 1\n[/t/m]\nb 1 000081A4 0 0 1\nc 1 000081A4 0 0 1\n"
        "[/t/z]\nd 1 000081A4 0 0 1\n";
    const std::string cut = "[/t]\na 2 000081A4 0 0 1\n[/t/m]\nb 1 000081A4 0 0 1\n";
    cycle({{4, "list_dir", whole, {}, ""}});
    cycle({{4, "list_dir", cut, {}, ""}}, {{4, "Listing cut at /t/m"}, {4, "Cannot read /t/q"}});
    EXPECT_EQ(0, run({"--rows", "2"}));
    EXPECT_EQ("", err.str());
    EXPECT_EQ(
        "row 2, recorded 2027-01-01T00:00:02.500Z:\n"
        "  task 4 list_dir, against row 1:\n"
        "    ! listing cut at /t/m\n"
        "    ~ entry ....s...... /t/a: size 1 → 2\n",
        out.str());
}

TEST_F(ChangesCommandTest, WhatCannotBeReadIsNamedAndPassedOver) {
    cycle({{4, "list_dir", kList1, {}, ""}, {3, "list_mounts", kMounts1, {}, ""}});
    // Task 4's hash names a process list; task 3's a text never stored.
    cycle({{4, "list_dir", kProcs1, {}, ""},
           {3, "list_mounts", "", {}, std::string(64, 'A')}});
    cycle({{4, "list_dir", kList2, {}, ""}, {3, "list_mounts", kMounts2, {}, ""}});
    EXPECT_EQ(1, run({"--cycles", "2-"}));
    EXPECT_EQ("qel-report: " + path +
                  " row 2: task 4 list_dir: not a directory listing: line 1: an entry before the "
                  "first folder\n"
                  "qel-report: " + path + " row 2: task 3 list_mounts: no stored text has the hash " +
                  std::string(64, 'A') + "\n",
              err.str());
    // Cycle 3 is compared with the last text each task had that could be read.
    EXPECT_EQ(
        "row 2, recorded 2027-01-01T00:00:02.500Z: nothing to compare with\n"
        "row 3, recorded 2027-01-01T00:00:03.500Z:\n"
        "  task 4 list_dir, against row 1:\n"
        "    + entry +++++++++++ /etc/app\\nd/new\\nline\n"
        "    - entry ----------- /etc/app\\nd/old\n"
        "    ~ entry .p......... /etc/app\\nd/run\\\\me: mode 000081A4 (-rw-r--r--) → 000081ED "
        "(-rwxr-xr-x)\n"
        "  task 3 list_mounts, against row 1:\n"
        "    + mount /dev/sdb1 /media/usb key vfat rw 0 0\n",
        out.str());
}

TEST_F(ChangesCommandTest, ReportsThatAreNoReportsAndMissingDatabases) {
    cycle({{3, "list_mounts", kMounts1, {}, ""}});
    record(Recorder::kReports,
           {Recorder::Field::number(602), Recorder::Field::string(std::string("{\"35\":"))});
    EXPECT_EQ(1, run());
    EXPECT_NE(std::string::npos, err.str().find("qel-report: " + path + " row 2: not a report: "))
        << err.str();
    path += ".missing";
    EXPECT_EQ(1, run());
    EXPECT_EQ("qel-report: cannot read " + path + ": No such file or directory\n", err.str());
}

TEST(ChangesCommandLineTest, OptionsAndTheirErrors) {
    qelreport::ChangesCommandLine line;
    std::string error;
    ASSERT_TRUE(line.parse({"--db", "d", "--json", "--task", "4", "--rows", "6-", "--threshold",
                            "2.5"},
                           error))
        << error;
    EXPECT_TRUE(line.json());
    EXPECT_EQ(4, *line.task());
    EXPECT_TRUE(line.rows()->contains(6));
    EXPECT_TRUE(line.rows()->contains(600));
    EXPECT_FALSE(line.rows()->contains(5));
    EXPECT_DOUBLE_EQ(2.5, line.thresholdPercent());
    const struct {
        std::vector<std::string> args;
        const char* error;
    } refused[] = {
        {{}, "changes needs --db DATABASE"},
        {{"--db"}, "--db needs a value"},
        {{"--db", "d", "--rows", "5-3"}, "--rows needs FIRST, FIRST- or FIRST-LAST, not 5-3"},
        {{"--db", "d", "--cycles", "x"}, "--cycles needs FIRST, FIRST- or FIRST-LAST, not x"},
        {{"--db", "d", "--rows", "1", "--cycles", "1"}, "give either --rows or --cycles"},
        {{"--db", "d", "--threshold", "-1"}, "--threshold needs a percentage, not -1"},
        {{"--db", "d", "--task", "a"}, "--task needs a task id, not a"},
        {{"--db", "d", "changes"}, "unexpected word changes"},
        {{"--db", "d", "--full"}, "unknown option --full"},
    };
    for (const auto& c : refused) {
        qelreport::ChangesCommandLine other;
        EXPECT_FALSE(other.parse(c.args, error));
        EXPECT_EQ(std::string(c.error) + " (see qel-report changes --help)", error);
    }
}

}  // namespace
