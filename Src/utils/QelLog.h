// Logging of the library.  Every line goes to the platform logger's system
// buffer with the tag "QEL" as
//   <source file>: <function>(<line>) > [SECURE_LOG] <message>
// The message is built with a string stream, so callers write
//   QEL_WARN("Cannot read " << path);
// (a message that is a lone literal is written without one: TLogStart).
// Safe to use from any thread.
#ifndef QEL_UTILS_QELLOG_H_
#define QEL_UTILS_QELLOG_H_

#include <sstream>
#include <string>

#include "dlog.h"
#include "utils/TLogMessage.h"
#include "utils/TLogStream.h"

namespace qel {

// Write one line whose message is `message` (a lone text) or what was built
// in `built`.  `file` may be a full path; only its base name is logged.  They
// take the stream rather than its text so that no call site copies the text
// and destroys the copy; a line that cannot be put together (memory ran
// out) is left out.
void logLine(int priority, const char* file, const char* function, int line,
             TLogText message) noexcept;
void logLine(int priority, const char* file, const char* function, int line,
             const TLogStream& built) noexcept;

}  // namespace qel

// The source file a line names: its base name alone where the compiler
// gives it, so that the library holds no folder names.
#ifdef __FILE_NAME__
#define QEL_LOG_FILE __FILE_NAME__
#else
#define QEL_LOG_FILE __FILE__
#endif

#define QEL_LOG(priority, expr)                                              \
    do {                                                                     \
        ::qel::logLine((priority), QEL_LOG_FILE, __func__, __LINE__,         \
                       ::qel::TLogStart() << expr);                          \
    } while (0)

#define QEL_DEBUG(expr) QEL_LOG(DLOG_DEBUG, expr)
#define QEL_INFO(expr) QEL_LOG(DLOG_INFO, expr)
#define QEL_WARN(expr) QEL_LOG(DLOG_WARN, expr)
#define QEL_ERROR(expr) QEL_LOG(DLOG_ERROR, expr)

// The warning written for an exception of the JSON library caught in
// `where` (a literal such as "TTask::setupAll").
#define QEL_WARN_JSON(where, exception) \
    QEL_WARN("Json Exception handled by " where "():     " << (exception).what() << "\n")

#endif  // QEL_UTILS_QELLOG_H_
