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

struct Listing {
    const char* command;
    const char* table;
};

const Listing kListings[] = {
    {"calls", "calls"},       {"reports", "reports"},   {"log-entries", "log_entries"},
    {"feedback", "feedback"}, {"contents", "contents"}, {"file-checks", "file_checks"},
};

// The columns each listing prints, in order.
const char* const kCallColumns[] = {"time", "connection", "client", "name", "arguments",
                                    "result", nullptr};
const char* const kReportColumns[] = {"kind", "text", nullptr};
const char* const kLogColumns[] = {"code", "task_id", "message", nullptr};
const char* const kFeedbackColumns[] = {"kind", "version", "accepted", nullptr};
const char* const kContentColumns[] = {"type", "description", "sha256", "data", nullptr};
const char* const kFileColumns[] = {"call", "path", "sha256", "status", "detail", "error",
                                    nullptr};

const char* const* columnsOf(const std::string& table) {
    if (table == "calls") return kCallColumns;
    if (table == "reports") return kReportColumns;
    if (table == "log_entries") return kLogColumns;
    if (table == "feedback") return kFeedbackColumns;
    if (table == "contents") return kContentColumns;
    if (table == "file_checks") return kFileColumns;
    return nullptr;
}

bool parseInteger(const std::string& text, std::int64_t min, std::int64_t max,
                  std::int64_t& value) {
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) {
        return false;
    }
    value = v;
    return true;
}

bool parseSwitch(const std::string& text, bool& on) {
    if (text == "on" || text == "off") {
        on = text == "on";
        return true;
    }
    return false;
}

const std::int64_t kIntMin = std::numeric_limits<int>::min();
const std::int64_t kIntMax = std::numeric_limits<int>::max();

}  // namespace

CtlCommand::CtlCommand() : request_(Json::objectValue) {}

