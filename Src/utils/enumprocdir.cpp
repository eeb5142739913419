#include "utils/enumprocdir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <memory>

#include "utils/QelLog.h"

namespace qel {

namespace {

bool allDigits(const char* name) {
    if (*name == '\0') {
        return false;
    }
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') {
            return false;
        }
    }
    return true;
}

// Whether the entry, following a link, is a directory.  The type that the
// directory read gives is trusted except for links and unknown types.
bool isDirectoryEntry(DIR* dir, const struct dirent* entry) {
    if (entry->d_type == DT_DIR) {
        return true;
    }
    if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK) {
        return false;
    }
    struct stat st;
    return fstatat(dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string quotedPath(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '&') {
            quoted += '&';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

void enumProcDir(const std::string& dir, std::vector<std::string>& result) {
    try {
        std::unique_ptr<DIR, int (*)(DIR*)> stream(opendir(dir.c_str()), &closedir);
        if (!stream) {
            QEL_WARN("Error reading " << quotedPath(dir));
            return;
        }
        std::vector<std::string> found;
        const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
        while (const struct dirent* entry = readdir(stream.get())) {
            if (allDigits(entry->d_name) && isDirectoryEntry(stream.get(), entry)) {
                found.push_back(prefix + entry->d_name);
            }
        }
        stream.reset();
        std::sort(found.begin(), found.end());
        result.swap(found);
    } catch (const std::exception&) {
        QEL_WARN("Error reading " << quotedPath(dir));
    }
}

}  // namespace qel
