#include "fs/TStatvfsProbe.h"

#include <errno.h>

#include <memory>

#include "fs/TCallBudget.h"
#include "fs/TGuardedFileSystem.h"
#include "fs/TMountProbe.h"

namespace qel {

int TStatvfsProbe::run(StatvfsFunction function, const std::string& path,
                       struct statvfs* figures, int timeoutMs) {
    // The call fills its own copy: a call that returns after its caller
    // gave up must not write into the caller's frame.
    auto result = std::make_shared<struct statvfs>();
    TMountProbe::Request request;
    request.stuckMs = timeoutMs;
    // Charged to the running cycle's budget, as the guard's calls are.
    TCallBudget* const budget = TGuardedFileSystem::system().cycleBudget();
    if (budget != nullptr && !budget->admit(path, request.limitMs)) {
        errno = ETIMEDOUT;
        return -1;
    }
    TMountProbe::Outcome outcome = TMountProbe::kReturned;
    int64_t elapsedUs = 0;
    const long rc = TMountProbe::run(
        path, [function, path, result]() -> long { return function(path.c_str(), result.get()); },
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
