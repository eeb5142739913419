#include "FakeFileSystem.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>

namespace qeltest {

namespace {

// An empty suffix matches every name.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

const char* fsCallName(FsCall call) {
    switch (call) {
        case FsCall::kOpen: return "open";
        case FsCall::kClose: return "close";
        case FsCall::kReadEntries: return "readEntries";
        case FsCall::kRead: return "read";
        case FsCall::kStatus: return "status";
        case FsCall::kReadLink: return "readLink";
        case FsCall::kStatvfs: return "statvfs";
    }
    return "?";
}

FakeFileSystem::FakeFileSystem() {}

// Hung calls wait on this object's condition variable, so they are let go first; without release()
// the wait for blocked to reach 0 could last forever.
FakeFileSystem::~FakeFileSystem() {
    release();
    std::unique_lock<std::mutex> lock(mutex);
    released.wait(lock, [this] { return blocked == 0; });
}

// The first `after` matching calls pass and the later ones fail. With after = 2, seen is 0 and
// then 1 for the calls let through, and the third call fails with `error`.
void FakeFileSystem::failWhen(FsCall call, const std::string& suffix, int error, int after) {
    std::lock_guard<std::mutex> lock(mutex);
    rules.push_back({call, suffix, false, error, after, 0});
}

void FakeFileSystem::hangWhen(FsCall call, const std::string& suffix) {
    std::lock_guard<std::mutex> lock(mutex);
    rules.push_back({call, suffix, true, 0, 0, 0});
}

void FakeFileSystem::release() {
    std::lock_guard<std::mutex> lock(mutex);
    // The flag is not set back here, so a hang rule that matches later no longer blocks.
    releasedAll = true;
    released.notify_all();
}

void FakeFileSystem::beforeCall(FsCall call, const std::string& suffix,
                                std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex);
    hooks.push_back({call, suffix, std::move(action), false, false});
}

void FakeFileSystem::beforeEveryCall(FsCall call, const std::string& suffix,
                                     std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex);
    hooks.push_back({call, suffix, std::move(action), true, false});
}

void FakeFileSystem::beforeCallOnPath(FsCall call, const std::string& path,
                                      std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex);
    hooks.push_back({call, path, std::move(action), false, true});
}

void FakeFileSystem::answerStatvfs(const struct statvfs& answer) {
    std::lock_guard<std::mutex> lock(mutex);
    hasFigures = true;
    figures = answer;
}

void FakeFileSystem::runHooks(FsCall call, const std::string& name, const std::string& path) {
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (Hook& hook : hooks) {
            if (hook.call == call && hook.action &&
                (hook.byPath ? path == hook.suffix : endsWith(name, hook.suffix))) {
                if (hook.every) {
                    action = hook.action;
                } else {
                    action.swap(hook.action);
                }
                break;
            }
        }
    }
    if (action) {
        action();
    }
}

int FakeFileSystem::mostOpen() const {
    std::lock_guard<std::mutex> lock(mutex);
    return openMost;
}

std::vector<FsCallRecord> FakeFileSystem::calls() const {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
}

int FakeFileSystem::count(FsCall call, const std::string& suffix) const {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const FsCallRecord& record : log) {
        n += record.call == call && endsWith(record.name, suffix) ? 1 : 0;
    }
    return n;
}

int FakeFileSystem::countOffThread(FsCall call, const std::string& suffix,
                                   std::thread::id thread) const {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const FsCallRecord& record : log) {
        n += record.call == call && endsWith(record.name, suffix) && record.thread != thread ? 1 : 0;
    }
    return n;
}

int FakeFileSystem::hanging() const {
    std::lock_guard<std::mutex> lock(mutex);
    return blocked;
}

