#ifndef QEL_OBJECT_TPROCESSLISTBOUNDS_H_
#define QEL_OBJECT_TPROCESSLISTBOUNDS_H_

#include <stddef.h>

#include <string>

namespace qel {

// The bounds of one read of the process list, which any local user could
// otherwise grow without limit through giant command lines and
// environments.  A command line, an environment or an ancestor chain is
// kept up to kFieldCap bytes (read no further); a field that goes past it
// keeps its first kFieldCap bytes followed by kCutMarker.  The fields of a
// list longer than kSmallField as JSON writes them (programs, command
// lines, ancestors, and each environment once) share kListCeiling bytes in
// the order they are read; past it such a field is kCutMarker alone.  The
// short fields and the rest of each record are always kept, so every
// process keeps its record.  One instance a read; not shared.
class TProcessListBounds {
public:
    static constexpr size_t kFieldCap = 64 * 1024;
    static constexpr size_t kListCeiling = 4 * 1024 * 1024;
    static constexpr size_t kSmallField = 256;
    static const char kCutMarker[];

    TProcessListBounds();

    // Appends the marker to `text`, a field cut at kFieldCap, and counts it.
    void cutAtCap(std::string& text);

    // Charges `text` to the ceiling; when it does not fit it becomes the
    // marker and is counted, unless `counted` says it was already (cut at
    // the cap).
    void charge(std::string& text, bool counted);

    // How many fields were cut so far.
    size_t cutCount() const { return cuts; }

private:
    size_t left;
    size_t cuts;
};

}  // namespace qel

#endif  // QEL_OBJECT_TPROCESSLISTBOUNDS_H_
