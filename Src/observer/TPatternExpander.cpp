#include "observer/TPatternExpander.h"

#include <dirent.h>
#include <errno.h>
#include <fnmatch.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>

#include "utils/PathJoin.h"
#include "utils/QelLog.h"

namespace qel {

namespace {

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One component of a path pattern.  Components that come from names read
// on the file system are literal: a directory called "*" is no pattern.
struct PatternPart {
    std::string text;
    bool literal;
};

typedef std::vector<PatternPart> PatternParts;

// "/a/*/b" as "/", "a", "*", "b"; empty components are dropped.
PatternParts splitPattern(const std::string& pattern) {
    PatternParts parts;
    size_t start = 0;
    if (!pattern.empty() && pattern[0] == '/') {
        parts.push_back({"/", false});
        start = 1;
    }
    while (start <= pattern.size()) {
        size_t end = pattern.find('/', start);
        if (end == std::string::npos) {
            end = pattern.size();
        }
        if (end > start) {
            parts.push_back({pattern.substr(start, end - start), false});
        }
        start = end + 1;
    }
    return parts;
}

// The path of parts [0, count).
std::string joinParts(const PatternParts& parts, size_t count) {
    std::string path;
    for (size_t i = 0; i < count && i < parts.size(); ++i) {
        path = joinPath(path, parts[i].text);
    }
    return path;
}

bool isPattern(const PatternPart& part) {
    return !part.literal && TPatternExpander::hasWildcard(part.text);
}

bool matchesPart(const PatternPart& part, const std::string& name) {
    if (part.literal) {
        return part.text == name;
    }
    return fnmatch(part.text.c_str(), name.c_str(), FNM_PATHNAME) == 0;
}

// The names in `dir`, in the order the directory gives them, without "."
// and "..".  False when it cannot be read.
bool readNames(const std::string& dir, std::vector<std::string>& names) {
    names.clear();
    std::unique_ptr<DIR, int (*)(DIR*)> stream(opendir(dir.c_str()), &closedir);
    if (!stream) {
        return false;
    }
    errno = 0;
    while (const struct dirent* entry = readdir(stream.get())) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.push_back(entry->d_name);
        }
        errno = 0;
    }
    return errno == 0;
}

void expandPattern(const PatternParts& parts, std::vector<std::string>& matches,
                   TPatternExpander::PathPredicate predicate) {
    if (parts.size() < 2) {
        return;
    }
    const std::string pattern = joinParts(parts, parts.size());
    const std::string dirPart = joinParts(parts, parts.size() - 1);
    size_t firstPattern = parts.size() - 1;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (isPattern(parts[i])) {
            firstPattern = i;
            break;
        }
    }
    std::vector<std::string> names;
    if (firstPattern == parts.size() - 1) {
        // Only the last component is left to match.
        if (!readNames(dirPart, names)) {
            QEL_WARN("Error reading " << dirPart);
            return;
        }
        for (const std::string& name : names) {
            const std::string path = joinPath(dirPart, name);
            if (matchesPart(parts.back(), name) && predicate(path)) {
                matches.push_back(path);
                QEL_INFO(path << " for wc " << pattern);
            }
        }
        return;
    }
    QEL_WARN(dirPart);
    std::string prefix;
    for (size_t i = 0; i < parts.size(); ++i) {
        const PatternPart& part = parts[i];
        QEL_WARN(part.text << " " << part.text);
        if (!isPattern(part)) {
            prefix = joinPath(prefix, part.text);
            QEL_WARN(prefix);
            continue;
        }
        if (!readNames(prefix, names)) {
            QEL_WARN("Error reading " << dirPart);
            return;
        }
        for (const std::string& name : names) {
            const std::string path = joinPath(prefix, name);
            if (!matchesPart(part, name) || !isDirectory(path)) {
                continue;
            }
            QEL_INFO("Enter to  the directory " << path);
            // The resolved prefix and this entry stay literal; only the
            // components after it are still patterns.
            PatternParts next;
            next.reserve(parts.size());
            for (size_t k = 0; k < i; ++k) {
                next.push_back({parts[k].text, true});
            }
            next.push_back({name, true});
            std::string grown = path;
            for (size_t k = i + 1; k < parts.size(); ++k) {
                next.push_back(parts[k]);
                grown = joinPath(grown, parts[k].text);
                QEL_DEBUG(grown);
            }
            expandPattern(next, matches, predicate);
        }
        return;
    }
}

}  // namespace

void TPatternExpander::expand(const std::string& pattern, std::vector<std::string>& matches,
                              PathPredicate predicate) {
    expandPattern(splitPattern(pattern), matches, predicate);
}

bool TPatternExpander::hasWildcard(const std::string& path) {
    return path.find_first_of("*?\\[]") != std::string::npos;
}

}  // namespace qel
