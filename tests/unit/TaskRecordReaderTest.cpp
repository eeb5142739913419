// Stored task records read back exactly as the library's JSON reader reads
// them, whether in the form the tasks write or not.
#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "database/TTaskRecordReader.h"
#include "observer/TError.h"

namespace {

// Builds a record with the members in the order in which the tasks write them, the form that can
// be read directly. Nothing is escaped or checked, so a case can pass broken settings, a comment,
// extra members or an escape sequence through the arguments.
std::string record(const std::string& type, const std::string& settings,
                   const std::string& id = "4") {
    return "{\"taskType\":\"" + type + "\",\"id\":" + id +
           ",\"enabled\":1,\"securityLevel\":2,\"maxRunCount\":-1,\"settings\":" + settings + "}";
}

// `levels` nested arrays.
std::string nested(unsigned levels) {
    // For example, nested(3) gives "[[[]]]".
    return std::string(levels, '[') + std::string(levels, ']');
}

// The whole text through the library's reader, as the task factory reads it.
bool libraryReads(const std::string& text, Json::Value& value) {
    // A text can be refused in two ways: parse() returns false for a syntax error and throws when
    // the nesting exceeds the limit. Both count as not read.
    try {
        return qel::newJsonReader(false)->parse(text.data(), text.data() + text.size(), &value,
                                                nullptr);
    } catch (const Json::Exception&) {
        return false;
    }
}

TEST(TaskRecordReader, ReadsEveryTextAsTheLibrarysReader) {
    const unsigned limit = qel::kJsonNestingLimit;
    struct Case {
        const char* name;
        std::string text;
        // Read without the JSON reader: a value the JSON reader makes
        // carries its offset in the text, one built directly does not.
        bool direct;
    };
    // The cases marked true keep to the written form and vary only in their values. The others
    // each depart from it in some way, and must still give the library's answer, whether that is a
    // value or a refusal.
    const Case cases[] = {
        {"update task", record("update", "{}"), true},
        {"settings", record("list_mounts", "{\"ns\":1}"), true},
        {"settings with braces and escapes in strings",
         record("list_dir", "{\"paths\":[\"/a}b\",\"c\\\"]d\",\"\\u00e9\"],\"x\":{\"y\":[1,2.5]}}"),
         true},
        {"settings that are no object", record("stat", "[1,\"a\"]"), true},
        {"32-bit extremes",
         "{\"taskType\":\"x\",\"id\":-2147483648,\"enabled\":0,\"securityLevel\":2147483647,"
         "\"maxRunCount\":-0,\"settings\":7}",
         true},
        {"blank before the closing brace", record("update", "{\"a\":1} \n"), true},
        // Inside the record the settings sit one level below the top.
        {"settings at the deepest the record allows", record("update", nested(limit - 1)), true},
        {"settings one level too deep for the record", record("update", nested(limit)), false},
        {"settings beyond the limit", record("update", nested(limit + 1)), false},
        {"text after the record", record("update", "{}") + "\n", false},
        {"a second closing brace", record("update", "{}") + "}", false},
        {"line comment over the closing brace", record("update", "{} // note"), false},
        {"block comment in the settings", record("update", "{/* none */}"), false},
        {"member after the settings", record("update", "{},\"id\":5"), false},
        {"type in capitals", record("UPDATE", "{}"), false},
        {"escaped type", record("upd\\u0061te", "{}"), false},
        {"empty type", record("", "{}"), false},
        {"id beyond 32 bits", record("update", "{}", "2147483648"), false},
        {"id with a leading zero", record("update", "{}", "07"), false},
        {"id with a fraction", record("update", "{}", "1.0"), false},
        {"members in another order",
         "{\"id\":4,\"taskType\":\"update\",\"enabled\":1,\"securityLevel\":2,\"maxRunCount\":-1,"
         "\"settings\":{}}",
         false},
        {"cut short", record("update", "{}").substr(0, 30), false},
        {"no closing brace", record("update", "12").substr(0, record("update", "12").size() - 1),
         false},
        {"no settings value", "{\"taskType\":\"update\",\"id\":4,\"enabled\":1,\"securityLevel\":2,"
                              "\"maxRunCount\":-1,\"settings\":}",
         false},
        {"empty", "", false},
    };
    // One reader serves all the cases, so anything left over from one text would show as a
    // difference in a later one. Each result is used only before the next call to read().
    qel::TTaskRecordReader reader;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value expected;
        const bool expectedRead = libraryReads(c.text, expected);
        const Json::Value* read = reader.read(c.text.data(), c.text.size());
        // The reader must neither refuse a text that the library accepts nor accept one that the
        // library refuses.
        ASSERT_EQ(expectedRead, read != nullptr);
        // Nothing is left to compare for a refused text. Its `direct` mark is not looked at
        // either.
        if (read == nullptr) {
            continue;
        }
        // The comparison covers type and content but not the offsets, so values made in the two
        // ways can be equal. That is why the way of reading needs its own check below.
        EXPECT_TRUE(expected == *read) << read->toStyledString();
        static const char kId[] = "id";
        // find() takes the key as a begin and an end pointer, so kId + 2 leaves out the
        // terminating null. It may not be called on an array or a number, hence the test for an
        // object.
        const Json::Value* id = read->isObject() ? read->find(kId, kId + 2) : nullptr;
        ASSERT_NE(nullptr, id);
        // Inside an object no value can start at offset 0, so two zeros mean that the JSON reader
        // did not make this one. In the "update task" text, the reader would give the id 4 the
        // offsets 26 and 27.
        EXPECT_EQ(c.direct, id->getOffsetStart() == 0 && id->getOffsetLimit() == 0);
    }
}

}  // namespace
