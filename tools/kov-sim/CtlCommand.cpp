/*
 * Looks a command word up in a table, lets that row's handler check the arguments and build a JSON
 * request, and later formats the replies. The handlers fill a local Parsed, which parse copies
 * into the object once they succeed, so a rejected command leaves the request as it was.
 * Publishing needs a second step: after parse, the caller passes the file's content through
 * checkFileText and then to setText or signRules, which add the text to the request and may set a
 * warning. From there request and takeReply alternate; for listings, takeReply moves the "after"
 * member of the request forward until the rows run out.
 */
#include "CtlCommand.h"

#include "TerminalText.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "BodyVersion.h"
#include "KovWire.h"
#include "RulesetSigner.h"
#include "SimState.h"

namespace kovsim {

// The extern declaration in CtlCommand.h gives this const array external linkage; with no such
// declaration in scope it would be local to this file. The limits quoted in the text are written
// out by hand, so a change to a range in kNumberCommands has to be repeated here.
const char kCtlUsage[] =
    "Usage: kov-sim ctl [--socket PATH] [--timeout MS] COMMAND [ARGUMENT...]\n"
    "Reads and changes a running kov-sim service.\n"
    "\n"
    "Options:\n"
    "  --socket PATH   the service's socket (default: $KOV_SIM_SOCKET, else\n"
    "                  /tmp/kov-sim.sock)\n"
    "  --timeout MS    time limit of each exchange (default 5000)\n"
    "  --help          show this text\n"
    "\n"
    "What the service answers:\n"
    "  status                      print the configuration below\n"
    "  level N                     security level (default 0)\n"
    "  publish VERSION FILE        publish the signed update text in FILE, as is,\n"
    "                              as rule-set VERSION (1 to 4294967295); getUpdate\n"
    "                              delivers the newest version above the one asked;\n"
    "                              a signed version in the text that is not VERSION\n"
    "                              gives a warning\n"
    "  publish-rules VERSION FILE --key KEY\n"
    "                              sign the rules JSON in FILE with the private key\n"
    "                              in KEY (PEM, RSA-2048) and publish the update text\n"
    "                              as publish does; the rules are signed unchecked\n"
    "                              (qel-ruleset sign checks them); the body is\n"
    "                              signed with VERSION (\"version\":VERSION is\n"
    "                              written into it) unless it carries another\n"
    "                              version, which is published with a warning;\n"
    "                              both refuse a FILE that is empty or only\n"
    "                              whitespace\n"
    "  unpublish VERSION           forget the update of VERSION\n"
    "  replay VERSION|off          deliver the published update VERSION whatever\n"
    "                              version a device asks about, as a replaying\n"
    "                              service would; off delivers as above again\n"
    "  verdict SHA256 STATUS DETAIL  answer STATUS and DETAIL for files with this\n"
    "                              SHA-256 (unknown files: 0 0)\n"
    "  pack-size N                 batch size for checkFiles (default 8)\n"
    "  text-size N                 answer each file check with N bytes of the file's\n"
    "                              SHA-256 text repeated (0 to 32505856; 0, the\n"
    "                              default: the SHA-256 text)\n"
    "Faults:\n"
    "  fail CALL N                 fail the next N calls of CALL (0 clears); CALL is\n"
    "                              one of registerClient unregisterClient\n"
    "                              getSecurityLevel getUpdate updateFeedback checkFile\n"
    "                              getHeuristicPackSize checkFiles checkContent\n"
    "                              sendReportString addToLog\n"
    "  refuse-registration on|off  refuse every registration\n"
    "  wrong-hash on|off           answer checkContent with a wrong SHA-256\n"
    "  delay MS                    hold every answer back MS milliseconds (0 to 600000)\n"
    "What the devices sent (one line per record, tab-separated):\n"
    "  calls                       time, connection, client, call, arguments, result\n"
    "  reports                     kind, text\n"
    "  log-entries                 code, task id, message\n"
    "  feedback                    kind, version, accepted|rejected\n"
    "  contents                    type, description, SHA-256, data (checkContent)\n"
    "  file-checks                 call, path, SHA-256, status, detail, read error\n"
    "  reset                       forget all records and restore the defaults\n"
    "\n"
    "Within a field, line feeds, carriage returns, tabs and backslashes are\n"
    "printed as \\n, \\r, \\t and \\\\, other control bytes and bytes of no\n"
    "well-formed UTF-8 sequence as \\xHH.\n"
    "Exit status: 0 on success, 1 when the service cannot be reached or refuses,\n"
    "2 on a usage error.\n";

namespace {

// Pairs the word typed on the command line with the table name sent in the request, since the two
// differ in places: log-entries asks for log_entries and file-checks for file_checks.
struct Listing {
    const char* command;
    const char* table;
};

// A command that kCommands sends to listing() needs a row here. Without one the table name stays
// empty, and takeReply would then not treat the replies as a listing.
const Listing kListings[] = {
    {"calls", "calls"},       {"reports", "reports"},   {"log-entries", "log_entries"},
    {"feedback", "feedback"}, {"contents", "contents"}, {"file-checks", "file_checks"},
};

// The columns each listing prints, in order.
const char* const kCallColumns[] = {"time", "connection", "client", "name", "arguments",
                                    "result", nullptr};
// Unlike the calls listing, this one and those below leave out time, connection and client. The
// nullptr at the end stops the loop in formatRows, so each array must keep it.
const char* const kReportColumns[] = {"kind", "text", nullptr};
const char* const kLogColumns[] = {"code", "task_id", "message", nullptr};
const char* const kFeedbackColumns[] = {"kind", "version", "accepted", nullptr};
// The recorded extra and flags columns of this table are not printed.
const char* const kContentColumns[] = {"type", "description", "sha256", "data", nullptr};
const char* const kFileColumns[] = {"call", "path", "sha256", "status", "detail", "error",
                                    nullptr};

// Returns nullptr for a name that is none of the six tables, which formatRows turns into empty
// output.
const char* const* columnsOf(const std::string& table) {
    if (table == "calls") return kCallColumns;
    if (table == "reports") return kReportColumns;
    if (table == "log_entries") return kLogColumns;
    if (table == "feedback") return kFeedbackColumns;
    if (table == "contents") return kContentColumns;
    if (table == "file_checks") return kFileColumns;
    return nullptr;
}

// Accepts a decimal number that fills the text to its end and lies within min and max, both
// inclusive. On failure `value` is left unchanged. For example, "12x" fails because strtoll stops
// at the x, and "0" fails when min is 1.
bool parseInteger(const std::string& text, std::int64_t min, std::int64_t max,
                  std::int64_t& value) {
    // strtoll converts nothing in an empty text and leaves `end` on the terminating null, so
    // without this test "" would pass as 0.
    if (text.empty()) {
        return false;
    }
    // strtoll sets errno to ERANGE on overflow but does not clear it on success, so a value left
    // by an earlier call would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) {
        return false;
    }
    value = v;
    return true;
}

// Takes exactly "on" or "off", in lower case; `on` is left unchanged for anything else.
bool parseSwitch(const std::string& text, bool& on) {
    if (text == "on" || text == "off") {
        on = text == "on";
        return true;
    }
    return false;
}

// The int limits are held as 64-bit values so that a parsed number is compared with them before it
// is narrowed; the casts to int further down rely on that check.
const std::int64_t kIntMin = std::numeric_limits<int>::min();
const std::int64_t kIntMax = std::numeric_limits<int>::max();

// What a command's words make: the request, and the files to read first.
struct Parsed {
    // Copied into the members of CtlCommand by parse once the handler has returned true. Strings a
    // handler does not set stay empty, and that emptiness is how the caller knows there is no file
    // or key to read and takeReply knows the command is no listing.
    Json::Value request;
    std::string file;
    std::string keyFile;
    std::string table;  // of a listing
};

// The words of one command, and where its handler says what is wrong.
struct Words {
    // Both members are references, so a Words must not outlive the call to the handler it is built
    // for.
    const std::vector<std::string>& words;
    std::string& error;

