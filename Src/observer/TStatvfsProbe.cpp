#include "observer/TStatvfsProbe.h"

#include <errno.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

namespace qel {

namespace {

// File systems whose statvfs asks a server, which may be gone for good.
// A constant array, not a set: nothing here may be destroyed at exit while
// a cycle still runs.
bool isRemoteType(const std::string& type) {
    static constexpr const char* kRemote[] = {"nfs",  "nfs4", "cifs",      "smb3", "smbfs",
                                              "ceph", "9p",   "glusterfs", "afs",  "fuse"};
    for (const char* remote : kRemote) {
        if (type == remote) {
            return true;
        }
    }
    return type.compare(0, 5, "fuse.") == 0;
}

// One statvfs call on a helper thread.  The worker waits for it a bounded
// time; a call that never returns keeps its probe (and its thread) alive,
// and later cycles find it still pending instead of starting another.
struct StatProbe {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int rc = -1;
    int error = 0;
    struct statvfs figures;
    std::string path;
    TStatvfsProbe::StatvfsFunction function = nullptr;
};

typedef std::shared_ptr<StatProbe> StatProbePtr;

// Probes that did not finish in time, by path.  Used on the worker only;
// never destroyed, since probe threads may outlive everything else.
std::map<std::string, StatProbePtr>& pendingProbes() {
    static auto* pending = new std::map<std::string, StatProbePtr>();
    return *pending;
}

void* runProbe(void* argument) {
    std::unique_ptr<StatProbePtr> holder(static_cast<StatProbePtr*>(argument));
    StatProbe& probe = **holder;
    struct statvfs figures;
    const int rc = probe.function(probe.path.c_str(), &figures);
    const int error = errno;
    std::lock_guard<std::mutex> lock(probe.mutex);
    probe.rc = rc;
    probe.error = error;
    probe.figures = figures;
    probe.done = true;
    probe.finished.notify_all();
    return nullptr;
}

// statvfs bounded by `timeoutMs`.  Sets errno to ETIMEDOUT when the call did
// not finish in time or an earlier call on `path` is still pending.
int boundedStatvfs(TStatvfsProbe::StatvfsFunction function, const std::string& path,
                   struct statvfs* figures, int timeoutMs) {
    std::map<std::string, StatProbePtr>& pending = pendingProbes();
    auto found = pending.find(path);
    if (found != pending.end()) {
        std::lock_guard<std::mutex> lock(found->second->mutex);
        if (!found->second->done) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
    if (found != pending.end()) {
        pending.erase(found);
    }
    StatProbePtr probe = std::make_shared<StatProbe>();
    probe->path = path;
    probe->function = function;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        errno = EAGAIN;
        return -1;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 65536);
    auto* argument = new StatProbePtr(probe);
    pthread_t thread;
    const int created = pthread_create(&thread, &attr, &runProbe, argument);
    pthread_attr_destroy(&attr);
    if (created != 0) {
        delete argument;
        errno = created;
        return -1;
    }
    std::unique_lock<std::mutex> lock(probe->mutex);
    if (!probe->finished.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&probe] { return probe->done; })) {
        lock.unlock();
        pending[path] = probe;
        errno = ETIMEDOUT;
        return -1;
    }
    *figures = probe->figures;
    errno = probe->error;
    return probe->rc;
}

}  // namespace

bool TStatvfsProbe::needsBound(const std::string& type) {
    return isRemoteType(type);
}

int TStatvfsProbe::run(StatvfsFunction function, const std::string& path,
                       struct statvfs* figures, int timeoutMs) {
    return boundedStatvfs(function, path, figures, timeoutMs);
}

}  // namespace qel
