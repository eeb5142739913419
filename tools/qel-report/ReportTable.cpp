#include "ReportTable.h"

#include <algorithm>

#include "Duration.h"
#include "ReportJson.h"
#include "TerminalText.h"
#include "TextTable.h"
#include "UtcTime.h"

namespace qelreport {

using qeltools::terminalJson;
using qeltools::terminalText;

namespace {

// The SHA-256 of an empty text: a scan that found nothing, for example.
const char kEmptyTextHash[] = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";

// Marks a value that applies to the row but is absent; cells that do not apply to a kind of
// fragment are left empty instead.
const char kMissing[] = "-";

// What ends the joined texts of a check_file task that reached their bound
// (64 KiB): the texts that fit whole, then ":<cut>".
const char kCutTexts[] = "<cut>";

bool textsCut(const std::string& hash) {
    const size_t last = hash.rfind(':');
    return hash.compare(last == std::string::npos ? 0 : last + 1, std::string::npos,
                        kCutTexts) == 0;
}

std::string number(const std::optional<int64_t>& value) {
    return value ? std::to_string(*value) : kMissing;
}

std::string timeCell(const std::optional<int64_t>& value) {
    return value ? utcTime(*value) : kMissing;
}

// The key is written as JSON too, so a line feed inside it becomes an escape and the note stays on
// one line.
std::string member(const Json::Value& raw, const std::string& key) {
    return terminalJson(ReportJson::compact(Json::Value(key)) + ": " +
                        ReportJson::compact(raw[key]));
}

void addOthers(TextTable& table, const Json::Value& raw, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        table.addNote(member(raw, key));
    }
}

std::string hashCell(const Fragment& fragment, bool fullHashes) {
    if (!fragment.hash) {
        return kMissing;
    }
    std::string cell =
        terminalText(fullHashes ? *fragment.hash : ReportTable::shortHash(*fragment.hash));
    if (*fragment.hash == kEmptyTextHash) {
        cell += " (empty text)";
    } else if (textsCut(*fragment.hash)) {
        const size_t texts = std::count(fragment.hash->begin(), fragment.hash->end(), ':');
        cell += " (" + std::to_string(texts) + (texts == 1 ? " text" : " texts") +
                ", the rest cut at 64 KiB)";
    }
    if (fragment.result && *fragment.result != 0) {
        cell += " result " + std::to_string(*fragment.result);
    }
    return cell;
}

void addFragment(TextTable& table, const Fragment& fragment, bool fullHashes) {
    switch (fragment.kind) {
    case Fragment::kTask: {
        const std::string took = fragment.start && fragment.end
                                     ? Duration(*fragment.start, *fragment.end).text() + " s"
                                     : kMissing;
        // The cells must follow the order of the heading row in format(), here and in the other
        // two cases.
        table.addRow({"task", number(fragment.taskId),
                      fragment.type ? terminalText(*fragment.type) : kMissing,
                      timeCell(fragment.start), timeCell(fragment.end), took,
                      hashCell(fragment, fullHashes)});
        break;
    }
    case Fragment::kError:
        // An error has a single time, held in `start`, so the end and duration cells stay empty.
        table.addRow({"error", number(fragment.taskId), "", timeCell(fragment.start), "", "",
                      "code " + number(fragment.code) + ": " +
                          (fragment.message ? terminalText(*fragment.message) : kMissing)});
        break;
    case Fragment::kOther:
        table.addRow({"?", "", "", "", "", "",
                      fragment.raw.isObject() ? "" : terminalJson(ReportJson::compact(fragment.raw))});
        break;
    }
    // Has to follow addRow(), since a note appears under the row added last.
    addOthers(table, fragment.raw, fragment.otherKeys);
}

}  // namespace

// Shortens each part on its own and keeps the separators: "9F86D081884C7D65:E3B0C44298FC1C14"
// becomes "9F86D081884C:E3B0C44298FC".
std::string ReportTable::shortHash(const std::string& hash) {
    std::string out;
    size_t start = 0;
    for (;;) {
        // Without a further ":" find() returns npos, the largest size_t, so the minimum is the end
        // of the text. After a trailing ":" `start` equals the size, and substr() then gives an
        // empty part.
        const size_t end = std::min(hash.find(':', start), hash.size());
        out += hash.substr(start, std::min(end - start, kShortHash));
        if (end == hash.size()) {
            return out;
        }
        out += ':';
        start = end + 1;
    }
}

std::string ReportTable::format(const InputRecord& record, const CycleReport& report,
                                bool fullHashes) {
    const size_t count = report.fragments().size();
    std::string out = terminalText(record.where());
    if (!record.recorded.empty()) {
        out += ", recorded " + terminalText(record.recorded);
    }
    out += ": rule-set version " + std::to_string(report.version()) + ", " +
           (count == 0 ? std::string("no fragments")
                       : std::to_string(count) + (count == 1 ? " fragment" : " fragments")) +
           "\n";
    for (const std::string& key : report.otherKeys()) {
        out += "  " + member(report.raw(), key) + "\n";
    }
    // Returning here keeps a table of headings alone from being shown.
    if (count == 0) {
        return out;
    }
    // One flag per column, which also fixes their number at seven; the task and duration columns
    // are aligned on the right.
    TextTable table({false, true, false, false, false, true, false});
    table.addRow({"kind", "task", "type", "start", "end", "took", "hash / error"});
    for (const Fragment& fragment : report.fragments()) {
        addFragment(table, fragment, fullHashes);
    }
    return out + table.format("  ");
}

}  // namespace qelreport
