/*
 * Decodes one JSON text into a rule-set version and a list of fragments. parse checks the top
 * level first, then hands each array element to decodeFragment, which picks the kind from member
 * "5" and fills the optional fields whose members have the expected type. What it cannot take is
 * listed by key beside the raw value, so a caller can still show it. An odd fragment therefore
 * does not fail the parse; only bad JSON or a bad top level does.
 */
#include "CycleReport.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <set>

#include <json/reader.h>

namespace qelreport {

namespace {

// jsoncpp's messages span lines ("* Line 1, Column 5\n  Syntax error: ...\n",
// once per error); the first one, on one line, is enough.
std::string firstParseError(const std::string& errors) {
    // With a single error find gives npos, and substr then keeps the whole text.
    std::string text = errors.substr(0, errors.find("\n* ", 1));
    if (text.compare(0, 2, "* ") == 0) {
        text.erase(0, 2);
    }
    // Every report is a single line, so its column says all.
    if (text.compare(0, 8, "Line 1, ") == 0) {
        text.erase(0, 8);
        if (!text.empty()) {
            text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
        }
    }
    std::string line;
    // Joins the lines with ": ", dropping the indent: "column 5\n  Syntax error: x\n" becomes
    // "column 5: Syntax error: x". The last newline has nothing after it and ends the loop; i is
    // set to next - 1 because the loop steps it once more.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            size_t next = text.find_first_not_of(' ', i + 1);
            if (next == std::string::npos) {
                break;
            }
            line += ": ";
            i = next - 1;
        } else {
            line += text[i];
        }
    }
    return line.empty() ? "not JSON" : line;
}

bool parseJson(const std::string& text, Json::Value& root, std::string& error) {
    Json::CharReaderBuilder builder;
    // Has to precede the strictRoot line, since it sets that option too. Strict mode also refuses
    // a repeated key, of which one value would otherwise be lost, and text after the first value.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // strictMode asks for an object or array at the top; the type is checked
    // below with a clearer message.
    builder["strictRoot"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
        error = firstParseError(errors);
        return false;
    }
    return true;
}

// The member `key` of `object` (an object), or null.
const Json::Value* member(const Json::Value& object, const char* key) {
    return object.find(key, key + std::strlen(key));
}

// Written as an integer in the text: a number like 1.0 or 1e3 is not one,
// so that it is shown as it was written.
bool isWholeNumber(const Json::Value& value) {
    // An unsigned value counts only if it fits in int64_t, so 9223372036854775808 is refused here
    // and asInt64 cannot throw in the callers.
    return value.type() == Json::intValue || (value.type() == Json::uintValue && value.isInt64());
}

// Leaves value unset on false; decodeFragment relies on that to mark a key as decoded only when
// its field was filled.
bool takeInteger(const Json::Value& object, const char* key, std::optional<int64_t>& value) {
    const Json::Value* found = member(object, key);
    if (found == nullptr || !isWholeNumber(*found)) {
        return false;
    }
    value = found->asInt64();
    return true;
}

bool takeString(const Json::Value& object, const char* key, std::optional<std::string>& value) {
    const Json::Value* found = member(object, key);
    if (found == nullptr || !found->isString()) {
        return false;
    }
    value = found->asString();
    return true;
}

}  // namespace

CycleReport::CycleReport() : version_(0) {}

Fragment CycleReport::decodeFragment(const Json::Value& value) {
    Fragment fragment;
    fragment.raw = value;
    // The lookups below need an object. Anything else stays kOther, with its content in raw and no
    // keys listed.
    if (!value.isObject()) {
        return fragment;
    }
    // Keys whose values went into a field, or equal their twin; the loop at the end lists every
    // other key.
    std::set<std::string> decoded;
    const Json::Value* result = member(value, "5");
    // Only the text "99" marks an error record: the integer 99 makes a task whose result is 99.
    if (result != nullptr && result->isString() && result->asString() == "99") {
        fragment.kind = Fragment::kError;
        decoded.insert("5");
        if (takeInteger(value, "84", fragment.taskId)) decoded.insert("84");
        if (takeInteger(value, "4", fragment.code)) decoded.insert("4");
        if (takeString(value, "47", fragment.message)) decoded.insert("47");
        // Without a usable "0" there is nothing to compare "41" with, so "41" then stays among the
        // other keys.
        if (takeInteger(value, "0", fragment.start)) {
            decoded.insert("0");
            std::optional<int64_t> written;
            // Written once; a differing "41" is shown as it is.
            if (takeInteger(value, "41", written) && *written == *fragment.start) {
                decoded.insert("41");
            }
        }
    } else if (result != nullptr && isWholeNumber(*result)) {
        fragment.kind = Fragment::kTask;
        fragment.result = result->asInt64();
        decoded.insert("5");
        if (takeInteger(value, "0", fragment.start)) decoded.insert("0");
        if (takeInteger(value, "41", fragment.end)) decoded.insert("41");
        if (takeString(value, "7", fragment.type)) decoded.insert("7");
        if (takeString(value, "4", fragment.hash)) decoded.insert("4");
        // "83" is read first because it serves as twin or as fallback. With "84" 7 and "83" 8 the
        // id is 7 and "83" is listed as undecoded; with "83" 8 alone the id is 8.
        std::optional<int64_t> id83;
        const bool has83 = takeInteger(value, "83", id83);
        if (takeInteger(value, "84", fragment.taskId)) {
            decoded.insert("84");
            // The id twice; a differing "83" is shown as it is.
            if (has83 && *id83 == *fragment.taskId) {
                decoded.insert("83");
            }
        } else if (has83) {
            fragment.taskId = id83;
            decoded.insert("83");
        }
    }
    // For kOther nothing was decoded, so all keys are listed, "5" included.
    for (const std::string& key : value.getMemberNames()) {
        if (decoded.count(key) == 0) {
            fragment.otherKeys.push_back(key);
        }
    }
    return fragment;
}

bool CycleReport::parse(const std::string& text, std::string& error) {
    Json::Value root;
    if (!parseJson(text, root, error)) {
        return false;
    }
    if (!root.isObject()) {
        error = "not a JSON object";
        return false;
    }
    const Json::Value* fragments = member(root, "35");
    if (fragments == nullptr || !fragments->isArray()) {
        error = fragments == nullptr ? "no fragment array \"35\"" : "\"35\" is not an array";
        return false;
    }
    const Json::Value* version = member(root, "43");
    // Zero is accepted. The upper limit is that of int64_t, through isWholeNumber, although
    // version_ is unsigned.
    if (version == nullptr || !isWholeNumber(*version) || version->asInt64() < 0) {
        error = version == nullptr ? "no rule-set version \"43\""
                                   : "\"43\" is not a rule-set version (an unsigned integer)";
        return false;
    }
    std::vector<Fragment> decoded;
    for (const Json::Value& fragment : *fragments) {
        decoded.push_back(decodeFragment(fragment));
    }
    std::vector<std::string> others;
    for (const std::string& key : root.getMemberNames()) {
        if (key != "35" && key != "43") {
            others.push_back(key);
        }
    }
    // Members change only from here on, after the last check, so a failed parse keeps the previous
    // report. version points into root and is therefore read before root is swapped away.
    version_ = version->asUInt64();
    fragments_.swap(decoded);
    otherKeys_.swap(others);
    raw_.swap(root);
    return true;
}

}  // namespace qelreport
