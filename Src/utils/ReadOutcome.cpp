#include "utils/ReadOutcome.h"

#include <errno.h>

namespace qel {

ReadOutcome outcomeOfError(int error) {
    return error == ENOENT || error == ENOTDIR ? ReadOutcome::kGone : ReadOutcome::kUnreadable;
}

ReadOutcome outcomeOfCall(long result) {
    return result >= 0 ? ReadOutcome::kRead : outcomeOfError(errno);
}

ReadOutcome outcomeOfNoFollowOpen(int error) {
    return error == ELOOP ? ReadOutcome::kGone : outcomeOfError(error);
}

}  // namespace qel
