#include "observer/TMountProbe.h"

#include <errno.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "utils/ThreadName.h"

namespace qel {

namespace {

const size_t kProbeStackSize = 65536;

// One probe thread and the call it runs.  Everything here is guarded by the
// registry's lock.
struct Probe {
    std::condition_variable wake;      // a call was handed in
    std::condition_variable finished;  // the call returned
    bool hasCall = false;
    bool done = false;
    // The caller gave up: the probe ends once its call returned.
    bool abandoned = false;
    TMountProbe::Call call;
    TMountProbe::LateResult late;
    std::string mount;
    long result = -1;
    int error = 0;
    // What waits for the end of an abandoned call (see whenIdle).
    std::vector<std::function<void()>> afterwards;
};

typedef std::shared_ptr<Probe> ProbePtr;

struct Registry {
    // Held by a caller for its whole call: one call in flight at a time.
    std::mutex callers;
    std::mutex mutex;
    ProbePtr spare;
    std::map<std::string, ProbePtr> stuck;
    int threads = 0;
};

// Never destroyed: stuck probes may still run while the process exits.
Registry& registry() {
    static Registry* const instance = new Registry();
    return *instance;
}

// Runs what waits for the end of an abandoned call, until nothing more
// comes, then lets the mount go.  Called with `lock` held.
void finishAbandoned(Registry& r, Probe& probe, long result, std::unique_lock<std::mutex>& lock) {
    TMountProbe::LateResult late = std::move(probe.late);
    probe.late = nullptr;
    lock.unlock();
    if (late) {
        late(result);
    }
    lock.lock();
    while (!probe.afterwards.empty()) {
        std::vector<std::function<void()>> actions;
        actions.swap(probe.afterwards);
        lock.unlock();
        for (const std::function<void()>& action : actions) {
            action();
        }
        lock.lock();
    }
    auto found = r.stuck.find(probe.mount);
    if (found != r.stuck.end() && found->second.get() == &probe) {
        r.stuck.erase(found);
    }
    --r.threads;
}

void* probeMain(void* argument) {
    nameCallingThread(kProbeThreadName);
    std::unique_ptr<ProbePtr> holder(static_cast<ProbePtr*>(argument));
    ProbePtr probe = *holder;
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    for (;;) {
        probe->wake.wait(lock, [&probe] { return probe->hasCall; });
        TMountProbe::Call call = std::move(probe->call);
        probe->call = nullptr;
        lock.unlock();
        const long result = call();
        const int error = errno;
        call = nullptr;
        lock.lock();
        probe->hasCall = false;
        probe->result = result;
        probe->error = error;
        probe->done = true;
        if (probe->abandoned) {
            finishAbandoned(r, *probe, result, lock);
            return nullptr;
        }
        probe->finished.notify_all();
    }
}

// A new idle probe with its thread, or null (errno set).  Called with the
// registry's lock held.
ProbePtr startProbe(Registry& r) {
    ProbePtr probe = std::make_shared<Probe>();
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        errno = EAGAIN;
        return ProbePtr();
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, kProbeStackSize);
    auto* argument = new ProbePtr(probe);
    pthread_t thread;
    const int created = pthread_create(&thread, &attributes, &probeMain, argument);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        delete argument;
        errno = EAGAIN;
        return ProbePtr();
    }
    ++r.threads;
    return probe;
}

}  // namespace

long TMountProbe::run(const std::string& mount, const Call& call, int timeoutMs,
                      const LateResult& late) {
    Registry& r = registry();
    std::lock_guard<std::mutex> oneCall(r.callers);
    std::unique_lock<std::mutex> lock(r.mutex);
    if (r.stuck.count(mount) != 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (!r.spare) {
        r.spare = startProbe(r);
        if (!r.spare) {
            return -1;
        }
    }
    ProbePtr probe = r.spare;
    probe->call = call;
    probe->late = late;
    probe->mount = mount;
    probe->done = false;
    probe->hasCall = true;
    probe->wake.notify_one();
    if (!probe->finished.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&probe] { return probe->done; })) {
        // Left behind; the next call gets a new probe.
        probe->abandoned = true;
        r.stuck[mount] = probe;
        r.spare.reset();
        errno = ETIMEDOUT;
        return -1;
    }
    probe->late = nullptr;
    const long result = probe->result;
    const int error = probe->error;
    lock.unlock();
    errno = error;
    return result;
}

bool TMountProbe::isHung(const std::string& mount) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.stuck.count(mount) != 0;
}

void TMountProbe::whenIdle(const std::string& mount, const std::function<void()>& action) {
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto found = r.stuck.find(mount);
        if (found != r.stuck.end()) {
            found->second->afterwards.push_back(action);
            return;
        }
    }
    action();
}

int TMountProbe::threads() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.threads;
}

}  // namespace qel
