#include "ChangeWriter.h"

#include "ReportJson.h"
#include "TerminalText.h"

namespace qelreport {

namespace {

const char kArrow[] = " \xe2\x86\x92 ";  // U+2192

std::string shown(const std::string& text) {
    return qeltools::terminalText(text);
}

const char* kindName(TextChange::Kind kind) {
    switch (kind) {
    case TextChange::kAdded:
        return "added";
    case TextChange::kRemoved:
        return "removed";
    case TextChange::kChanged:
        return "changed";
    case TextChange::kNote:
        break;
    }
    return "note";
}

// ": ATTRIBUTE VALUE" of an item added or removed, if it has a value.
std::string value(const TextChange& change, const std::string& text) {
    if (text.empty()) {
        return std::string();
    }
    return ": " + (change.attribute.empty() ? std::string() : change.attribute + " ") + shown(text);
}

bool sameItem(const TextChange& a, const TextChange& b) {
    return a.kind == TextChange::kChanged && b.kind == TextChange::kChanged && a.item == b.item &&
           a.key == b.key && a.code == b.code;
}

Json::Value textOrNull(const std::string& text) {
    return text.empty() ? Json::Value() : Json::Value(shown(text));
}

}  // namespace

ChangeWriter::ChangeWriter(bool json, std::ostream& out)
    : json_(json), out_(out), cycleHasChanges_(false) {}

std::string ChangeWriter::line(const std::vector<TextChange>& changes, size_t first,
                               size_t count) {
    const TextChange& change = changes[first];
    const std::string code = change.code.empty() ? std::string() : change.code + " ";
    switch (change.kind) {
    case TextChange::kAdded:
        return "+ " + change.item + " " + code + shown(change.key) + value(change, change.after);
    case TextChange::kRemoved:
        return "- " + change.item + " " + code + shown(change.key) + value(change, change.before);
    case TextChange::kNote:
        return "! " + change.item + " at " + shown(change.key);
    case TextChange::kChanged:
        break;
    }
    std::string text = "~ " + change.item + " " + code + shown(change.key) + ": ";
    for (size_t i = first; i < first + count; ++i) {
        if (i > first) {
            text += ", ";
        }
        text += changes[i].attribute + " " + shown(changes[i].before) + kArrow +
                shown(changes[i].after);
    }
    return text;
}

Json::Value ChangeWriter::json(const ChangeContext& context, const TextChange& change) {
    Json::Value out(Json::objectValue);
    out["row"] = static_cast<Json::Int64>(context.row);
    out["time"] = context.recorded.empty() ? Json::Value() : Json::Value(context.recorded);
    out["against"] = static_cast<Json::Int64>(context.against);
    out["taskId"] = static_cast<Json::Int64>(context.taskId);
    out["type"] = shown(context.type);
    out["change"] = kindName(change.kind);
    out["item"] = change.item;
    out["key"] = shown(change.key);
    out["attribute"] = textOrNull(change.attribute);
    out["before"] = textOrNull(change.before);
    out["after"] = textOrNull(change.after);
    out["code"] = textOrNull(change.code);
    return out;
}

std::string ChangeWriter::heading() const {
    return "row " + std::to_string(cycle_.row) +
           (cycle_.recorded.empty() ? "" : ", recorded " + cycle_.recorded);
}

void ChangeWriter::beginCycle(const ChangeContext& context) {
    cycle_ = context;
    cycleHasChanges_ = false;
}

void ChangeWriter::write(const ChangeContext& context, const std::vector<TextChange>& changes) {
    if (changes.empty()) {
        return;
    }
    if (json_) {
        for (const TextChange& change : changes) {
            out_ << ReportJson::compact(json(context, change)) << '\n';
        }
        return;
    }
    if (!cycleHasChanges_) {
        out_ << heading() << ":\n";
        cycleHasChanges_ = true;
    }
    out_ << "  task " << context.taskId << " " << shown(context.type) << ", against row "
         << context.against << ":\n";
    for (size_t i = 0; i < changes.size();) {
        size_t count = 1;
        while (i + count < changes.size() && sameItem(changes[i], changes[i + count])) {
            ++count;
        }
        out_ << "    " << line(changes, i, count) << '\n';
        i += count;
    }
}

void ChangeWriter::endCycle(bool compared) {
    if (json_ || cycleHasChanges_) {
        return;
    }
    out_ << heading() << ": " << (compared ? "no change" : "nothing to compare with") << '\n';
}

}  // namespace qelreport
