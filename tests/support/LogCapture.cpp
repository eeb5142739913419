/*
 * Routes the log lines the logger passes to its hook into the live LogCapture. The hook locks the
 * capture's mutex, parses the text into a LogLine and appends it; the query methods work on a copy
 * taken by lines(), so they don't hold the lock while searching. A line with the wrong buffer, tag
 * or format fails the test but is still appended.
 */
#include "LogCapture.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "dlog.h"

namespace qeltest {

namespace {

void hookTrampoline(void* context, log_id_t logId, int priority, const char* tag,
                    const char* text) {
    // Lines of other tags or buffers are a fault of the library's log macro.
    EXPECT_EQ(LOG_ID_SYSTEM, logId);
    EXPECT_STREQ("QEL", tag);
    LogLine line;
    EXPECT_TRUE(LogCapture::parse(text, line)) << text;
    // parse() sees only the text, so the priority comes from the hook's argument.
    line.priority = priority;
    static_cast<std::vector<LogLine>*>(context)->push_back(line);
}

// The capture's mutex and lines, handed to the logger's hook.
struct Sink {
    std::mutex* mutex;
    std::vector<LogLine>* lines;
};

void sinkHook(void* context, log_id_t logId, int priority, const char* tag, const char* text) {
    Sink* sink = static_cast<Sink*>(context);
    std::lock_guard<std::mutex> lock(*sink->mutex);
    hookTrampoline(sink->lines, logId, priority, tag, text);
}

Sink g_sink;

}  // namespace

LogCapture::LogCapture() {
    // Both pointers are set before the hook goes in, because a line may arrive at once.
    g_sink.mutex = &mutex_;
    g_sink.lines = &lines_;
    dlog_set_hook(sinkHook, &g_sink);
}

LogCapture::~LogCapture() {
    // Runs before the members are destroyed, so later lines no longer reach them.
    dlog_set_hook(nullptr, nullptr);
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::messages(int priority) const {
    std::vector<std::string> result;
    for (const LogLine& line : lines()) {
        if (priority == 0 || line.priority == priority) {
            result.push_back(line.message);
        }
    }
    return result;
}

std::vector<std::pair<int, std::string>> LogCapture::prioritized(int priority) const {
    std::vector<std::pair<int, std::string>> result;
    for (const LogLine& line : lines()) {
        if (priority == 0 || line.priority == priority) {
            result.emplace_back(line.priority, line.message);
        }
    }
    return result;
}

bool LogCapture::has(int priority, const std::string& message) const {
    for (const LogLine& line : lines()) {
        if (line.priority == priority && line.message == message) {
            return true;
        }
    }
    return false;
}

int LogCapture::count(const std::string& message) const {
    int n = 0;
    for (const LogLine& line : lines()) {
        n += line.message == message ? 1 : 0;
    }
    return n;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

bool LogCapture::parse(const std::string& raw, LogLine& line) {
    // <file>: <function>(<line>) > [SECURE_LOG] <message>
    static const std::string kMarker = " > [SECURE_LOG] ";
    size_t colon = raw.find(": ");
    size_t marker = raw.find(kMarker);
    if (colon == std::string::npos || marker == std::string::npos || marker < colon) {
        return false;
    }
    // Searching back from the marker takes the last parenthesis, so "operator()(12)" keeps its own
    // pair in the function name.
    size_t open = raw.rfind('(', marker);
    if (open == std::string::npos || open < colon || raw[marker - 1] != ')') {
        return false;
    }
    line.raw = raw;
    line.file = raw.substr(0, colon);
    line.function = raw.substr(colon + 2, open - colon - 2);
    line.line = std::atoi(raw.substr(open + 1, marker - 1 - open - 1).c_str());
    line.message = raw.substr(marker + kMarker.size());
    // atoi gives 0 for text that doesn't start with a number, which is refused here; line is
    // already filled in by then.
    return !line.file.empty() && !line.function.empty() && line.line > 0;
}

}  // namespace qeltest
