/*
 * Sorts the errno values of failed calls into outcomes, with ELOOP judged differently for
 * no-follow opens.
 */
#include "utils/ReadOutcome.h"

#include <errno.h>

namespace qel {

ReadOutcome outcomeOfError(int error) {
    return error == ENOENT || error == ENOTDIR ? ReadOutcome::kGone : ReadOutcome::kUnreadable;
}

ReadOutcome outcomeOfNoFollowOpen(int error) {
    return error == ELOOP ? ReadOutcome::kGone : outcomeOfError(error);
}

}  // namespace qel