bool CtlCommand::parse(const std::vector<std::string>& words, std::string& error) {
    if (words.empty()) {
        error = "no command (see kov-sim ctl --help)";
        return false;
    }
    const std::string& command = words[0];
    const std::size_t arguments = words.size() - 1;
    auto wants = [&](std::size_t count, const char* form) {
        if (arguments != count) {
            error = std::string("usage: kov-sim ctl ") + form;
            return false;
        }
        return true;
    };
    auto bad = [&](const std::string& what) {
        error = command + ": bad " + what;
        return false;
    };
    std::int64_t number = 0;
    bool on = false;
    for (const Listing& listing : kListings) {
        if (command == listing.command) {
            if (!wants(0, listing.command)) {
                return false;
            }
            table_ = listing.table;
            request_ = kov::makeRequest("ctl.records");
            request_["table"] = table_;
            request_["after"] = 0;
            return true;
        }
    }
    if (command == "status" || command == "reset") {
        if (!wants(0, command.c_str())) {
            return false;
        }
        request_ = kov::makeRequest(command == "status" ? "ctl.status" : "ctl.reset");
    } else if (command == "level") {
        if (!wants(1, "level N")) {
            return false;
        }
        if (!parseInteger(words[1], kIntMin, kIntMax, number)) {
            return bad("level: " + words[1]);
        }
        request_ = kov::makeRequest("ctl.level");
        request_["level"] = static_cast<int>(number);
    } else if (command == "publish") {
        if (!wants(2, "publish VERSION FILE")) {
            return false;
        }
        if (!parseInteger(words[1], 1, UINT32_MAX, number)) {
            return bad("version: " + words[1]);
        }
        request_ = kov::makeRequest("ctl.publish");
        request_["version"] = static_cast<Json::UInt>(number);
        file_ = words[2];
    } else if (command == "publish-rules") {
        std::vector<std::string> rest;
        for (std::size_t i = 1; i < words.size(); ++i) {
            if (words[i] == "--key" && i + 1 < words.size() && keyFile_.empty()) {
                keyFile_ = words[++i];
            } else {
                rest.push_back(words[i]);
            }
        }
        if (rest.size() != 2 || keyFile_.empty()) {
            keyFile_.clear();
            error = "usage: kov-sim ctl publish-rules VERSION FILE --key KEY";
            return false;
        }
        if (!parseInteger(rest[0], 1, UINT32_MAX, number)) {
            keyFile_.clear();
            return bad("version: " + rest[0]);
        }
        request_ = kov::makeRequest("ctl.publish");
        request_["version"] = static_cast<Json::UInt>(number);
        file_ = rest[1];
    } else if (command == "unpublish" || command == "replay") {
        if (!wants(1, command == "replay" ? "replay VERSION|off" : "unpublish VERSION")) {
            return false;
        }
        if (command == "replay" && words[1] == "off") {
            number = 0;
        } else if (!parseInteger(words[1], 1, UINT32_MAX, number)) {
            return bad("version: " + words[1]);
        }
        request_ = kov::makeRequest(command == "replay" ? "ctl.replay" : "ctl.unpublish");
        request_["version"] = static_cast<Json::UInt>(number);
    } else if (command == "verdict") {
        std::int64_t detail = 0;
        if (!wants(3, "verdict SHA256 STATUS DETAIL")) {
            return false;
        }
        if (!isSha256Text(words[1])) {
            return bad("SHA-256 (64 hexadecimal digits): " + words[1]);
        }
        if (!parseInteger(words[2], kIntMin, kIntMax, number)) {
            return bad("status: " + words[2]);
        }
        if (!parseInteger(words[3], kIntMin, kIntMax, detail)) {
            return bad("detail: " + words[3]);
        }
        request_ = kov::makeRequest("ctl.verdict");
        request_["sha256"] = words[1];
        request_["status"] = static_cast<int>(number);
        request_["detail"] = static_cast<int>(detail);
    } else if (command == "pack-size") {
        if (!wants(1, "pack-size N")) {
            return false;
        }
        if (!parseInteger(words[1], kIntMin, kIntMax, number)) {
            return bad("size: " + words[1]);
        }
        request_ = kov::makeRequest("ctl.packSize");
        request_["size"] = static_cast<int>(number);
    } else if (command == "text-size") {
        if (!wants(1, "text-size N")) {
            return false;
        }
        if (!parseInteger(words[1], 0, SimState::kMaxTextBytes, number)) {
            return bad("size: " + words[1]);
        }
        request_ = kov::makeRequest("ctl.textSize");
        request_["bytes"] = static_cast<int>(number);
    } else if (command == "fail") {
        if (!wants(2, "fail CALL N")) {
            return false;
        }
        if (!kov::isClientCall(words[1])) {
            return bad("call (see kov-sim ctl --help): " + words[1]);
        }
        if (!parseInteger(words[2], 0, 1000000, number)) {
            return bad("count: " + words[2]);
        }
        request_ = kov::makeRequest("ctl.fail");
        request_["name"] = words[1];
        request_["count"] = static_cast<int>(number);
    } else if (command == "refuse-registration" || command == "wrong-hash") {
        if (!wants(1, command == "wrong-hash" ? "wrong-hash on|off"
                                              : "refuse-registration on|off")) {
            return false;
        }
        if (!parseSwitch(words[1], on)) {
            return bad("switch (on or off): " + words[1]);
        }
        request_ = kov::makeRequest(command == "wrong-hash" ? "ctl.wrongHash"
                                                            : "ctl.refuseRegistration");
        request_["on"] = on;
    } else if (command == "delay") {
        if (!wants(1, "delay MS")) {
            return false;
        }
        if (!parseInteger(words[1], 0, 600000, number)) {
            return bad("delay (0 to 600000 ms): " + words[1]);
        }
        request_ = kov::makeRequest("ctl.delay");
        request_["ms"] = static_cast<int>(number);
    } else {
        error = "unknown command " + command + " (see kov-sim ctl --help)";
        return false;
    }
    return true;
}

