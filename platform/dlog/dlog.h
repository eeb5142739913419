// Development stand-in for the device's system logger.
//
// On the device, __dlog_print hands lines to the platform logger.  This
// stand-in writes one line per call to the file named by DLOG_FILE (appended),
// or to standard error when that is unset:
//
//   <P>/<tag>(<pid>:<tid>): <text>
//
// where <P> is one of D I W E (V F S for the others).  Newlines and
// backslashes inside <text> are written as \n and \\ so that every call stays
// one line.  Tests may install an in-process hook instead (dlog_set_hook).
#ifndef PLATFORM_DLOG_H_
#define PLATFORM_DLOG_H_

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LOG_ID_MAIN = 0,
    LOG_ID_RADIO = 1,
    LOG_ID_SYSTEM = 2,
    LOG_ID_APPS = 3,
} log_id_t;

typedef enum {
    DLOG_UNKNOWN = 0,
    DLOG_DEFAULT = 1,
    DLOG_VERBOSE = 2,
    DLOG_DEBUG = 3,
    DLOG_INFO = 4,
    DLOG_WARN = 5,
    DLOG_ERROR = 6,
    DLOG_FATAL = 7,
    DLOG_SILENT = 8,
} log_priority;

// Formats and writes one log line.  Returns the number of bytes of the
// formatted text, or a negative value when nothing could be written.
int __dlog_print(log_id_t log_id, int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Stand-in only: while a hook is installed every line goes to it (already
// formatted, unescaped) instead of the file.  Pass a null hook to restore the
// file output.  The hook may be called from any thread.
typedef void (*dlog_hook_t)(void* context, log_id_t log_id, int prio,
                            const char* tag, const char* text);
void dlog_set_hook(dlog_hook_t hook, void* context);

// Stand-in only: while on, every call returns at once without formatting or
// writing anything, so that benchmarks measure their caller alone.
void dlog_set_discard(int on);

#ifdef __cplusplus
}
#endif

#endif  // PLATFORM_DLOG_H_
