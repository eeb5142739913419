// A file-system double for the observer's seam: every call goes to the real
// file system unless a rule makes it fail or hang, and every call is
// recorded.  Calls on a descriptor (read, readEntries, close) are matched by
// the name it was opened with.  Threads may share it.
#ifndef QEL_TESTS_FAKEFILESYSTEM_H_
#define QEL_TESTS_FAKEFILESYSTEM_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs/TFileSystem.h"

namespace qeltest {

enum class FsCall { kOpen, kClose, kReadEntries, kRead, kStatus, kReadLink, kStatvfs };

// "open", "close", "readEntries", "read", "status", "readLink", "statvfs".
const char* fsCallName(FsCall call);

struct FsCallRecord {
    FsCall call;
    std::string name;  // as given, or the name its descriptor was opened with
    // The name with the path of the folder it was given in, when that folder
    // was opened through the double (its path, for a call on a descriptor).
    std::string path;
    std::thread::id thread;  // the thread that made the call
};

class FakeFileSystem : public qel::TFileSystem {
public:
    FakeFileSystem();
    // Releases every hung call first, so no thread waits on a dead object.
    ~FakeFileSystem() override;

    // Calls of `call` whose name ends with `suffix` fail with `error`, after
    // the first `after` such calls went through.
    void failWhen(FsCall call, const std::string& suffix, int error, int after = 0);
    // Calls of `call` whose name ends with `suffix` block until release().
    void hangWhen(FsCall call, const std::string& suffix);
    // Lets every hung call (and every later one) go on.
    void release();
    // Runs `action` (once) just before the first call of `call` whose name
    // ends with `suffix` goes to the real file system, so a test can change
    // the tree between two calls of the code under test.
    void beforeCall(FsCall call, const std::string& suffix, std::function<void()> action);
    // Runs `action` before every such call: a file system that is slow.
    void beforeEveryCall(FsCall call, const std::string& suffix, std::function<void()> action);
    // Runs `action` (once) just before the first call of `call` whose path
    // (see FsCallRecord) is `path`.
    void beforeCallOnPath(FsCall call, const std::string& path, std::function<void()> action);
    // statvfs calls that are let through answer `figures` instead of the
    // real file system's.
    void answerStatvfs(const struct statvfs& figures);
    // The most descriptors that were open at once through this object.
    int mostOpen() const;

    std::vector<FsCallRecord> calls() const;
    // How many calls of `call` had a name ending with `suffix`.
    int count(FsCall call, const std::string& suffix) const;
    // How many calls are blocked in a hang right now.
    int hanging() const;
    // How many calls of `call` whose name ends with `suffix` were made on
    // another thread than `thread`.
    int countOffThread(FsCall call, const std::string& suffix, std::thread::id thread) const;

    int openAt(int dirFd, const char* name, int flags) override;
    int close(int fd) override;
    ssize_t readEntries(int fd, void* buffer, size_t size) override;
    ssize_t read(int fd, void* buffer, size_t size) override;
    int status(int dirFd, const char* name, int flags, qel::TFileStatus& result) override;
    ssize_t readLink(int dirFd, const char* name, char* buffer, size_t size) override;
    int statvfs(const char* path, struct statvfs* result) override;

private:
    struct Rule {
        FsCall call;
        std::string suffix;
        bool hang;
        int error;
        int after;
        int seen;
    };

    // Records the call and applies the first matching rule: false (errno
    // set) when it fails; a hang returns once released.
    bool admit(FsCall call, const std::string& name, const std::string& path);
    std::string nameOf(int fd) const;
    std::string pathOf(int fd) const;
    // The path of `name` given in the folder `dirFd`.
    std::string pathIn(int dirFd, const char* name) const;

    struct Hook {
        FsCall call;
        std::string suffix;
        std::function<void()> action;
        bool every;
        bool byPath;
    };
    void runHooks(FsCall call, const std::string& name, const std::string& path);

    mutable std::mutex mutex;
    std::vector<Hook> hooks;
    int openNow = 0;
    int openMost = 0;
    std::condition_variable released;
    bool releasedAll = false;
    int blocked = 0;
    std::vector<Rule> rules;
    std::vector<FsCallRecord> log;
    std::map<int, std::string> openNames;
    std::map<int, std::string> openPaths;
    bool hasFigures = false;
    struct statvfs figures;
};

}  // namespace qeltest

#endif  // QEL_TESTS_FAKEFILESYSTEM_H_