bool FakeFileSystem::admit(FsCall call, const std::string& name, const std::string& path) {
    std::unique_lock<std::mutex> lock(mutex);
    log.push_back({call, name, path, std::this_thread::get_id()});
    for (Rule& rule : rules) {
        if (rule.call != call || !endsWith(name, rule.suffix)) {
            continue;
        }
        if (rule.hang) {
            ++blocked;
            released.wait(lock, [this] { return releasedAll; });
            --blocked;
            released.notify_all();
            return true;
        }
        if (rule.seen++ < rule.after) {
            continue;
        }
        errno = rule.error;
        return false;
    }
    return true;
}

// A descriptor not opened through this object, or already closed, gives an empty name, which only
// an empty suffix matches.
std::string FakeFileSystem::nameOf(int fd) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = openNames.find(fd);
    return found != openNames.end() ? found->second : std::string();
}

std::string FakeFileSystem::pathOf(int fd) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = openPaths.find(fd);
    return found != openPaths.end() ? found->second : std::string();
}

std::string FakeFileSystem::pathIn(int dirFd, const char* name) const {
    if (*name == '/' || dirFd == AT_FDCWD) {
        return name;
    }
    const std::string folder = pathOf(dirFd);
    if (folder.empty()) {
        return name;
    }
    return *name == '\0' ? folder : folder + "/" + name;
}

int FakeFileSystem::openAt(int dirFd, const char* name, int flags) {
    const std::string path = pathIn(dirFd, name);
    if (!admit(FsCall::kOpen, name, path)) {
        return -1;
    }
    runHooks(FsCall::kOpen, name, path);
    const int fd = TFileSystem::openAt(dirFd, name, flags);
    if (fd >= 0) {
        std::lock_guard<std::mutex> lock(mutex);
        openNames[fd] = name;
        openPaths[fd] = path;
        openMost = std::max(openMost, ++openNow);
    }
    return fd;
}

int FakeFileSystem::close(int fd) {
    const std::string name = nameOf(fd);
    const std::string path = pathOf(fd);
    {
        std::lock_guard<std::mutex> lock(mutex);
        openNow -= static_cast<int>(openNames.erase(fd));
        openPaths.erase(fd);
    }
    // The descriptor is closed even when the rule fails the call, as the
    // kernel does: a failed close never leaves it open.
    const bool admitted = admit(FsCall::kClose, name, path);
    const int rc = TFileSystem::close(fd);
    if (!admitted) {
        return -1;
    }
    return rc;
}

ssize_t FakeFileSystem::readEntries(int fd, void* buffer, size_t size) {
    const std::string name = nameOf(fd);
    const std::string path = pathOf(fd);
    if (!admit(FsCall::kReadEntries, name, path)) {
        return -1;
    }
    runHooks(FsCall::kReadEntries, name, path);
    return TFileSystem::readEntries(fd, buffer, size);
}

ssize_t FakeFileSystem::read(int fd, void* buffer, size_t size) {
    if (!admit(FsCall::kRead, nameOf(fd), pathOf(fd))) {
        return -1;
    }
    return TFileSystem::read(fd, buffer, size);
}

int FakeFileSystem::status(int dirFd, const char* name, int flags, qel::TFileStatus& result) {
    const std::string shown = *name != '\0' ? std::string(name) : nameOf(dirFd);
    const std::string path = pathIn(dirFd, name);
    if (!admit(FsCall::kStatus, shown, path)) {
        return -1;
    }
    runHooks(FsCall::kStatus, shown, path);
    return TFileSystem::status(dirFd, name, flags, result);
}

ssize_t FakeFileSystem::readLink(int dirFd, const char* name, char* buffer, size_t size) {
    if (!admit(FsCall::kReadLink, name, pathIn(dirFd, name))) {
        return -1;
    }
    return TFileSystem::readLink(dirFd, name, buffer, size);
}

int FakeFileSystem::statvfs(const char* path, struct statvfs* result) {
    if (!admit(FsCall::kStatvfs, path, path)) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (hasFigures) {
            *result = figures;
            return 0;
        }
    }
    return TFileSystem::statvfs(path, result);
}

}  // namespace qeltest
