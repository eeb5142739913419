// The command line of "kov-sim ctl" and the printed form of its answers.
#include <gtest/gtest.h>

#include "CtlCommand.h"
#include "KovWire.h"

namespace {

using kovsim::CtlCommand;

// Sixty-four hex digits, the length of a SHA-256 in hex. The verdict command takes this word,
// while the three letters "abc" are refused below.
const char kSha[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The request a command line turns into, as compact JSON.
std::string requestOf(const std::vector<std::string>& words) {
    // A refused command line comes back as "error: " and the parser's message. No expected request
    // looks like that, so a failed comparison also shows why the line was refused.
    CtlCommand command;
    std::string error;
    if (!command.parse(words, error)) {
        return "error: " + error;
    }
    std::string body;
    kov::writeMessage(command.request(), body);
    return body;
}

// Expected texts name the keys in alphabetical order, the order in which they are written, not the
// order of the words typed. The publish request carries no "text" yet: parsing only notes the file
// name "f" and does not need the file to exist.
TEST(CtlCommandTest, CommandsBecomeRequests) {
    const struct {
        std::vector<std::string> words;
        std::string request;
    } cases[] = {
        {{"status"}, "{\"call\":\"ctl.status\"}"},
        {{"level", "-3"}, "{\"call\":\"ctl.level\",\"level\":-3}"},
        {{"publish", "4294967295", "f"}, "{\"call\":\"ctl.publish\",\"version\":4294967295}"},
        {{"verdict", kSha, "1", "7"},
         "{\"call\":\"ctl.verdict\",\"detail\":7,\"sha256\":\"" + std::string(kSha) +
             "\",\"status\":1}"},
        {{"pack-size", "3"}, "{\"call\":\"ctl.packSize\",\"size\":3}"},
        {{"text-size", "32505856"}, "{\"bytes\":32505856,\"call\":\"ctl.textSize\"}"},
        {{"fail", "checkFiles", "2"}, "{\"call\":\"ctl.fail\",\"count\":2,\"name\":\"checkFiles\"}"},
        {{"refuse-registration", "on"}, "{\"call\":\"ctl.refuseRegistration\",\"on\":true}"},
        {{"wrong-hash", "off"}, "{\"call\":\"ctl.wrongHash\",\"on\":false}"},
        {{"delay", "2500"}, "{\"call\":\"ctl.delay\",\"ms\":2500}"},
        {{"log-entries"}, "{\"after\":0,\"call\":\"ctl.records\",\"table\":\"log_entries\"}"},
        {{"reset"}, "{\"call\":\"ctl.reset\"}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.request, requestOf(c.words)) << c.words[0];
    }
}

// Several lines lie just past a limit whose last good value is accepted above: version 4294967296
// after 4294967295, which is the greatest 32-bit unsigned number, and text size 32505857 after
// 32505856, which is 31 MiB. Others have a word too few or too many, an unknown name, or a number
// that does not parse or fit.
TEST(CtlCommandTest, BadCommandLinesAreUsageErrors) {
    const std::vector<std::string> cases[] = {
        {},
        {"bogus"},
        {"level"},
        {"level", "x"},
        {"level", "99999999999"},
        {"publish", "0", "f"},
        {"publish", "4294967296", "f"},
        {"publish", "5"},
        {"verdict", "abc", "1", "7"},
        {"verdict", kSha, "1"},
        {"fail", "noSuchCall", "1"},
        {"fail", "checkFiles", "-1"},
        {"wrong-hash", "yes"},
        {"delay", "600001"},
        {"text-size", "32505857"},
        {"reports", "extra"},
    };
    for (const auto& words : cases) {
        CtlCommand command;
        std::string error;
        // The first case has no words at all, so words[0] may not be read for its message.
        EXPECT_FALSE(command.parse(words, error)) << (words.empty() ? "" : words[0]);
        EXPECT_FALSE(error.empty());
    }
}

// Publishing takes three steps in this order: parse gives the file name, the caller reads that
// file, and setText puts the content into the request. The line break in the text must come
// through unchanged.
TEST(CtlCommandTest, PublishNamesTheFileToRead) {
    CtlCommand command;
    std::string error;
    ASSERT_TRUE(command.parse({"publish", "5", "/tmp/update.txt"}, error));
    EXPECT_EQ("/tmp/update.txt", command.fileToRead());
    command.setText("signed\ntext");
    EXPECT_EQ("signed\ntext", command.request()["text"].asString());
}

TEST(CtlCommandTest, OnlyAFileWithContentIsPublished) {
    const struct {
        std::string text;
        std::string error;  // empty: published
    } cases[] = {
        {"", "the file is empty; nothing published"},
        {" \n\t\r\f\v\n", "the file holds only whitespace; nothing published"},
        {"\n{}", ""},
        {"x", ""},
    };
    for (const auto& c : cases) {
        std::string error;
        // The error text must stay empty when the content is accepted. One character that is not
        // whitespace is enough, even after a leading line break.
        EXPECT_EQ(c.error.empty(), CtlCommand::checkFileText(c.text, error)) << c.text;
        EXPECT_EQ(c.error, error) << c.text;
    }
}

TEST(CtlCommandTest, ListingsAskForTheNextPage) {
    CtlCommand command;
    std::string error;
    ASSERT_TRUE(command.parse({"reports"}, error));
    Json::Value reply = kov::makeOkReply();
    Json::Value row(Json::objectValue);
    row["id"] = 41;
    row["kind"] = 602;
    // ESC [ 2 J would clear the terminal.
    row["text"] = "{\"35\":[]}\nsecond\tline \\ \x1b[2J";
    reply["rows"].append(row);
    reply["more"] = true;
    std::string out;
    // True means that another page is to be asked for. The row's id is not printed; it becomes the
    // "after" of the next request, here 41. Line break, tab, backslash and control byte are
    // escaped, so one record stays on one line and its columns stay apart.
    EXPECT_TRUE(command.takeReply(reply, out));
    EXPECT_EQ("602\t{\"35\":[]}\\nsecond\\tline \\\\ \\x1b[2J\n", out);
    EXPECT_EQ(41, command.request()["after"].asInt());
    // The same row without "more" ends the listing, so the end is told by that flag and not by an
    // empty page.
    reply["more"] = false;
    EXPECT_FALSE(command.takeReply(reply, out));
}

TEST(CtlCommandTest, RowsPrintOneLinePerRecord) {
    Json::Value rows(Json::arrayValue);
    Json::Value call(Json::objectValue);
    call["time"] = "2024-01-01T00:00:00.000Z";
    call["connection"] = 3;
    call["client"] = Json::Value(Json::nullValue);
    call["name"] = "registerClient";
    call["arguments"] = "client=602 protocol=1";
    call["result"] = "refused";
    rows.append(call);
    // The columns follow an order fixed for the table, not the alphabetical order of the keys, and
    // a null client prints as "-".
    EXPECT_EQ("2024-01-01T00:00:00.000Z\t3\t-\tregisterClient\tclient=602 protocol=1\trefused\n",
              CtlCommand::formatRows("calls", rows));

    Json::Value feedback(Json::arrayValue);
    Json::Value one(Json::objectValue);
    one["kind"] = 604;
    one["version"] = 5;
    one["accepted"] = 0;
    feedback.append(one);
    EXPECT_EQ("604\t5\trejected\n", CtlCommand::formatRows("feedback", feedback));
}

TEST(CtlCommandTest, StateListsEverySetting) {
    Json::Value state;
    std::string error;
    ASSERT_TRUE(kov::parseMessage(
        "{\"level\":2,\"packSize\":3,\"refuseRegistration\":true,\"wrongHash\":false,"
        "\"delayMs\":0,\"failures\":{\"checkFiles\":2},"
        "\"updates\":[{\"version\":5,\"bytes\":120}],"
        "\"verdicts\":[{\"sha256\":\"AB\",\"status\":1,\"detail\":7}]}",
        state, error));
    // Settings come first, one to a line, then one line for each failure, update and verdict.
    // Booleans print as on and off.
    EXPECT_EQ(
        "level 2\npack-size 3\nrefuse-registration on\nwrong-hash off\ndelay 0\n"
        "fail checkFiles 2\nupdate 5 120 bytes\nverdict AB 1 7\n",
        CtlCommand::formatState(state));
    // A replay shows only while it lasts.
    state["replay"] = 5;
    // Searching with the delay line in front checks the place of the replay line as well as its
    // presence. A state without the field, as above, and one with 0 both print no such line.
    EXPECT_NE(std::string::npos, CtlCommand::formatState(state).find("\ndelay 0\nreplay 5\n"));
    state["replay"] = 0;
    EXPECT_EQ(std::string::npos, CtlCommand::formatState(state).find("replay"));
}

}  // namespace
