// Takes the library's log lines while it lives, through the logger's hook:
// nothing reaches the logger's own output, the lines are kept for the
// checks that read a reason from them, and with `echo` they are also copied
// to standard error.  One instance at a time, on any thread.
#ifndef TOOLS_QEL_RULESET_LOGTAP_H_
#define TOOLS_QEL_RULESET_LOGTAP_H_

#include <mutex>
#include <string>
#include <vector>

#include "dlog.h"

namespace qelruleset {

class LogTap {
public:
    struct Line {
        int priority;         // DLOG_DEBUG .. DLOG_ERROR
        std::string message;  // after "[SECURE_LOG] "
    };

    explicit LogTap(bool echo);
    ~LogTap();
    LogTap(const LogTap&) = delete;
    LogTap& operator=(const LogTap&) = delete;

    // Forgets the lines taken so far.
    void clear();
    // The lines taken since the last clear, oldest first.
    std::vector<Line> lines() const;

private:
    static void hook(void* context, log_id_t logId, int prio, const char* tag, const char* text);
    void take(int priority, const char* tag, const char* text);

    const bool echo_;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace qelruleset

#endif  // TOOLS_QEL_RULESET_LOGTAP_H_
