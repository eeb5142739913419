/*
 * Appends further text to a new stream that already holds the first.
 */
#include "utils/TLogMessage.h"

namespace qel {

TLogStream TLogText::operator<<(const char* more) const noexcept {
    TLogStream built = start();
    built << more;
    return built;
}

TLogStream TLogText::start() const noexcept {
    TLogStream built;
    built << text;
    // Moved or elided, since copying is deleted.
    return built;
}

}  // namespace qel
