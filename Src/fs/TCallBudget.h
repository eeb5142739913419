#ifndef QEL_FS_TCALLBUDGET_H_
#define QEL_FS_TCALLBUDGET_H_

#include <stdint.h>

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs/TMountProbe.h"

namespace qel {

// What one check cycle may spend waiting on calls that may never return.
// Each key (a mount that may hang, "/proc/" + pid) has a budget counting
// the whole duration of every bounded call made for it; past it the key is
// hung for the rest of the cycle, with one record "Too slow: " + key, which
// whoever takes the records also logs at WARN (isWarning).  A key that spent its budget starts the next cycle with
// one wait, and gets its whole budget back after a cycle within it.  All
// waits of the cycle together have a ceiling; past it every bounded call
// fails at once.  A full share of stuck calls adds one record a cycle.
//
// Owned by the cycle; one thread (the worker) at a time.
class TCallBudget {
public:
    struct Limits {
        long budgetMs = 10000;
        // The budget of a key that spent its own in the cycle before.
        long spentBudgetMs = 2000;
        long cycleWaitsMs = 60000;
    };

    // `spentBefore`: the keys that spent their budget in the cycle before
    // (spent() of its budget).
    explicit TCallBudget(const std::set<std::string>& spentBefore = std::set<std::string>());
    TCallBudget(const std::set<std::string>& spentBefore, const Limits& limits);

    // Whether a call for `key` may be made, and the longest it may wait
    // (`limitMs`).  False when the key is hung for the cycle or the cycle's
    // waits are spent: the call then fails at once.
    bool admit(const std::string& key, long& limitMs);
    // Charges a call for `key` that took `elapsedMs` and ended as `outcome`
    // (made for `request`), noting what it leaves on the record.
    void charge(const std::string& key, long elapsedMs, TMountProbe::Outcome outcome,
                const TMountProbe::Request& request);
    // The same for a call that took `elapsedUs` microseconds: the guard's
    // calls are charged this way, so that a file system answering each call
    // in just under a millisecond spends its budget as one answering late.
    void chargeMicros(const std::string& key, int64_t elapsedUs, TMountProbe::Outcome outcome,
                      const TMountProbe::Request& request);

    // Notes that the share of stuck calls `share` is full at its ceiling of
    // `n` calls, for a call that fails at once for it: one record a cycle
    // for each share, as the shares of the probe's calls have.
    void noteCeiling(const std::string& share, int n);

    // The records noted since the last call, in order.
    std::vector<std::string> takeRecords();
    // Whether `record` (one of takeRecords()) is also logged at WARN: the
    // "Too slow: " ones.
    static bool isWarning(const std::string& record);
    // The keys that spent their budget in this cycle.
    const std::set<std::string>& spent() const { return overspent; }
    // All waits of the cycle so far.
    long waitedMs() const { return static_cast<long>(waitedUs / 1000); }

private:
    static constexpr char kTooSlow[] = "Too slow: ";

    void note(const std::string& record);

    const Limits limits;
    const std::set<std::string> spentBefore;
    // Microseconds charged to each key, and to the cycle.
    std::unordered_map<std::string, int64_t> used;
    std::set<std::string> overspent;
    std::set<std::string> ceilings;
    std::vector<std::string> records;
    int64_t waitedUs = 0;
    bool waitsSpent = false;
};

}  // namespace qel

#endif  // QEL_FS_TCALLBUDGET_H_
