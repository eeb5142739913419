/*
 * Registers itself as the logger's hook when built and unregisters when destroyed. In between, the
 * static hook passes each line to take on the object given as context, which stores it under the
 * mutex that clear and lines also hold.
 */
#include "LogTap.h"

#include <cstdio>
#include <cstring>

namespace qelruleset {

namespace {

const char kMessageMark[] = "[SECURE_LOG] ";

char priorityLetter(int priority) {
    switch (priority) {
    case DLOG_DEBUG: return 'D';
    case DLOG_INFO: return 'I';
    case DLOG_WARN: return 'W';
    case DLOG_ERROR: return 'E';
    default: return 'V';
    }
}

}  // namespace

LogTap::LogTap(bool echo) : echo_(echo) {
    dlog_set_hook(&LogTap::hook, this);
}

LogTap::~LogTap() {
    // Clears whichever hook is set, so a second instance would lose its own here.
    dlog_set_hook(nullptr, nullptr);
}

void LogTap::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

std::vector<LogTap::Line> LogTap::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

void LogTap::hook(void* context, log_id_t, int prio, const char* tag, const char* text) {
    static_cast<LogTap*>(context)->take(prio, tag, text);
}

void LogTap::take(int priority, const char* tag, const char* text) {
    if (text == nullptr) {
        return;
    }
    if (echo_) {
        std::fprintf(stderr, "%c/%s: %s\n", priorityLetter(priority), tag != nullptr ? tag : "",
                     text);
    }
    const char* message = std::strstr(text, kMessageMark);
    // sizeof counts the closing NUL, so 14 - 1 skips the 13 characters of the mark. A text without
    // the mark is kept whole.
    message = message != nullptr ? message + sizeof kMessageMark - 1 : text;
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(Line{priority, message});
}

}  // namespace qelruleset
