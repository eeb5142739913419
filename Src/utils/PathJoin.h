#ifndef QEL_UTILS_PATHJOIN_H_
#define QEL_UTILS_PATHJOIN_H_

#include <string>

namespace qel {

// `prefix` joined with `name` as paths are joined: one "/" in between, none
// added after a prefix that ends with one; `name` alone for an empty prefix.
std::string joinPath(const std::string& prefix, const std::string& name);

}  // namespace qel

#endif  // QEL_UTILS_PATHJOIN_H_
