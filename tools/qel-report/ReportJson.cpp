/*
 * Builds the JSON form of a parsed report, with a named key for each decoded value. The overload
 * for a report writes the origin and version, then calls the overload for a fragment on each
 * fragment in order and collects the results in an array. compact() is independent of both: it
 * writes any JSON value as one line.
 */
#include "ReportJson.h"

#include <memory>
#include <sstream>

#include <json/writer.h>

#include "Duration.h"
#include "UtcTime.h"

namespace qelreport {

namespace {

// An absent value becomes a default Json::Value, which is null, so the key stays in the output.
// The two helpers below do the same.
Json::Value integer(const std::optional<int64_t>& value) {
    return value ? Json::Value(static_cast<Json::Int64>(*value)) : Json::Value();
}

Json::Value text(const std::optional<std::string>& value) {
    return value ? Json::Value(*value) : Json::Value();
}

Json::Value isoTime(const std::optional<int64_t>& value) {
    return value ? Json::Value(utcTime(*value)) : Json::Value();
}

// `raw` has to be an object when `keys` is not empty, since jsoncpp looks up members by name only
// in an object or null.
Json::Value others(const Json::Value& raw, const std::vector<std::string>& keys) {
    Json::Value members(Json::objectValue);
    for (const std::string& key : keys) {
        members[key] = raw[key];
    }
    return members;
}

}  // namespace

std::string ReportJson::compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["commentStyle"] = "None";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

Json::Value ReportJson::decoded(const Fragment& fragment) {
    Json::Value out(Json::objectValue);
    switch (fragment.kind) {
    case Fragment::kTask:
        out["kind"] = "task";
        out["taskId"] = integer(fragment.taskId);
        out["type"] = text(fragment.type);
        out["start"] = isoTime(fragment.start);
        out["end"] = isoTime(fragment.end);
        // Needs both times; a start of 100 and an end of 40 give -60, and a missing one gives
        // null.
        out["seconds"] = fragment.start && fragment.end
                             ? Duration(*fragment.start, *fragment.end).json()
                             : Json::Value();
        out["hash"] = text(fragment.hash);
        out["result"] = integer(fragment.result);
        break;
    case Fragment::kError:
        out["kind"] = "error";
        out["taskId"] = integer(fragment.taskId);
        out["code"] = integer(fragment.code);
        out["message"] = text(fragment.message);
        out["time"] = isoTime(fragment.start);
        break;
    case Fragment::kOther:
        out["kind"] = "other";
        // An object's undecoded members go under "other" below, but a bare value such as 5 has no
        // keys, so it is kept whole here.
        if (!fragment.raw.isObject()) {
            out["value"] = fragment.raw;
        }
        break;
    }
    if (!fragment.otherKeys.empty()) {
        out["other"] = others(fragment.raw, fragment.otherKeys);
    }
    return out;
}

Json::Value ReportJson::decoded(const InputRecord& record, const CycleReport& report) {
    Json::Value out(Json::objectValue);
    out["source"] = record.source;
    out[record.fromDatabase ? "row" : "line"] = static_cast<Json::Int64>(record.position);
    if (record.fromDatabase) {
        // A row without a time still gets the key, as null; a line gets no such key.
        out["recorded"] = record.recorded.empty() ? Json::Value() : Json::Value(record.recorded);
    }
    out["version"] = static_cast<Json::UInt64>(report.version());
    // The reference points into `out`, so the fragments are appended in place, and a report
    // without any has an empty array rather than null.
    Json::Value& fragments = out["fragments"] = Json::Value(Json::arrayValue);
    for (const Fragment& fragment : report.fragments()) {
        fragments.append(decoded(fragment));
    }
    if (!report.otherKeys().empty()) {
        out["other"] = others(report.raw(), report.otherKeys());
    }
    return out;
}

}  // namespace qelreport
