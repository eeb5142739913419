// Captures the library's log lines in the test process through the logger's
// hook.  One instance at a time; lines may arrive from any thread.
#ifndef QEL_TESTS_LOGCAPTURE_H_
#define QEL_TESTS_LOGCAPTURE_H_

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qeltest {

struct LogLine {
    int priority;   // DLOG_DEBUG .. DLOG_ERROR
    std::string file;      // base name of the source file
    std::string function;
    int line;
    std::string message;   // the text after "[SECURE_LOG] "
    std::string raw;       // the whole formatted text
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();

    std::vector<LogLine> lines() const;
    // Messages in order, optionally only those of one priority (0: all).
    std::vector<std::string> messages(int priority = 0) const;
    // Each line's priority and message in order, optionally only those of
    // one priority (0: all).
    std::vector<std::pair<int, std::string>> prioritized(int priority = 0) const;
    // Whether a line of `priority` carries exactly `message`.
    bool has(int priority, const std::string& message) const;
    // How many lines carry exactly `message` (any priority).
    int count(const std::string& message) const;
    void clear();

    // Parses one formatted text; false when it is not in the library's format.
    static bool parse(const std::string& raw, LogLine& line);

private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
};

}  // namespace qeltest

#endif  // QEL_TESTS_LOGCAPTURE_H_
