#include "utils/QelLog.h"

#include <cstring>

namespace qel {

void logLine(int priority, const char* file, const char* function, int line,
             TLogText message) {
    const char* slash = std::strrchr(file, '/');
    const char* base = slash != nullptr ? slash + 1 : file;
    __dlog_print(LOG_ID_SYSTEM, priority, "QEL", "%s: %s(%d) > [SECURE_LOG] %s", base,
                 function, line, message.text);
}

void logLine(int priority, const char* file, const char* function, int line,
             const TLogStream& built) {
    const std::string message = built.text();
    logLine(priority, file, function, line, TLogText{message.c_str()});
}

void logLine(int priority, const char* file, const char* function, int line,
             const std::ostream& built) {
    // Every insertion into a TLogStream returns the stream it was given, so
    // this is that TLogStream's string stream.
    const std::string message = static_cast<const std::ostringstream&>(built).str();
    logLine(priority, file, function, line, TLogText{message.c_str()});
}

}  // namespace qel
