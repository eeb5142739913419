#include "fs/TMountProbe.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "fs/ProcFile.h"
#include "fs/TFileSystem.h"

namespace qel {

constexpr char TMountProbe::kThreadName[];

namespace {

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
    std::string key;
    bool hasUser = false;
    uint32_t user = 0;
    long result = -1;
    int error = 0;
    // The probe's thread id, set once it runs.
    int tid = 0;
    // What waits for the end of an abandoned call (see whenIdle).
    std::vector<std::function<void()>> afterwards;
};

typedef std::shared_ptr<Probe> ProbePtr;

struct Registry {
    // Held by a caller for its whole call: one call in flight at a time.
    std::mutex callers;
    std::mutex mutex;
    std::condition_variable started;  // a probe set its tid
    ProbePtr spare;
    std::map<std::string, ProbePtr> stuck;
    std::map<uint32_t, int> stuckByUser;
    int threads = 0;
};

// Never destroyed: stuck probes may still run while the process exits.
Registry& registry() {
    static Registry* const instance = new Registry();
    return *instance;
}

// Runs what waits for the end of an abandoned call, until nothing more
// comes, then lets the key go.  Called with `lock` held.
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
    auto found = r.stuck.find(probe.key);
    if (found != r.stuck.end() && found->second.get() == &probe) {
        r.stuck.erase(found);
        if (probe.hasUser && --r.stuckByUser[probe.user] <= 0) {
            r.stuckByUser.erase(probe.user);
        }
    }
    --r.threads;
}

void* probeMain(void* argument) {
    // Named as ps -L and top -H show it; a refused name changes nothing.
    prctl(PR_SET_NAME, TMountProbe::kThreadName, 0, 0, 0);
    std::unique_ptr<ProbePtr> holder(static_cast<ProbePtr*>(argument));
    ProbePtr probe = *holder;
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    probe->tid = static_cast<int>(::syscall(SYS_gettid));
    r.started.notify_all();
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
    pthread_attr_setstacksize(&attributes, TMountProbe::kStackSize);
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

void setOutcome(TMountProbe::Outcome* outcome, TMountProbe::Outcome value) {
    if (outcome != nullptr) {
        *outcome = value;
    }
}

}  // namespace

bool TMountProbe::ranSince(int tid, uint64_t& runNs) {
    char path[64];
    char text[512];
    snprintf(path, sizeof(path), "/proc/self/task/%d/schedstat", tid);
    // Proc files of our own threads answer at once: read straight.
    TFileSystem& fs = TFileSystem::system();
    if (readProcFile(fs, path, text, sizeof(text)) < 0) {
        return false;
    }
    const uint64_t now = strtoull(text, nullptr, 10);
    const bool gained = now != runNs;
    runNs = now;
    snprintf(path, sizeof(path), "/proc/self/task/%d/stat", tid);
    if (readProcFile(fs, path, text, sizeof(text)) < 0) {
        return gained;
    }
    const char* close = strrchr(text, ')');
    return gained || (close != nullptr && close[1] == ' ' && close[2] == 'R');
}

long TMountProbe::run(const std::string& key, const Call& call, int timeoutMs,
                      const LateResult& late) {
    Request request;
    request.stuckMs = timeoutMs;
    return run(key, call, request, late, nullptr, nullptr);
}

