// The check the tools make before opening a file they only read.
#ifndef QEL_TOOLS_REGULARFILE_H_
#define QEL_TOOLS_REGULARFILE_H_

#include <string>

namespace qeltools {

// Whether `path` is a regular file (links followed).  False, with `error`
// set to the reason ("a directory", "not a regular file" or the system's
// message), otherwise.
bool isRegularFile(const std::string& path, std::string& error);

}  // namespace qeltools

#endif  // QEL_TOOLS_REGULARFILE_H_
