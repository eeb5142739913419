#include "observer/TError.h"

#include <time.h>

#include <exception>
#include <memory>

#include <json/reader.h>

#include "utils/QelLog.h"

namespace qel {

const unsigned kJsonNestingLimit = 40;

TError::TError(int32_t taskId, int32_t code) : taskId(taskId), code(code) {}

TError::~TError() {}

void TError::generateReport(Json::Value& fragment) {
    try {
        const Json::Int64 now = static_cast<Json::Int64>(time(nullptr));
        fragment["5"] = "99";
        fragment["84"] = taskId;
        fragment["4"] = code;
        fragment["0"] = now;
        fragment["41"] = now;
    } catch (const Json::Exception& e) {
        QEL_WARN_JSON("TError::generateReport", e);
    }
}

std::unique_ptr<Json::CharReader> newJsonReader(bool collectComments, bool failIfExtra) {
    // Every setting is given, so that none is left to the library's default.
    static const char* const kOff[] = {"allowTrailingCommas", "strictRoot",
                                       "allowDroppedNullPlaceholders", "allowNumericKeys",
                                       "allowSingleQuotes", "rejectDupKeys",
                                       "allowSpecialFloats", "skipBom"};
    Json::CharReaderBuilder builder;
    builder["collectComments"] = collectComments;
    builder["allowComments"] = true;
    for (const char* setting : kOff) {
        builder[setting] = false;
    }
    builder["failIfExtra"] = failIfExtra;
    builder["stackLimit"] = kJsonNestingLimit;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

namespace {

// Setting a reader up costs more than parsing a task record, and a reader
// keeps state while it parses, so each thread keeps one of its own.
Json::CharReader& threadReader() {
    thread_local std::unique_ptr<Json::CharReader> reader(newJsonReader(false));
    return *reader;
}

}  // namespace

boost::shared_ptr<Json::Value> strToJson(const std::string& text) {
    boost::shared_ptr<Json::Value> result(new Json::Value());
    if (text.empty()) {
        return result;
    }
    try {
        std::string errors;
        if (!threadReader().parse(text.data(), text.data() + text.size(), result.get(), &errors)) {
            QEL_WARN(errors);
            throw std::exception();
        }
    } catch (const Json::Exception& e) {
        QEL_WARN_JSON("qel::strToJson", e);
        throw std::exception();
    } catch (const std::exception&) {
        QEL_WARN("Invalid JSON of size " << text.size());
        throw std::exception();
    }
    return result;
}

}  // namespace qel
