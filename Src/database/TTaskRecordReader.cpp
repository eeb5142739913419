#include "database/TTaskRecordReader.h"

#include <stdint.h>
#include <string.h>

#include "observer/TError.h"

namespace qel {

namespace {

// Consumes `literal` at `at`.
bool skipLiteral(const char*& at, const char* end, const char* literal) {
    const size_t length = strlen(literal);
    if (static_cast<size_t>(end - at) < length || memcmp(at, literal, length) != 0) {
        return false;
    }
    at += length;
    return true;
}

// Consumes a decimal integer without leading zeros that fits 32 bits: what
// the JSON reader makes an integer value of, as the tasks write them.
bool readInt(const char*& at, const char* end, int32_t& value) {
    const char* p = at;
    const bool negative = p < end && *p == '-';
    if (negative) {
        ++p;
    }
    const char* digits = p;
    int64_t magnitude = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > INT64_C(2147483648)) {
            return false;
        }
        ++p;
    }
    if (p == digits || (*digits == '0' && p - digits > 1)) {
        return false;
    }
    const int64_t signedValue = negative ? -magnitude : magnitude;
    if (signedValue > INT32_MAX) {
        return false;
    }
    value = static_cast<int32_t>(signedValue);
    at = p;
    return true;
}

bool contains(const char* begin, const char* end, const char* pair) {
    for (const char* p = begin; p + 1 < end; ++p) {
        if (p[0] == pair[0] && p[1] == pair[1]) {
            return true;
        }
    }
    return false;
}

// Levels of nesting of `value`, itself included.
unsigned depthOf(const Json::Value& value) {
    unsigned deepest = 0;
    if (value.isArray() || value.isObject()) {
        for (const Json::Value& member : value) {
            const unsigned depth = depthOf(member);
            deepest = depth > deepest ? depth : deepest;
        }
    }
    return deepest + 1;
}

}  // namespace

TTaskRecordReader::TTaskRecordReader()
    : reader(newJsonReader(false)),
      valueReader(newJsonReader(false, true)),
      written(Json::objectValue) {}

TTaskRecordReader::~TTaskRecordReader() {}

const Json::Value* TTaskRecordReader::read(const char* text, size_t length) {
    try {
        if (readWritten(text, length)) {
            return &written;
        }
        return reader->parse(text, text + length, &other, nullptr) ? &other : nullptr;
    } catch (const Json::Exception&) {
        // Nested too deeply.
        return nullptr;
    }
}

bool TTaskRecordReader::readWritten(const char* text, size_t length) {
    const char* at = text;
    // The closing brace ends the text: whatever the JSON reader would skip
    // after it is left to the JSON reader.
    const char* end = text + length;
    if (length == 0 || end[-1] != '}' || !skipLiteral(at, end, "{\"taskType\":\"")) {
        return false;
    }
    const char* type = at;
    while (at < end && ((*at >= 'a' && *at <= 'z') || *at == '_')) {
        ++at;
    }
    const char* typeEnd = at;
    int32_t id = 0;
    int32_t enabled = 0;
    int32_t securityLevel = 0;
    int32_t maxRunCount = 0;
    if (typeEnd == type || !skipLiteral(at, end, "\",\"id\":") || !readInt(at, end, id) ||
        !skipLiteral(at, end, ",\"enabled\":") || !readInt(at, end, enabled) ||
        !skipLiteral(at, end, ",\"securityLevel\":") || !readInt(at, end, securityLevel) ||
        !skipLiteral(at, end, ",\"maxRunCount\":") || !readInt(at, end, maxRunCount) ||
        !skipLiteral(at, end, ",\"settings\":") || at >= end - 1) {
        return false;
    }
    const char* settingsEnd = end - 1;
    if (settingsEnd - at == 2 && at[0] == '{' && at[1] == '}') {
        settings = Json::Value(Json::objectValue);
    } else {
        // A comment after the value could run on over the closing brace in
        // the whole text; the tasks write none.
        if (contains(at, settingsEnd, "//") || contains(at, settingsEnd, "/*") ||
            !valueReader->parse(at, settingsEnd, &settings, nullptr)) {
            return false;
        }
        // Inside the record the settings sit one level deeper than alone;
        // at the limit only the whole text tells, by being refused.
        if (depthOf(settings) >= kJsonNestingLimit) {
            return false;
        }
    }
    // Keys that need no copy of their own; after the first record they are
    // only found again.
    written[Json::StaticString("taskType")] = std::string(type, typeEnd);
    written[Json::StaticString("id")] = id;
    written[Json::StaticString("enabled")] = enabled;
    written[Json::StaticString("securityLevel")] = securityLevel;
    written[Json::StaticString("maxRunCount")] = maxRunCount;
    written[Json::StaticString("settings")].swap(settings);
    return true;
}

}  // namespace qel
