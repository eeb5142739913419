/*
 * Asks stat about the path without opening it, then sorts the answer by file type; error is
 * written only on the paths that return false.
 */
#include "RegularFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace qeltools {

bool isRegularFile(const std::string& path, std::string& error) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = S_ISDIR(info.st_mode) ? "a directory" : "not a regular file";
        return false;
    }
    return true;
}

}  // namespace qeltools
