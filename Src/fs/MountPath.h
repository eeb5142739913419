#ifndef QEL_FS_MOUNTPATH_H_
#define QEL_FS_MOUNTPATH_H_

#include <string>

namespace qel {

// The mount table writes blanks, tabs, line feeds and backslashes of a mount
// point as three-digit octal escapes ("\040"); system calls need the bytes.
// Anything that is not such an escape is kept as it is.
std::string decodeMountPath(const std::string& text);

}  // namespace qel

#endif  // QEL_FS_MOUNTPATH_H_