    const std::string& command() const { return words[0]; }
    // The index is not checked. Handlers rely on parse having compared the number of words with
    // the command's row in kCommands; publishRules, which is exempt from that, checks the size
    // itself.
    const std::string& operator[](std::size_t i) const { return words[i]; }
    // Returns false so that a handler can report and leave in one statement. It can be const
    // because it writes through the reference and not to a member of its own. "level x" gives
    // "level: bad level: x".
    bool bad(const std::string& what) const {
        error = command() + ": bad " + what;
        return false;
    }
};

// A command's handler: fills in `parsed`, or returns false with the error
// in `words.error`.
using CommandHandler = bool (*)(const Words& words, Parsed& parsed);

// Shared by the six listing commands, which it tells apart by the command word. Starting with
// "after" at 0 asks for the oldest rows; takeReply raises it for each further page.
bool listing(const Words& words, Parsed& parsed) {
    for (const Listing& listing : kListings) {
        if (words.command() == listing.command) {
            parsed.table = listing.table;
        }
    }
    parsed.request = kov::makeRequest("ctl.records");
    parsed.request["table"] = parsed.table;
    parsed.request["after"] = 0;
    return true;
}

bool status(const Words&, Parsed& parsed) {
    parsed.request = kov::makeRequest("ctl.status");
    return true;
}

bool reset(const Words&, Parsed& parsed) {
    parsed.request = kov::makeRequest("ctl.reset");
    return true;
}

// The commands of one number: the request's call, the member the number
// goes in, its range, and what the error calls it.
struct NumberCommand {
    // Must match the name in kCommands, because number() finds its row by the command word.
    const char* name;
    const char* call;
    const char* member;
    std::int64_t min;
    std::int64_t max;
    // Placed after "bad " in the error message, so it may carry a hint about the range, as the row
    // for delay does.
    const char* what;
};

const NumberCommand kNumberCommands[] = {
    {"level", "ctl.level", "level", kIntMin, kIntMax, "level"},
    {"unpublish", "ctl.unpublish", "version", 1, UINT32_MAX, "version"},
    {"pack-size", "ctl.packSize", "size", kIntMin, kIntMax, "size"},
    {"text-size", "ctl.textSize", "bytes", 0, SimState::kMaxTextBytes, "size"},
    {"delay", "ctl.delay", "ms", 0, 600000, "delay (0 to 600000 ms)"},
};

// One handler for all the commands in kNumberCommands: the row supplies the range, the call and
// the member, so a new command of this kind needs a row there and one in kCommands, but no new
// function.
bool number(const Words& words, Parsed& parsed) {
    for (const NumberCommand& command : kNumberCommands) {
        if (words.command() != command.name) {
            continue;
        }
        std::int64_t value = 0;
        if (!parseInteger(words[1], command.min, command.max, value)) {
            return words.bad(std::string(command.what) + ": " + words[1]);
        }
        parsed.request = kov::makeRequest(command.call);
        // A version is unsigned; the others fit an int.
        if (command.max > kIntMax) {
            parsed.request[command.member] = static_cast<Json::UInt>(value);
        } else {
            parsed.request[command.member] = static_cast<int>(value);
        }
        return true;
    }
    // Reached when kCommands sends a name here that has no row in kNumberCommands. No error text
    // is set on this path, so the two tables have to be kept in step.
    return false;
}

// The request of publish and publish-rules: VERSION, and FILE to read.
bool publishRequest(const Words& words, const std::string& version, const std::string& file,
                    Parsed& parsed) {
    // Version 0 is refused because numbering starts at 1, which leaves 0 free to mean "off" in the
    // replay request. The request made here is still without its "text", which setText adds once
    // the file has been read.
    std::int64_t number = 0;
    if (!parseInteger(version, 1, UINT32_MAX, number)) {
        return words.bad("version: " + version);
    }
    parsed.request = kov::makeRequest("ctl.publish");
    parsed.request["version"] = static_cast<Json::UInt>(number);
    parsed.file = file;
    return true;
}

bool publish(const Words& words, Parsed& parsed) {
    return publishRequest(words, words[1], words[2], parsed);
}

// VERSION FILE --key KEY, the option anywhere after the command.
bool publishRules(const Words& words, Parsed& parsed) {
    std::vector<std::string> rest;
    for (std::size_t i = 1; i < words.words.size(); ++i) {
        // "--key" counts as the option when a word follows it and no key has been taken yet;
        // otherwise it lands in `rest` and normally makes the count there wrong. "publish-rules 7
        // --key k.pem rules.json" leaves 7 and rules.json in `rest`, while a trailing "--key"
        // leaves the key file empty and gives the usage error.
        if (words[i] == "--key" && i + 1 < words.words.size() && parsed.keyFile.empty()) {
            parsed.keyFile = words[++i];
        } else {
            rest.push_back(words[i]);
        }
    }
    if (rest.size() != 2 || parsed.keyFile.empty()) {
        words.error = "usage: kov-sim ctl publish-rules VERSION FILE --key KEY";
        return false;
    }
    return publishRequest(words, rest[0], rest[1], parsed);
}

bool replay(const Words& words, Parsed& parsed) {
    std::int64_t number = 0;
    // "off" skips the parsing, so `number` keeps its initial 0 and the request carries version 0.
    // Since a real version is at least 1, the two cannot be confused, and formatState prints no
    // replay line for 0.
    if (words[1] != "off" && !parseInteger(words[1], 1, UINT32_MAX, number)) {
        return words.bad("version: " + words[1]);
    }
    parsed.request = kov::makeRequest("ctl.replay");
    parsed.request["version"] = static_cast<Json::UInt>(number);
    return true;
}

bool verdict(const Words& words, Parsed& parsed) {
    std::int64_t status = 0;
    std::int64_t detail = 0;
    // The arguments are checked from left to right, so the error names the first bad one, and the
    // request is made after all three have passed.
    if (!isSha256Text(words[1])) {
        return words.bad("SHA-256 (64 hexadecimal digits): " + words[1]);
    }
    if (!parseInteger(words[2], kIntMin, kIntMax, status)) {
        return words.bad("status: " + words[2]);
    }
    if (!parseInteger(words[3], kIntMin, kIntMax, detail)) {
        return words.bad("detail: " + words[3]);
    }
    parsed.request = kov::makeRequest("ctl.verdict");
    parsed.request["sha256"] = words[1];
    parsed.request["status"] = static_cast<int>(status);
    parsed.request["detail"] = static_cast<int>(detail);
    return true;
}

bool fail(const Words& words, Parsed& parsed) {
    std::int64_t number = 0;
    // The call name is checked here so that a misspelt one gives a usage error before anything is
    // sent.
    if (!kov::isClientCall(words[1])) {
        return words.bad("call (see kov-sim ctl --help): " + words[1]);
    }
    // The upper limit of one million also keeps the cast to int below lossless.
    if (!parseInteger(words[2], 0, 1000000, number)) {
        return words.bad("count: " + words[2]);
    }
    parsed.request = kov::makeRequest("ctl.fail");
    parsed.request["name"] = words[1];
    parsed.request["count"] = static_cast<int>(number);
    return true;
}

// refuse-registration and wrong-hash: a switch of the service.
bool onOff(const Words& words, Parsed& parsed, const char* call) {
    // The two switch commands differ in the name of the request's call alone, which their small
    // wrappers pass in because a CommandHandler has no parameter for it.
    bool on = false;
    if (!parseSwitch(words[1], on)) {
        return words.bad("switch (on or off): " + words[1]);
    }
    parsed.request = kov::makeRequest(call);
    parsed.request["on"] = on;
    return true;
}

bool refuseRegistration(const Words& words, Parsed& parsed) {
    return onOff(words, parsed, "ctl.refuseRegistration");
}

bool wrongHash(const Words& words, Parsed& parsed) {
    return onOff(words, parsed, "ctl.wrongHash");
}

// Marks a command whose handler counts its own arguments. It is the largest size_t, a number of
// words no command line reaches.
const std::size_t kCountedByHandler = SIZE_MAX;

struct Command {
    const char* name;
    std::size_t arguments;  // after the command, or kCountedByHandler
    // Read when the argument count is wrong, so it may be nullptr for a command marked
    // kCountedByHandler and must be set for the others.
    const char* usage;      // after "usage: kov-sim ctl "
    CommandHandler parse;
};

// The count in each row is what makes the unchecked indexing in its handler valid: verdict reads
// words[1] to words[3] and so needs 3. Raise the count together with any new index.
const Command kCommands[] = {
    {"calls", 0, "calls", listing},
    {"reports", 0, "reports", listing},
    {"log-entries", 0, "log-entries", listing},
    {"feedback", 0, "feedback", listing},
    {"contents", 0, "contents", listing},
    {"file-checks", 0, "file-checks", listing},
    {"status", 0, "status", status},
    {"reset", 0, "reset", reset},
    {"level", 1, "level N", number},
    {"publish", 2, "publish VERSION FILE", publish},
    {"publish-rules", kCountedByHandler, nullptr, publishRules},
    {"unpublish", 1, "unpublish VERSION", number},
    {"replay", 1, "replay VERSION|off", replay},
    {"verdict", 3, "verdict SHA256 STATUS DETAIL", verdict},
    {"pack-size", 1, "pack-size N", number},
    {"text-size", 1, "text-size N", number},
    {"fail", 2, "fail CALL N", fail},
    {"refuse-registration", 1, "refuse-registration on|off", refuseRegistration},
    {"wrong-hash", 1, "wrong-hash on|off", wrongHash},
    {"delay", 1, "delay MS", number},
};

}  // namespace

