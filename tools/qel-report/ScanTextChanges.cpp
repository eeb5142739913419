#include "ScanTextChanges.h"

#include <unordered_map>
#include <unordered_set>

#include "LineSplit.h"
#include "OctalEscapes.h"

namespace qelreport {

namespace {

bool isDecimal(const std::string& word) {
    if (word.empty()) {
        return false;
    }
    for (char c : word) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

std::unordered_map<std::string, std::string> firstCodes(const ScanFindings& findings) {
    std::unordered_map<std::string, std::string> codes;
    for (const auto& finding : findings) {
        codes.emplace(finding.first, finding.second);
    }
    return codes;
}

}  // namespace

bool ScanTextChanges::parse(const std::string& text, ScanFindings& findings, std::string& error) {
    findings.clear();
    const std::vector<std::string> lines = splitLines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const size_t blank = line.rfind(' ');
        if (blank == std::string::npos || blank == 0 || !isDecimal(line.substr(blank + 1))) {
            error = "line " + std::to_string(i + 1) + ": not a path and a code";
            return false;
        }
        findings.emplace_back(decodeOctalEscapes(line.substr(0, blank)), line.substr(blank + 1));
    }
    return true;
}

void ScanTextChanges::compare(const ScanFindings& before, const ScanFindings& after,
                              std::vector<TextChange>& changes) {
    const auto had = firstCodes(before);
    const auto has = firstCodes(after);
    std::unordered_set<std::string> shown;
    for (const auto& finding : after) {
        if (had.count(finding.first) == 0 && shown.insert(finding.first).second) {
            changes.push_back(TextChange::added("finding", finding.first, finding.second));
            changes.back().attribute = "code";
        }
    }
    for (const auto& finding : before) {
        if (has.count(finding.first) == 0 && shown.insert(finding.first).second) {
            changes.push_back(TextChange::removed("finding", finding.first, finding.second));
            changes.back().attribute = "code";
        }
    }
    for (const auto& finding : after) {
        const auto old = had.find(finding.first);
        if (old != had.end() && shown.insert(finding.first).second &&
            old->second != has.at(finding.first)) {
            changes.push_back(TextChange::changed("finding", finding.first, "code", old->second,
                                                  has.at(finding.first)));
        }
    }
}

}  // namespace qelreport
