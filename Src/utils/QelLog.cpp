/*
 * Writes log lines to the platform logger; the stream form renders its text and passes it to the
 * text form.
 */
#include "utils/QelLog.h"

#include <cstring>
#include <exception>

namespace qel {

void logLine(int priority, const char* file, const char* function, int line,
             TLogText message) noexcept {
    const char* slash = std::strrchr(file, '/');
    const char* base = slash != nullptr ? slash + 1 : file;
    __dlog_print(LOG_ID_SYSTEM, priority, "QEL", "%s: %s(%d) > [SECURE_LOG] %s", base,
                 function, line, message.text);
}

void logLine(int priority, const char* file, const char* function, int line,
             const TLogStream& built) noexcept {
    // Rendering may throw, and an exception leaving a noexcept function would end the process.
    try {
        const std::string message = built.text();
        logLine(priority, file, function, line, TLogText{message.c_str()});
    } catch (const std::exception&) {
    }
}

}  // namespace qel
