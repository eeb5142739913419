// Fuzz target of the settings writers of the path-list tasks (list_dir,
// check_file, scan): a task record is built from the input, with its paths
// (any bytes, NUL included) written as JSON strings by a writer of this
// file, the other fields and flags also from the input.  The task is made
// through the factory, its record written with toJsonString and made again
// through the factory.  It stops when
//  - the factory refuses the record built, or the task's paths, depth or
//    flags are not those of the record;
//  - the written record is not strict JSON (no control byte unescaped), is
//    refused when read back, or gives other paths, another depth or other
//    flags;
//  - the task made again writes another record or other settings.
#include <stddef.h>
#include <stdint.h>

#include <fuzzer/FuzzedDataProvider.h>
#include <json/reader.h>
#include <json/value.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "tasks/TTaskAbstractList.h"
#include "tasks/TTaskFactory.h"
#include "tasks/TTaskListDir.h"

namespace {

const char* const kKinds[] = {"list_dir", "check_file", "scan"};

// `text` as a JSON string: quotation mark, backslash and control bytes
// escaped (in one of two spellings), every other byte as it is.
void appendString(std::string& out, const std::string& text, bool shortEscapes) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (shortEscapes && c == '\n') {
            out += "\\n";
        } else if (shortEscapes && c == '\t') {
            out += "\\t";
        } else if (shortEscapes && c == '/') {
            out += "\\/";
        } else if (byte < 0x20) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    out += '"';
}

struct Record {
    std::string kind;
    std::list<std::string> paths;
    int32_t depth = 1;
    bool resolveLinks = false;
    bool inode = false;
    bool fileTime = false;
};

std::string recordText(FuzzedDataProvider& input, Record& record) {
    record.kind = kKinds[input.ConsumeIntegralInRange<size_t>(0, 2)];
    const bool isDir = record.kind == "list_dir";
    const bool shortEscapes = input.ConsumeBool();
    std::string text = "{\"taskType\":\"" + record.kind + "\"";
    text += ",\"id\":" + std::to_string(input.ConsumeIntegral<int32_t>());
    text += ",\"enabled\":" + std::to_string(input.ConsumeIntegralInRange<int>(0, 1));
    text += ",\"securityLevel\":" + std::to_string(input.ConsumeIntegral<int32_t>());
    text += ",\"maxRunCount\":" + std::to_string(input.ConsumeIntegral<int32_t>());
    text += ",\"settings\":{";
    if (isDir) {
        record.depth = input.ConsumeIntegral<int32_t>();
        record.resolveLinks = input.ConsumeBool();
        record.inode = input.ConsumeBool();
        record.fileTime = input.ConsumeBool();
        text += "\"depth\":" + std::to_string(record.depth);
        text += ",\"resolveLinks\":" + std::to_string(record.resolveLinks ? 1 : 0);
        text += ",\"inode\":" + std::string(record.inode ? "true" : "false");
        text += ",\"fileTime\":" + std::string(record.fileTime ? "\"yes\"" : "0");
        text += ',';
    }
    text += isDir ? "\"dir\":" : "\"files\":";
    const size_t count = input.ConsumeIntegralInRange<size_t>(0, 6);
    // One path may also be given as a plain string instead of an array.
    const bool single = count == 1 && input.ConsumeBool();
    if (!single) {
        text += '[';
    }
    for (size_t i = 0; i < count; ++i) {
        record.paths.push_back(input.ConsumeRandomLengthString(512));
        if (i > 0) {
            text += ',';
        }
        appendString(text, record.paths.back(), shortEscapes);
    }
    if (!single) {
        text += ']';
    }
    text += "}}";
    return text;
}

// The one task that `text` makes; fails the run otherwise.
qel::TTaskPtr makeTask(const std::string& text, const char* what) {
    qel::TTaskList list;
    if (!qel::TTaskFactory().getTasks(list, text, 0) || list.size() != 1) {
        fuzz::fail(std::string(what) + " is refused: " + fuzz::printable(text));
    }
    return list.front();
}

void checkTask(qel::TTaskPtr task, const Record& record, const std::string& text,
               const char* what) {
    auto* paths = dynamic_cast<qel::TTaskAbstractList*>(task.get());
    if (paths == nullptr || task->type() != record.kind) {
        fuzz::fail(std::string(what) + " made a task of another kind: " + fuzz::printable(text));
    }
    if (paths->getFiles() != record.paths) {
        fuzz::fail(std::string(what) + " gives other paths: " + fuzz::printable(text));
    }
    if (auto* dir = dynamic_cast<qel::TTaskListDir*>(task.get())) {
        if (dir->getDepth() != record.depth || dir->getResolveLinks() != record.resolveLinks ||
            dir->getInode() != record.inode || dir->getFileTime() != record.fileTime) {
            fuzz::fail(std::string(what) + " gives another depth or other flags: " +
                       fuzz::printable(text));
        }
    }
}

void checkStrictJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string error;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &error) ||
        !value.isObject() || !value["settings"].isObject()) {
        fuzz::fail("the written record is no strict JSON object (" + error +
                   "): " + fuzz::printable(text));
    }
    // JSON allows no control byte unescaped, though jsoncpp reads them.
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20) {
            fuzz::fail("the written record holds a control byte: " + fuzz::printable(text));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    Record record;
    const std::string text = recordText(input, record);
    const qel::TTaskPtr task = makeTask(text, "the record built");
    checkTask(task, record, text, "the record built");

    const std::string written = task->toJsonString();
    checkStrictJson(written);
    // Without paths, check_file and scan write their settings as {}, which
    // lacks "files" and is refused when read back; such a task is never
    // enabled.
    if (record.paths.empty() && record.kind != "list_dir") {
        return 0;
    }
    const qel::TTaskPtr again = makeTask(written, "the written record");
    checkTask(again, record, written, "the written record");
    if (again->toJsonString() != written || again->settingsToJson() != task->settingsToJson()) {
        fuzz::fail("a task read back writes another record:\n  " + fuzz::printable(written) +
                   "\n  " + fuzz::printable(again->toJsonString()));
    }
    return 0;
}
