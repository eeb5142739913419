#include "observer/TStatvfsProbe.h"

#include <errno.h>

#include <memory>

#include "observer/TMountProbe.h"

namespace qel {

int TStatvfsProbe::run(StatvfsFunction function, const std::string& path,
                       struct statvfs* figures, int timeoutMs) {
    // The call fills its own copy: a call that returns after its caller
    // gave up must not write into the caller's frame.
    auto result = std::make_shared<struct statvfs>();
    const long rc = TMountProbe::run(
        path, [function, path, result]() -> long { return function(path.c_str(), result.get()); },
        timeoutMs);
    const int error = errno;
    if (rc == 0) {
        *figures = *result;
    }
    errno = error;
    return static_cast<int>(rc);
}

}  // namespace qel
