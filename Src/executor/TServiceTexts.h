#ifndef QEL_EXECUTOR_TSERVICETEXTS_H_
#define QEL_EXECUTOR_TSERVICETEXTS_H_

#include <stddef.h>

#include <string>
#include <vector>

namespace qel {

// The bounds of the texts the service answers file checks with.  They are
// meant to be hashes, but a hostile or broken service may send anything,
// and each one goes into the task's report fragment.  So each is bounded
// as it arrives, and their joined form too.  Stateless.
class TServiceTexts {
public:
    // Bytes of one text; a longer one is replaced by its SHA-256.
    static constexpr size_t kMaxTextBytes = 1024;
    // Bytes of the joined texts, the marker included.
    static constexpr size_t kMaxJoinedBytes = 64 * 1024;
    // What ends joined texts that were cut.
    static const char kCutMarker[];

    // Replaces `text` by its SHA-256 text (64 upper-case hexadecimal
    // digits) when it is longer than kMaxTextBytes, or by kCutMarker when
    // the digest cannot be computed.  True when it was replaced.
    static bool bound(std::string& text);

    // `texts` joined with ":".  Past kMaxJoinedBytes, the texts that fit
    // whole, then ":" and kCutMarker (the marker alone when none fits);
    // `cut` tells which.
    static std::string join(const std::vector<std::string>& texts, bool& cut);
};

}  // namespace qel

#endif  // QEL_EXECUTOR_TSERVICETEXTS_H_
