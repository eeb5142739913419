/*
 * Records where a cycle is and turns that into one line of text on demand. startCycle sets both
 * start times; startTask and startStep move only the second, so the description can give the
 * cycle's age and the current activity's age separately. One mutex guards the fields.
 */
#include "lib/TCycleProgress.h"

#include <chrono>
#include <sstream>
#include <type_traits>

namespace qel {

namespace {

int64_t steadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The library keeps one in a static object that a cycle may still use while
// the host process runs its exit handlers.
static_assert(std::is_trivially_destructible<TCycleProgress>::value,
              "a cycle's progress must outlive static destruction");

std::atomic<int64_t (*)()> TCycleProgress::clockSeconds(steadySeconds);

void TCycleProgress::startCycle() {
    const int64_t now = clockSeconds.load()();
    std::lock_guard<std::mutex> lock(mutex);
    cycleStart = now;
    stepStart = now;
    taskKind = nullptr;
    taskId = 0;
    step = "starting";
}

void TCycleProgress::startTask(const char* kind, int32_t id) {
    const int64_t now = clockSeconds.load()();
    std::lock_guard<std::mutex> lock(mutex);
    stepStart = now;
    // A null kind means a step is running, so a missing one becomes an empty text and the task's
    // id still shows.
    taskKind = kind != nullptr ? kind : "";
    taskId = id;
    step = nullptr;
}

void TCycleProgress::startStep(const char* name) {
    const int64_t now = clockSeconds.load()();
    std::lock_guard<std::mutex> lock(mutex);
    stepStart = now;
    // Makes the description use `step`; the old taskId may stay, being read only with a kind.
    taskKind = nullptr;
    step = name;
}

bool TCycleProgress::describeIfOlderThan(int64_t seconds, std::string& text) {
    const int64_t now = clockSeconds.load()();
    std::lock_guard<std::mutex> lock(mutex);
    // With `seconds` 300, an age of 300 returns false and leaves `text` untouched; 301 is
    // described.
    if (now - cycleStart <= seconds) {
        return false;
    }
    std::ostringstream line;
    line << "Cycle running for " << now - cycleStart << " s: ";
    if (taskKind != nullptr) {
        line << "task #" << taskId << " " << taskKind;
    } else {
        line << (step != nullptr ? step : "");
    }
    line << " for " << now - stepStart << " s";
    text = line.str();
    return true;
}

}  // namespace qel
