/*
 * Turns requests and replies into framed JSON bodies and back, with checks on size, nesting and
 * member types. A sender builds a value with the make functions, writes it as a body and puts the
 * body's length in the frame header. A receiver checks that header, parses the body, then takes
 * members out through the typed getters. The functions share no mutable state, and failures,
 * including jsoncpp's exceptions while writing or parsing a body, come back as false.
 */
#include "KovWire.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstring>
#include <exception>
#include <limits>
#include <memory>

namespace kov {

const char* const kClientCalls[] = {
    "registerClient", "unregisterClient", "getSecurityLevel", "getUpdate",
    "updateFeedback", "checkFile",        "getHeuristicPackSize", "checkFiles",
    "checkContent",   "sendReportString", "addToLog",
};
const std::size_t kClientCallCount = sizeof kClientCalls / sizeof kClientCalls[0];

// The match is exact and case-sensitive, so control names such as "ctl.status" give false.
bool isClientCall(const std::string& name) {
    for (std::size_t i = 0; i < kClientCallCount; ++i) {
        if (name == kClientCalls[i]) {
            return true;
        }
    }
    return false;
}

// Shifting fixes the byte order whatever the host's own: size 258 is written as 0, 0, 1, 2.
void putFrameHeader(std::uint32_t size, unsigned char header[kFrameHeaderBytes]) {
    header[0] = static_cast<unsigned char>(size >> 24);
    header[1] = static_cast<unsigned char>(size >> 16);
    header[2] = static_cast<unsigned char>(size >> 8);
    header[3] = static_cast<unsigned char>(size);
}

bool parseFrameHeader(const unsigned char header[kFrameHeaderBytes], std::uint32_t& size) {
    // Each byte is widened before shifting, because a first byte of 0x80 or more shifted by 24
    // would overflow a signed int.
    size = (static_cast<std::uint32_t>(header[0]) << 24) |
           (static_cast<std::uint32_t>(header[1]) << 16) |
           (static_cast<std::uint32_t>(header[2]) << 8) | static_cast<std::uint32_t>(header[3]);
    return size >= 1 && size <= kMaxFrameBytes;
}

bool writeMessage(const Json::Value& message, std::string& body) {
    try {
        Json::StreamWriterBuilder builder;
        // No indentation makes the writer leave out line breaks and padding.
        builder["indentation"] = "";
        // Bytes pass unchanged instead of being decoded as UTF-8, which
        // would replace invalid sequences (see the header).
        builder["emitUTF8"] = true;
        body = Json::writeString(builder, message);
    } catch (const std::exception&) {
        return false;
    }
    return !body.empty() && body.size() <= kMaxFrameBytes;
}

namespace {

// A byte as writeMessage's writer puts it in a string: escaped with a
// backslash, as \u00XX (the other control bytes), or as it is.
char shortEscape(unsigned char c) {
    switch (c) {
        case '"': return '"';
        case '\\': return '\\';
        case '\b': return 'b';
        case '\f': return 'f';
        case '\n': return 'n';
        case '\r': return 'r';
        case '\t': return 't';
        default: return 0;
    }
}

// Must count exactly what appendQuoted emits, since the frame limit is checked against this sum.
// The 2 is for the quotes; a newline costs 2 bytes, byte 0x01 costs 6 and a letter 1, so "a"
// followed by a newline gives 5.
std::size_t quotedSize(const char* text, std::size_t size) {
    std::size_t total = 2;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        total += shortEscape(c) != 0 ? 2 : c < 0x20 ? 6 : 1;
    }
    return total;
}

// Copies stretches of plain bytes in one append instead of byte by byte. run marks the start of
// the stretch not yet copied; an escaped byte flushes it and moves run past itself.
void appendQuoted(std::string& out, const char* text, std::size_t size) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    const char* run = text;
    const char* end = text + size;
    for (const char* p = text; p != end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const char escape = shortEscape(c);
        if (escape == 0 && c >= 0x20) {
            continue;
        }
        out.append(run, p);
        run = p + 1;
        out += '\\';
        if (escape != 0) {
            out += escape;
        } else {
            out += "u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    // The bytes after the last escape are still pending here, or the whole text if nothing was
    // escaped.
    out.append(run, end);
    out += '"';
}

}  // namespace

bool writeMessageWith(const Json::Value& message, const char* key, const std::string& value,
                      std::string& body) {
    std::string head;
    // The object test comes first because isMember is meant for objects. A key already present is
    // refused, since the strict parser on the other side rejects duplicates.
    if (!message.isObject() || message.isMember(key) || !writeMessage(message, head) ||
        head.size() < 2 || head.back() != '}') {
        return false;
    }
    const std::size_t keySize = std::strlen(key);
    const bool empty = message.empty();
    // The closing brace is already counted in head. For {"call":"x"} (12 bytes) with key "text"
    // and value "a", the sum is 12 + 1 + 6 + 1 + 3 = 23.
    const std::size_t size = head.size() + (empty ? 0 : 1) + quotedSize(key, keySize) + 1 +
                             quotedSize(value.data(), value.size());
    // Checked before the body is built, so an oversized value is refused without being copied.
    if (size > kMaxFrameBytes) {
        return false;
    }
    body.clear();
    body.reserve(size);
    // Drops the closing brace so the new member can go inside the object; the brace is put back at
    // the end.
    body.append(head, 0, head.size() - 1);
    if (!empty) {
        body += ',';
    }
    appendQuoted(body, key, keySize);
    body += ':';
    appendQuoted(body, value.data(), value.size());
    body += '}';
    return true;
}

bool parseMessage(const std::string& body, Json::Value& message, std::string& error) {
    try {
        Json::CharReaderBuilder builder;
        // Strict mode rejects comments, duplicate keys and trailing text. It resets the settings,
        // so the depth limit has to be set after it.
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        builder["stackLimit"] = kMaxDepth;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value parsed;
        std::string reason;
        if (!reader->parse(body.data(), body.data() + body.size(), &parsed, &reason)) {
            // jsoncpp's messages span lines; one line is enough here.
            std::size_t end = reason.find('\n');
            error = "bad JSON: " + reason.substr(0, end);
            return false;
        }
        if (!parsed.isObject()) {
            error = "not a JSON object";
            return false;
        }
        // Swapping hands over the parsed tree without copying it, and message keeps its old
        // content on every failure path.
        message.swap(parsed);
        return true;
    } catch (const std::exception& e) {
        // The depth limit is reported by an exception.
        error = std::string("bad JSON: ") + e.what();
        return false;
    }
}

bool getInt(const Json::Value& object, const char* key, std::int64_t min, std::int64_t max,
            std::int64_t& value) {
    // find does not insert a missing member, unlike operator[] on a mutable value. The object test
    // keeps it from being called on an array or a scalar.
    const Json::Value* member = object.isObject() ? object.find(key, key + std::strlen(key))
                                                  : nullptr;
    if (member == nullptr || !member->isInt64()) {
        return false;
    }
    std::int64_t v = member->asInt64();
    if (v < min || v > max) {
        return false;
    }
    value = v;
    return true;
}

bool getInt(const Json::Value& object, const char* key, int& value) {
    std::int64_t v = 0;
    // Limiting the range to int here means the cast below cannot change the number.
    if (!getInt(object, key, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                v)) {
        return false;
    }
    value = static_cast<int>(v);
    return true;
}

bool getString(const Json::Value& object, const char* key, std::string& value) {
    const Json::Value* member = object.isObject() ? object.find(key, key + std::strlen(key))
                                                  : nullptr;
    if (member == nullptr || !member->isString()) {
        return false;
    }
    value = member->asString();
    return true;
}

bool getBool(const Json::Value& object, const char* key, bool& value) {
    const Json::Value* member = object.isObject() ? object.find(key, key + std::strlen(key))
                                                  : nullptr;
    if (member == nullptr || !member->isBool()) {
        return false;
    }
    value = member->asBool();
    return true;
}

Json::Value makeRequest(const char* call) {
    Json::Value request(Json::objectValue);
    request["call"] = call;
    return request;
}

Json::Value makeOkReply() {
    Json::Value reply(Json::objectValue);
    reply["ok"] = true;
    return reply;
}

Json::Value makeErrorReply(const std::string& error) {
    Json::Value reply(Json::objectValue);
    reply["ok"] = false;
    reply["error"] = error;
    return reply;
}

bool isOkReply(const Json::Value& reply, std::string& error) {
    bool ok = false;
    // A missing or non-boolean "ok" counts as failure, so a malformed reply is not taken for
    // success.
    if (!getBool(reply, "ok", ok)) {
        error = "reply without \"ok\"";
        return false;
    }
    if (!ok) {
        // A failure always carries a reason the caller can log, even when
        // the service sent an empty one.
        if (!getString(reply, "error", error) || error.empty()) {
            error = "failed without a reason";
        }
        return false;
    }
    return true;
}

}  // namespace kov