// Makes request() a JSON object even before parse has run.
CtlCommand::CtlCommand() : request_(Json::objectValue) {}

bool CtlCommand::parse(const std::vector<std::string>& words, std::string& error) {
    if (words.empty()) {
        error = "no command (see kov-sim ctl --help)";
        return false;
    }
    for (const Command& command : kCommands) {
        if (words[0] != command.name) {
            continue;
        }
        // The subtraction cannot wrap, since an empty list was turned away above. "fail checkFile
        // 2" has three words, so 2 is compared with the 2 in its row.
        if (command.arguments != kCountedByHandler && words.size() - 1 != command.arguments) {
            error = std::string("usage: kov-sim ctl ") + command.usage;
            return false;
        }
        Parsed parsed;
        // The temporary Words lives until the handler returns, which is as long as its references
        // are needed. The handler has already put its message in `error` when it returns false.
        if (!command.parse(Words{words, error}, parsed)) {
            return false;
        }
        request_ = parsed.request;
        file_ = parsed.file;
        keyFile_ = parsed.keyFile;
        table_ = parsed.table;
        return true;
    }
    error = "unknown command " + words[0] + " (see kov-sim ctl --help)";
    return false;
}

// Call it after parse has accepted a publishing command, because it reads the version from the
// request that parse stored.
void CtlCommand::setText(const std::string& text) {
    request_["text"] = text;
    const std::uint32_t published = request_["version"].asUInt();
    std::uint32_t signedVersion = 0;
    // A warning already set by signRules is kept, as it says more about the cause. A text in which
    // no signed version can be read gives no warning here. With a text signed as version 5 and
    // published as 7, the two numbers differ and both are named in the message.
    if (warning_.empty() &&
        qelruleset::BodyVersion::read(text, signedVersion) == qelruleset::BodyVersion::kVersion &&
        signedVersion != published) {
        warning_ = "the update is signed with version " + std::to_string(signedVersion) +
                   " and published as version " + std::to_string(published) +
                   "; a device refuses it";
    }
}

