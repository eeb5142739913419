// Logging of the library.  Every line goes to the platform logger's system
// buffer with the tag "QEL" as
//   <source file>: <function>(<line>) > [SECURE_LOG] <message>
// The message is built with a string stream, so callers write
//   QEL_WARN("Cannot read " << path);
// Safe to use from any thread.
#ifndef QEL_UTILS_QELLOG_H_
#define QEL_UTILS_QELLOG_H_

#include <sstream>
#include <string>

#include "dlog.h"
#include "utils/TLogStream.h"

namespace qel {

// Writes the line built in `built`.  `file` may be a full path; only its
// base name is logged.  Takes the stream rather than its text so that the
// copy of the text and its destruction are not repeated at every call site.
void logLine(int priority, const char* file, const char* function, int line,
             const TLogStream& built);

}  // namespace qel

#define QEL_LOG(priority, expr)                                              \
    do {                                                                     \
        ::qel::TLogStream qel_log_stream_;                                   \
        qel_log_stream_.stream() << expr;                                    \
        ::qel::logLine((priority), __FILE__, __func__, __LINE__,             \
                       qel_log_stream_);                                     \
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
