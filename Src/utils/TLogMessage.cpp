#include "utils/TLogMessage.h"

namespace qel {

TLogStream TLogText::operator<<(const char* more) const {
    TLogStream built = start();
    built.stream() << more;
    return built;
}

TLogStream TLogText::start() const {
    TLogStream built;
    built.stream() << text;
    return built;
}

}  // namespace qel
