/*
 * Finds the version in a JSON rules body and can add one without reformatting the rest. read()
 * lets jsoncpp parse the body and sorts the outcome into four cases. withVersion() acts on that
 * outcome and, where the member is absent, finds the opening brace in the raw text with
 * skipBlanks(), so that the other bytes stay as they were. skipBlanks() must therefore accept the
 * same blanks and comments as the parser set up in read().
 */
#include "BodyVersion.h"

#include <exception>
#include <memory>

#include <json/reader.h>
#include <json/value.h>

namespace qelruleset {

namespace {

// Whitespace as the JSON reader skips it between values.
bool isJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The position of the first byte from `at` on that is neither whitespace
// nor inside a comment (both forms the library's reader accepts); the
// size of `text` when there is none, or a comment is left open.
std::size_t skipBlanks(const std::string& text, std::size_t at) {
    while (at < text.size()) {
        if (isJsonSpace(text[at])) {
            ++at;
        } else if (text.compare(at, 2, "//") == 0) {
            // Stops at the line end itself, which the next turn skips as whitespace.
            while (at < text.size() && text[at] != '\n' && text[at] != '\r') {
                ++at;
            }
        } else if (text.compare(at, 2, "/*") == 0) {
            const std::size_t end = text.find("*/", at + 2);
            return end == std::string::npos ? text.size() : skipBlanks(text, end + 2);
        } else {
            break;
        }
    }
    return at;
}

}  // namespace

BodyVersion::Found BodyVersion::read(const std::string& body, std::uint32_t& version) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = true;
    // A root that is not an object may parse and is sorted out by isObject() below. Text behind
    // the first value is ignored, and of duplicate keys the last one counts.
    builder["strictRoot"] = false;
    builder["failIfExtra"] = false;
    builder["rejectDupKeys"] = false;
    // newCharReader() hands over ownership, hence the unique_ptr.
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors)) {
            return kNoObject;
        }
    } catch (const std::exception&) {
        // Nested beyond the reader's limit.
        return kNoObject;
    }
    if (!root.isObject()) {
        return kNoObject;
    }
    // Tests presence, not value: {"version":null} has the member, so it ends as kNotUnsigned and
    // not as kNone.
    if (!root.isMember("version")) {
        return kNone;
    }
    // The type is tested besides isUInt() because isUInt() also accepts a real without a fraction,
    // such as 3.0. An integer like -1 or 4294967296 passes the type test and fails on the range.
    const Json::Value& member = root["version"];
    // As the library: an integer literal in the 32-bit unsigned range.
    if ((member.type() != Json::intValue && member.type() != Json::uintValue) ||
        !member.isUInt()) {
        return kNotUnsigned;
    }
    version = member.asUInt();
    return kVersion;
}

bool BodyVersion::withVersion(const std::string& body, std::uint32_t version,
                              std::string& result, std::string& error) {
    std::uint32_t carried = 0;
    switch (read(body, carried)) {
        case kNoObject:
            error = "not a JSON object, so it cannot carry a version";
            return false;
        case kNotUnsigned:
            error = "its \"version\" is not an unsigned 32-bit integer";
            return false;
        case kVersion:
            if (carried != version) {
                error = "it already carries version " + std::to_string(carried) + ", not " +
                        std::to_string(version);
                return false;
            }
            // Adding the same version a second time thus changes nothing.
            result = body;
            return true;
        case kNone:
            break;
    }
    // The parser has found an object, but the cut below relies on this separate scan, so its
    // result is checked before it is used.
    const std::size_t open = skipBlanks(body, 0);
    if (open >= body.size() || body[open] != '{') {
        error = "not a JSON object, so it cannot carry a version";
        return false;
    }
    // Decides on the comma: with version 7, {} becomes {"version":7} and {"tasks":[]} becomes
    // {"version":7,"tasks":[]}. An object holding only blanks or comments counts as empty, since a
    // comma there would leave nothing after it.
    const std::size_t next = skipBlanks(body, open + 1);
    const bool empty = next < body.size() && body[next] == '}';
    result = body.substr(0, open + 1) + "\"version\":" + std::to_string(version) +
             (empty ? "" : ",") + body.substr(open + 1);
    return true;
}

// Ten digits suffice for 4294967295 and keep the 64-bit sum from overflowing. Leading zeros count
// towards the limit: "007" gives 7, but eleven digits are refused whatever their value. `version`
// is set only on success.
bool BodyVersion::parseNumber(const std::string& text, std::uint32_t& version) {
    if (text.empty() || text.size() > 10) {
        return false;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFu) {
        return false;
    }
    version = static_cast<std::uint32_t>(value);
    return true;
}

}  // namespace qelruleset