bool CtlCommand::checkFileText(const std::string& text, std::string& error) {
    // The search also finds nothing in an empty text, so one test covers both cases and the line
    // below merely picks the wording.
    if (text.find_first_not_of(" \t\n\r\f\v") == std::string::npos) {
        error = text.empty() ? "the file is empty; nothing published"
                             : "the file holds only whitespace; nothing published";
        return false;
    }
    return true;
}

// Needs the request from parse for the version. The key is loaded first, so a bad key ends the
// call before the rules are looked at; the request gains its text at the very end, so it is not
// given one when signing fails.
bool CtlCommand::signRules(const std::string& rules, const std::string& keyPem,
                           std::string& error) {
    qelruleset::RulesetSigner signer;
    if (!signer.loadPrivateKey(keyPem, error)) {
        return false;
    }
    const std::uint32_t version = request_["version"].asUInt();
    std::string body;
    std::string why;
    // `why` is kept apart from `error` because a failure here does not end the call: the reason
    // goes into the warning, and signing continues with the rules unchanged.
    if (!qelruleset::BodyVersion::withVersion(rules, version, body, why)) {
        // Signed as they are, on purpose: to see a device refuse them.
        body = rules;
        warning_ = "the rules are not signed with version " + std::to_string(version) + " (" +
                   why + "); a device refuses them";
    }
    std::string text;
    if (!signer.makeUpdateText(body, text, error)) {
        return false;
    }
    // Going through setText also compares the version in the signed text with the published one,
    // unless the warning above has been set.
    setText(text);
    return true;
}

