// Enumeration of the process directories of a proc file system.
#ifndef QEL_UTILS_ENUMPROCDIR_H_
#define QEL_UTILS_ENUMPROCDIR_H_

#include <string>
#include <vector>

#include "fs/TFileSystem.h"

namespace qel {

// Fills `result` with the full paths of the sub-directories of `dir` whose
// names are all digits, sorted as byte strings (so /proc/10 comes before
// /proc/2), reading through `fs`.  When `dir` cannot be read a warning is
// logged and `result` is left as it was.
void enumProcDir(const std::string& dir, std::vector<std::string>& result,
                 TFileSystem& fs = TFileSystem::system());

// `path` in double quotation marks, with every quotation mark and ampersand
// preceded by an ampersand: the form the log lines of the proc readers use.
std::string quotedPath(const std::string& path);

}  // namespace qel

#endif  // QEL_UTILS_ENUMPROCDIR_H_
