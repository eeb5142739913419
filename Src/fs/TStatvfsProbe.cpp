#include "fs/TStatvfsProbe.h"

#include <errno.h>

#include <memory>

#include "fs/TCallBudget.h"
#include "fs/TFileSystem.h"
#include "fs/TMountProbe.h"

namespace qel {

int TStatvfsProbe::run(TFileSystem& fs, const std::string& path, struct statvfs* figures,
                       int timeoutMs, TCallBudget* budget) {
    // The call fills its own copy: a call that returns after its caller
    // gave up must not write into the caller's frame.
    auto result = std::make_shared<struct statvfs>();
    TMountProbe::Request request;
    request.stuckMs = timeoutMs;
    if (budget != nullptr && !budget->admit(path, request.limitMs)) {
        errno = ETIMEDOUT;
        return -1;
    }
    TMountProbe::Outcome outcome = TMountProbe::kReturned;
    int64_t elapsedUs = 0;
    TFileSystem* const calls = &fs;
    const long rc = TMountProbe::run(
        path, [calls, path, result]() -> long { return calls->statvfs(path.c_str(), result.get()); },
        request, TMountProbe::LateResult(), &outcome, &elapsedUs);
    const int error = errno;
    if (budget != nullptr) {
        budget->chargeMicros(path, elapsedUs, outcome, request);
    }
    if (rc == 0) {
        *figures = *result;
    }
    errno = error;
    return static_cast<int>(rc);
}

}  // namespace qel
