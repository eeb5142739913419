#ifndef QEL_UTILS_READOUTCOME_H_
#define QEL_UTILS_READOUTCOME_H_

namespace qel {

// What became of one read of the inspected system: the file was read, it is
// gone (passed over in silence: it vanished, or a folder on its path did),
// or it is there and could not be read (recorded as "Cannot read " + path,
// so that nothing the device holds vanishes from the report unseen).
// Every reader of trees, patterns and process folders decides it here.
enum class ReadOutcome { kRead, kGone, kUnreadable };

// The outcome of a call that failed with `error`: kGone for ENOENT and
// ENOTDIR only; anything else (EACCES of a FUSE mount its owner keeps to
// himself, ETIMEDOUT of a hung mount, ELOOP, EIO, ENOMEM) is kUnreadable.
ReadOutcome outcomeOfError(int error);

// The outcome of an open with O_NOFOLLOW of an entry listed as a folder
// that failed with `error`: ELOOP there means a link took the folder's
// place, which is as gone as a folder removed.
ReadOutcome outcomeOfNoFollowOpen(int error);

}  // namespace qel

#endif  // QEL_UTILS_READOUTCOME_H_