// The caller sends request() again for as long as this returns true. For a listing the table name
// is set and a page is printed per reply; of the other commands, status alone prints anything.
bool CtlCommand::takeReply(const Json::Value& reply, std::string& out) {
    if (!table_.empty()) {
        const Json::Value& rows = reply["rows"];
        if (!rows.isArray()) {
            return false;
        }
        out += formatRows(table_, rows);
        bool more = false;
        std::int64_t last = 0;
        // The empty page must be tested before the last row is read, because size() is unsigned
        // and 0 - 1 would wrap to a huge index. The listing also ends when "more" is false or
        // cannot be read, or when the last row has no usable id, since there would be nothing to
        // continue from.
        if (rows.size() == 0 || !kov::getBool(reply, "more", more) || !more ||
            !kov::getInt(rows[rows.size() - 1], "id", 0, INT64_MAX, last)) {
            return false;
        }
        // Rows come oldest first with ids above "after", so the last id is the place to resume: a
        // page ending at id 500 is followed by one that starts at the next higher id, with no row
        // repeated.
        request_["after"] = static_cast<Json::Int64>(last);
        return true;
    }
    if (request_["call"].asString() == "ctl.status") {
        out += formatState(reply["state"]);
    }
    return false;
}

// Prints a field for every column even when the row lacks it, so the position of a field in the
// line tells which column it is.
std::string CtlCommand::formatRows(const std::string& table, const Json::Value& rows) {
    const char* const* columns = columnsOf(table);
    std::string out;
    if (columns == nullptr || !rows.isArray()) {
        return out;
    }
    for (const Json::Value& row : rows) {
        for (int c = 0; columns[c] != nullptr; ++c) {
            const Json::Value& value = row[columns[c]];
            // Tabs go between fields and not after the last one.
            if (c > 0) {
                out += '\t';
            }
            // This column is stored as 0 or 1 and printed as a word. It has to be tested before
            // the integer case below, which would print the digit.
            if (table == "feedback" && std::string(columns[c]) == "accepted") {
                out += value.isIntegral() && value.asInt64() != 0 ? "accepted" : "rejected";
            } else if (value.isString()) {
                // The text came from a device. Escaping its tabs and line feeds keeps it within
                // one field and one line, so the separators added here stay unambiguous.
                out += qeltools::terminalText(value.asString());
            } else if (value.isIntegral()) {
                out += std::to_string(value.asInt64());
            } else {
                // Stands for null or a missing member, such as the client number of a call made
                // before registration.
                out += '-';
            }
        }
        out += '\n';
    }
    return out;
}

