#include "StatTextChanges.h"

#include <cstdio>
#include <map>
#include <unordered_map>

#include "LineSplit.h"
#include "OctalEscapes.h"

namespace qelreport {

namespace {

bool readNumber(const std::string& word, uint64_t& value) {
    if (word.empty() || word.size() > 19) {
        return false;
    }
    value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t blank = line.find(' ', start);
        out.push_back(line.substr(start, blank == std::string::npos ? blank : blank - start));
        if (blank == std::string::npos) {
            return out;
        }
        start = blank + 1;
    }
}

bool parseFileSystem(const std::string& line, StatText::FileSystem& fs) {
    const std::vector<std::string> w = words(line);
    if (w.size() < 3 || w[0].empty() || w[1].empty()) {
        return false;
    }
    fs.mountPoint = decodeOctalEscapes(w[0]);
    fs.type = w[1];
    if (w.size() == 3 && w[2].compare(0, 6, "error:") == 0) {
        uint64_t number = 0;
        fs.failed = true;
        fs.error = w[2].substr(6);
        return readNumber(fs.error, number);
    }
    static const char* const kLabels[] = {"sid:", "bs:", "fbs:", "b:", "bf:",
                                          "ba:",  "fn:", "ff:",  "fa:"};
    if (w.size() != 12 || (w[11] != "rw" && w[11] != "ro")) {
        return false;
    }
    uint64_t values[9];
    for (size_t i = 0; i < 9; ++i) {
        const std::string label = kLabels[i];
        if (w[2 + i].compare(0, label.size(), label) != 0 ||
            !readNumber(w[2 + i].substr(label.size()), values[i])) {
            return false;
        }
    }
    fs.blocks = values[3];
    fs.freeBlocks = values[4];
    fs.readOnly = w[11] == "ro";
    return true;
}

bool parseMemory(const std::string& line, StatText::Memory& memory) {
    const std::vector<std::string> w = words(line);
    uint64_t number = 0;
    if (w.size() < 9 || !readNumber(w[0], number)) {
        return false;
    }
    for (size_t i = w.size() - 7; i < w.size(); ++i) {
        if (!readNumber(w[i], number)) {
            return false;
        }
    }
    memory.pid = w[0];
    std::string name;
    for (size_t i = 1; i < w.size() - 7; ++i) {
        name += (i > 1 ? " " : "") + w[i];
    }
    memory.name = decodeOctalEscapes(name);
    readNumber(w[w.size() - 6], memory.resident);
    return true;
}

std::string percentText(uint64_t part, uint64_t whole) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %%", whole == 0 ? 0.0 : 100.0 * part / whole);
    return text;
}

std::string freeText(const StatText::FileSystem& fs) {
    return std::to_string(fs.freeBlocks) + " of " + std::to_string(fs.blocks) + " blocks free (" +
           percentText(fs.freeBlocks, fs.blocks) + ")";
}

uint64_t distance(uint64_t a, uint64_t b) {
    return a > b ? a - b : b - a;
}

std::string fileSystemKey(const StatText::FileSystem& fs) {
    return fs.mountPoint + " (" + fs.type + ")";
}

// The keys of the file systems, a key written again (a mount point mounted
// over) counted: the n-th is matched with the n-th before.
std::vector<std::string> occurrenceKeys(const std::vector<StatText::FileSystem>& fileSystems) {
    std::map<std::string, size_t> seen;
    std::vector<std::string> keys;
    for (const auto& fs : fileSystems) {
        const std::string key = fileSystemKey(fs);
        keys.push_back(key + '\0' + std::to_string(seen[key]++));
    }
    return keys;
}

}  // namespace

bool StatTextChanges::parse(const std::string& text, StatText& stat, std::string& error) {
    stat = StatText();
    const std::vector<std::string> lines = splitLines(text);
    if (lines.empty() || lines[0] != "disk usage:") {
        error = "line 1: not \"disk usage:\"";
        return false;
    }
    size_t i = 1;
    for (; i < lines.size() && !lines[i].empty(); ++i) {
        StatText::FileSystem fs;
        if (!parseFileSystem(lines[i], fs)) {
            error = "line " + std::to_string(i + 1) + ": not a file system's figures";
            return false;
        }
        stat.fileSystems.push_back(fs);
    }
    if (i == lines.size()) {
        return true;
    }
    if (i + 1 >= lines.size() || lines[i + 1] != "memory usage:") {
        error = "line " + std::to_string(i + 2) + ": not \"memory usage:\"";
        return false;
    }
    stat.hasMemory = true;
    for (i += 2; i < lines.size(); ++i) {
        StatText::Memory memory;
        if (!parseMemory(lines[i], memory)) {
            error = "line " + std::to_string(i + 1) + ": not a process's memory line";
            return false;
        }
        stat.memory.push_back(memory);
    }
    return true;
}

