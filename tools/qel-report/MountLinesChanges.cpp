#include "MountLinesChanges.h"

#include <unordered_map>

#include "LineSplit.h"
#include "OctalEscapes.h"

namespace qelreport {

bool MountLinesChanges::parse(const std::string& text, std::vector<std::string>& lines,
                              std::string& error) {
    lines = splitLines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const size_t first = line.find(' ');
        const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        if (line.empty() || first == 0 || second == std::string::npos || second == first + 1 ||
            second + 1 >= line.size()) {
            error = "line " + std::to_string(i + 1) + ": not a mount line";
            return false;
        }
    }
    return true;
}

void MountLinesChanges::compare(const std::vector<std::string>& before,
                                const std::vector<std::string>& after,
                                std::vector<TextChange>& changes) {
    std::unordered_map<std::string, long> count;
    for (const std::string& line : before) {
        ++count[line];
    }
    for (const std::string& line : after) {
        if (--count[line] < 0) {
            changes.push_back(TextChange::added("mount", decodeOctalEscapes(line)));
        }
    }
    for (const std::string& line : before) {
        auto found = count.find(line);
        if (found->second > 0) {
            --found->second;
            changes.push_back(TextChange::removed("mount", decodeOctalEscapes(line)));
        }
    }
}

}  // namespace qelreport
