#ifndef QEL_OBJECT_TPROCESSLISTBOUNDS_H_
#define QEL_OBJECT_TPROCESSLISTBOUNDS_H_

#include <stddef.h>
#include <stdint.h>

#include <queue>
#include <string>

namespace qel {

// The bounds of one read of the process list, which any local user could
// otherwise grow without limit through giant command lines and
// environments.  A command line, an environment or an ancestor chain is
// kept up to kFieldCap bytes (read no further); a field that goes past it
// keeps its first kFieldCap bytes followed by kCutMarker.  The fields of a
// list longer than kSmallField as JSON writes them (programs, command
// lines, ancestors, and each environment once) share kListCeiling bytes.
// When a field does not fit, the largest field charged so far gives way if
// it is larger than the new one, else the new one does; a field that gives
// way becomes kCutMarker alone.  So whoever reads first decides nothing:
// the giant fields go, never a short one while a giant one stands, and the
// fields held stay within the ceiling plus the one being charged.
// Ancestor chains, charged last, have kAncestorShare of the ceiling to
// themselves, and what the other fields left.  The short fields and the
// rest of each record are always kept, so every process keeps its record.
// One instance a read; not shared.
class TProcessListBounds {
public:
    static constexpr size_t kFieldCap = 64 * 1024;
    static constexpr size_t kListCeiling = 4 * 1024 * 1024;
    static constexpr size_t kAncestorShare = 1024 * 1024;
    static constexpr size_t kSmallField = 256;
    static const char kCutMarker[];

    // `ancestors` says whether ancestor chains will be charged, and so
    // whether their share is kept from the other fields.
    explicit TProcessListBounds(bool ancestors);

    // Appends the marker to `text`, a field cut at kFieldCap, and counts it.
    void cutAtCap(std::string& text);

    // Charges `text` to the ceiling, which may make it or a larger field
    // charged before the marker; a field cut so is counted unless it was
    // already (cut at the cap: `counted`).  `text` must stay where it is,
    // and keep its value, as long as the bounds live.
    void charge(std::string& text, bool counted);
    // The same for an ancestor chain, after every other field was charged.
    void chargeAncestors(std::string& text, bool counted);

    // How many fields were cut so far.
    size_t cutCount() const { return cuts; }

private:
    struct Field {
        size_t size;
        uint64_t order;
        std::string* text;
        bool counted;
        // The largest first; of equal ones the latest.
        bool operator<(const Field& other) const {
            return size != other.size ? size < other.size : order < other.order;
        }
    };

    // Fields that share one budget.
    struct Share {
        size_t used = 0;
        std::priority_queue<Field> fields;
    };

    void chargeTo(Share& share, size_t budget, std::string& text, bool counted);
    void cut(std::string& text, bool counted);

    const size_t othersBudget;
    Share others;
    Share ancestors;
    uint64_t charged;
    size_t cuts;
};

}  // namespace qel

#endif  // QEL_OBJECT_TPROCESSLISTBOUNDS_H_