// The lines mostly take the form of the command that would set the value, such as "level 2" or
// "delay 100"; the "update" lines instead give version and size. A state that is no object gives
// an empty text.
std::string CtlCommand::formatState(const Json::Value& state) {
    if (!state.isObject()) {
        return std::string();
    }
    // `state` is const, so looking up a missing member yields a null value and inserts nothing;
    // jsoncpp converts null to 0 here and to false in the next line, so a missing setting prints
    // as 0 or off.
    auto number = [&](const char* key) { return std::to_string(state[key].asInt64()); };
    auto onOff = [&](const char* key) { return state[key].asBool() ? "on" : "off"; };
    std::string out;
    out += "level " + number("level") + "\n";
    out += "pack-size " + number("packSize") + "\n";
    // onOff returns a plain char pointer, and two of those cannot be added, hence the std::string
    // at the front; number() already returns a string.
    out += std::string("refuse-registration ") + onOff("refuseRegistration") + "\n";
    out += std::string("wrong-hash ") + onOff("wrongHash") + "\n";
    out += "delay " + number("delayMs") + "\n";
    // The line is left out when nothing is replayed. The type test also covers a state without
    // this member, because null is not integral.
    if (state["replay"].isIntegral() && state["replay"].asUInt64() != 0) {
        out += "replay " + std::to_string(state["replay"].asUInt64()) + "\n";
    }
    const Json::Value& failures = state["failures"];
    if (failures.isObject()) {
        for (const std::string& name : failures.getMemberNames()) {
            out += "fail " + name + " " + std::to_string(failures[name].asInt64()) + "\n";
        }
    }
    // A missing or null "updates" or "verdicts" iterates as empty, so these loops need no test of
    // their own, unlike getMemberNames above, which requires an object or null.
    for (const Json::Value& update : state["updates"]) {
        out += "update " + std::to_string(update["version"].asUInt64()) + " " +
               std::to_string(update["bytes"].asUInt64()) + " bytes\n";
    }
    for (const Json::Value& verdict : state["verdicts"]) {
        out += "verdict " + verdict["sha256"].asString() + " " +
               std::to_string(verdict["status"].asInt64()) + " " +
               std::to_string(verdict["detail"].asInt64()) + "\n";
    }
    return out;
}

}  // namespace kovsim
