#include "utils/QelLog.h"

#include <cstring>

namespace qel {

void logLine(int priority, const char* file, const char* function, int line,
             const TLogStream& built) {
    const std::string message = built.text();
    const char* slash = std::strrchr(file, '/');
    const char* base = slash != nullptr ? slash + 1 : file;
    __dlog_print(LOG_ID_SYSTEM, priority, "QEL", "%s: %s(%d) > [SECURE_LOG] %s", base,
                 function, line, message.c_str());
}

}  // namespace qel