long TMountProbe::run(const std::string& key, const Call& call, const Request& request,
                      const LateResult& late, Outcome* outcome, int64_t* elapsedUs) {
    typedef std::chrono::steady_clock Clock;
    const Clock::time_point begin = Clock::now();
    if (elapsedUs != nullptr) {
        *elapsedUs = 0;
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> oneCall(r.callers);
    std::unique_lock<std::mutex> lock(r.mutex);
    if (r.stuck.count(key) != 0) {
        setOutcome(outcome, kHung);
        errno = ETIMEDOUT;
        return -1;
    }
    if (static_cast<int>(r.stuck.size()) >= kAllShare) {
        setOutcome(outcome, kAllCeiling);
        errno = ETIMEDOUT;
        return -1;
    }
    if (request.hasUser) {
        auto found = r.stuckByUser.find(request.user);
        if (found != r.stuckByUser.end() && found->second >= kUserShare) {
            setOutcome(outcome, kUserCeiling);
            errno = ETIMEDOUT;
            return -1;
        }
    }
    if (!r.spare) {
        r.spare = startProbe(r);
        if (!r.spare) {
            setOutcome(outcome, kNoThread);
            errno = EAGAIN;
            return -1;
        }
    }
    ProbePtr probe = r.spare;
    // Its thread id, to tell a call that waits from one that computes.
    r.started.wait(lock, [&probe] { return probe->tid != 0; });
    probe->call = call;
    probe->late = late;
    probe->key = key;
    probe->hasUser = request.hasUser;
    probe->user = request.user;
    probe->done = false;
    probe->hasCall = true;
    probe->wake.notify_one();
    // The first look counts as a run (the thread has just woken for the
    // call), which costs nothing here: most calls return before it.
    uint64_t runNs = 0;
    const Clock::time_point limit = request.limitMs < 0
                                        ? Clock::time_point::max()
                                        : begin + std::chrono::milliseconds(request.limitMs);
    // Looked at a few times a stuck time, so that a call is stuck about
    // the stuck time after its thread last ran.
    const auto look = std::chrono::milliseconds(std::max(1, std::min(100, request.stuckMs / 4)));
    Clock::time_point ran = Clock::now();
    Outcome how = kReturned;
    for (;;) {
        const Clock::time_point until = std::min(Clock::now() + look, limit);
        if (probe->finished.wait_until(lock, until, [&probe] { return probe->done; })) {
            break;
        }
        const Clock::time_point now = Clock::now();
        if (now >= limit) {
            how = kOverLimit;
            break;
        }
        if (ranSince(probe->tid, runNs)) {
            ran = now;
        } else if (now - ran >= std::chrono::milliseconds(request.stuckMs)) {
            how = kStuck;
            break;
        }
    }
    if (elapsedUs != nullptr) {
        *elapsedUs = static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count());
    }
    setOutcome(outcome, how);
    if (how != kReturned) {
        // Left behind; the next call gets a new probe.
        probe->abandoned = true;
        r.stuck[key] = probe;
        if (request.hasUser) {
            ++r.stuckByUser[request.user];
        }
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

bool TMountProbe::isHung(const std::string& key) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.stuck.count(key) != 0;
}

void TMountProbe::whenIdle(const std::string& key, const std::function<void()>& action) {
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto found = r.stuck.find(key);
        if (found != r.stuck.end()) {
            found->second->afterwards.push_back(action);
            return;
        }
    }
    action();
}

TMountProbe::Outcome TMountProbe::share(const Request& request) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (static_cast<int>(r.stuck.size()) >= kAllShare) {
        return kAllCeiling;
    }
    if (request.hasUser) {
        auto found = r.stuckByUser.find(request.user);
        if (found != r.stuckByUser.end() && found->second >= kUserShare) {
            return kUserCeiling;
        }
    }
    return kReturned;
}

void TMountProbe::adopt(const std::string& key, const Request& request) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    ProbePtr placeholder = std::make_shared<Probe>();
    placeholder->key = key;
    placeholder->abandoned = true;
    placeholder->hasUser = request.hasUser;
    placeholder->user = request.user;
    if (r.stuck.count(key) == 0 && request.hasUser) {
        ++r.stuckByUser[request.user];
    }
    r.stuck[key] = placeholder;
    ++r.threads;
}

void TMountProbe::release(const std::string& key) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto found = r.stuck.find(key);
    if (found == r.stuck.end()) {
        return;
    }
    const ProbePtr probe = found->second;
    r.stuck.erase(found);
    if (probe->hasUser && --r.stuckByUser[probe->user] <= 0) {
        r.stuckByUser.erase(probe->user);
    }
    --r.threads;
}

int TMountProbe::threads() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.threads;
}

int TMountProbe::stuckCalls() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return static_cast<int>(r.stuck.size());
}

int TMountProbe::stuckCallsOf(uint32_t user) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto found = r.stuckByUser.find(user);
    return found == r.stuckByUser.end() ? 0 : found->second;
}

}  // namespace qel
