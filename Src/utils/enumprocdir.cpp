#include "utils/enumprocdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>

#include "fs/TFileSystem.h"
#include "fs/TFolderReader.h"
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

// Whether the entry `name` of the folder `fd`, following a link, is a
// directory.  The type that the folder gives is trusted except for links
// and unknown types.
bool isDirectoryEntry(TFileSystem& fs, int fd, const char* name, unsigned char type) {
    if (type == DT_DIR) {
        return true;
    }
    if (type != DT_UNKNOWN && type != DT_LNK) {
        return false;
    }
    TFileStatus status;
    return fs.status(fd, name, 0, status) == 0 && S_ISDIR(status.mode);
}

// Closes a folder of `fs` when it goes.
struct FolderCloser {
    TFileSystem& fs;
    const int fd;
    ~FolderCloser() { fs.close(fd); }
};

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

void enumProcDir(const std::string& dir, std::vector<std::string>& result, TFileSystem& fs) {
    try {
        const int fd = fs.openAt(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            QEL_WARN("Error reading " << quotedPath(dir));
            return;
        }
        std::vector<std::string> found;
        {
            const FolderCloser closer{fs, fd};
            const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
            // A read that fails half-way ends the list, as readdir's end does.
            TFolderReader folder(fs);
            folder.start(fd);
            while (folder.next() == TFolderReader::kEntry) {
                if (allDigits(folder.name()) &&
                    isDirectoryEntry(fs, fd, folder.name(), folder.type())) {
                    found.push_back(prefix + folder.name());
                }
            }
        }
        std::sort(found.begin(), found.end());
        result.swap(found);
    } catch (const std::exception&) {
        QEL_WARN("Error reading " << quotedPath(dir));
    }
}

}  // namespace qel
