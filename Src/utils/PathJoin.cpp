/*
 * Joins two path strings: "/proc" and "10" give "/proc/10", "/" and "10" give "/10".
 */
#include "utils/PathJoin.h"

namespace qel {

std::string joinPath(const std::string& prefix, const std::string& name) {
    if (prefix.empty()) {
        return name;
    }
    if (prefix.back() == '/') {
        return prefix + name;
    }
    return prefix + "/" + name;
}

}  // namespace qel