void CtlCommand::setText(const std::string& text) {
    request_["text"] = text;
    const std::uint32_t published = request_["version"].asUInt();
    std::uint32_t signedVersion = 0;
    if (warning_.empty() &&
        qelruleset::BodyVersion::read(text, signedVersion) == qelruleset::BodyVersion::kVersion &&
        signedVersion != published) {
        warning_ = "the update is signed with version " + std::to_string(signedVersion) +
                   " and published as version " + std::to_string(published) +
                   "; a device refuses it";
    }
}

bool CtlCommand::checkFileText(const std::string& text, std::string& error) {
    if (text.find_first_not_of(" \t\n\r\f\v") == std::string::npos) {
        error = text.empty() ? "the file is empty; nothing published"
                             : "the file holds only whitespace; nothing published";
        return false;
    }
    return true;
}

bool CtlCommand::signRules(const std::string& rules, const std::string& keyPem,
                           std::string& error) {
    qelruleset::RulesetSigner signer;
    if (!signer.loadPrivateKey(keyPem, error)) {
        return false;
    }
    const std::uint32_t version = request_["version"].asUInt();
    std::string body;
    std::string why;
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
    setText(text);
    return true;
}

bool CtlCommand::takeReply(const Json::Value& reply, std::string& out) {
    if (!table_.empty()) {
        const Json::Value& rows = reply["rows"];
        if (!rows.isArray()) {
            return false;
        }
        out += formatRows(table_, rows);
        bool more = false;
        std::int64_t last = 0;
        if (rows.size() == 0 || !kov::getBool(reply, "more", more) || !more ||
            !kov::getInt(rows[rows.size() - 1], "id", 0, INT64_MAX, last)) {
            return false;
        }
        request_["after"] = static_cast<Json::Int64>(last);
        return true;
    }
    if (request_["call"].asString() == "ctl.status") {
        out += formatState(reply["state"]);
    }
    return false;
}

std::string CtlCommand::formatRows(const std::string& table, const Json::Value& rows) {
    const char* const* columns = columnsOf(table);
    std::string out;
    if (columns == nullptr || !rows.isArray()) {
        return out;
    }
    for (const Json::Value& row : rows) {
        for (int c = 0; columns[c] != nullptr; ++c) {
            const Json::Value& value = row[columns[c]];
            if (c > 0) {
                out += '\t';
            }
            if (table == "feedback" && std::string(columns[c]) == "accepted") {
                out += value.isIntegral() && value.asInt64() != 0 ? "accepted" : "rejected";
            } else if (value.isString()) {
                out += qeltools::terminalText(value.asString());
            } else if (value.isIntegral()) {
                out += std::to_string(value.asInt64());
            } else {
                out += '-';
            }
        }
        out += '\n';
    }
    return out;
}

std::string CtlCommand::formatState(const Json::Value& state) {
    if (!state.isObject()) {
        return std::string();
    }
    auto number = [&](const char* key) { return std::to_string(state[key].asInt64()); };
    auto onOff = [&](const char* key) { return state[key].asBool() ? "on" : "off"; };
    std::string out;
    out += "level " + number("level") + "\n";
    out += "pack-size " + number("packSize") + "\n";
    out += std::string("refuse-registration ") + onOff("refuseRegistration") + "\n";
    out += std::string("wrong-hash ") + onOff("wrongHash") + "\n";
    out += "delay " + number("delayMs") + "\n";
    if (state["replay"].isIntegral() && state["replay"].asUInt64() != 0) {
        out += "replay " + std::to_string(state["replay"].asUInt64()) + "\n";
    }
    const Json::Value& failures = state["failures"];
    if (failures.isObject()) {
        for (const std::string& name : failures.getMemberNames()) {
            out += "fail " + name + " " + std::to_string(failures[name].asInt64()) + "\n";
        }
    }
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