void StatTextChanges::compare(const StatText& before, const StatText& after,
                              double thresholdPercent, std::vector<TextChange>& changes) {
    const std::vector<std::string> beforeKeys = occurrenceKeys(before.fileSystems);
    const std::vector<std::string> afterKeys = occurrenceKeys(after.fileSystems);
    std::map<std::string, const StatText::FileSystem*> had, has;
    for (size_t i = 0; i < beforeKeys.size(); ++i) had.emplace(beforeKeys[i], &before.fileSystems[i]);
    for (size_t i = 0; i < afterKeys.size(); ++i) has.emplace(afterKeys[i], &after.fileSystems[i]);
    for (size_t i = 0; i < afterKeys.size(); ++i) {
        if (had.count(afterKeys[i]) == 0) {
            changes.push_back(TextChange::added("file system", fileSystemKey(after.fileSystems[i])));
        }
    }
    for (size_t i = 0; i < beforeKeys.size(); ++i) {
        if (has.count(beforeKeys[i]) == 0) {
            changes.push_back(
                TextChange::removed("file system", fileSystemKey(before.fileSystems[i])));
        }
    }
    for (size_t i = 0; i < afterKeys.size(); ++i) {
        const StatText::FileSystem& b = after.fileSystems[i];
        const auto found = had.find(afterKeys[i]);
        if (found == had.end()) {
            continue;
        }
        const StatText::FileSystem& a = *found->second;
        const std::string key = fileSystemKey(b);
        if (a.failed || b.failed) {
            if (a.failed != b.failed || a.error != b.error) {
                changes.push_back(TextChange::changed(
                    "file system", key, "state", a.failed ? "error:" + a.error : "read",
                    b.failed ? "error:" + b.error : "read"));
            }
            continue;
        }
        if (a.readOnly != b.readOnly) {
            changes.push_back(TextChange::changed("file system", key, "access",
                                                  a.readOnly ? "ro" : "rw",
                                                  b.readOnly ? "ro" : "rw"));
        }
        const uint64_t whole = b.blocks > a.blocks ? b.blocks : a.blocks;
        if (100.0 * static_cast<double>(distance(a.freeBlocks, b.freeBlocks)) >
            thresholdPercent * static_cast<double>(whole)) {
            changes.push_back(
                TextChange::changed("file system", key, "free", freeText(a), freeText(b)));
        }
    }
    if (!before.hasMemory || !after.hasMemory) {
        return;
    }
    auto memoryKey = [](const StatText::Memory& m) { return m.pid + " " + m.name; };
    // Each pid has one line; a line written twice is matched in order.
    auto occurrences = [&](const std::vector<StatText::Memory>& lines) {
        std::unordered_map<std::string, size_t> seen;
        std::vector<std::string> keys;
        for (const auto& m : lines) {
            const std::string key = memoryKey(m);
            keys.push_back(key + '\0' + std::to_string(seen[key]++));
        }
        return keys;
    };
    const std::vector<std::string> wasKeys = occurrences(before.memory);
    const std::vector<std::string> isKeys = occurrences(after.memory);
    std::unordered_map<std::string, const StatText::Memory*> was, is;
    for (size_t i = 0; i < wasKeys.size(); ++i) was.emplace(wasKeys[i], &before.memory[i]);
    for (size_t i = 0; i < isKeys.size(); ++i) is.emplace(isKeys[i], &after.memory[i]);
    for (size_t i = 0; i < isKeys.size(); ++i) {
        if (was.count(isKeys[i]) == 0) {
            changes.push_back(TextChange::added("memory", memoryKey(after.memory[i])));
        }
    }
    for (size_t i = 0; i < wasKeys.size(); ++i) {
        if (is.count(wasKeys[i]) == 0) {
            changes.push_back(TextChange::removed("memory", memoryKey(before.memory[i])));
        }
    }
    for (size_t i = 0; i < isKeys.size(); ++i) {
        const StatText::Memory& m = after.memory[i];
        const auto found = was.find(isKeys[i]);
        if (found == was.end()) {
            continue;
        }
        const uint64_t old = found->second->resident;
        if (100.0 * static_cast<double>(distance(old, m.resident)) >
            thresholdPercent * static_cast<double>(old)) {
            changes.push_back(TextChange::changed("memory", memoryKey(m), "resident",
                                                  std::to_string(old) + " pages",
                                                  std::to_string(m.resident) + " pages"));
        }
    }
}

}  // namespace qelreport
