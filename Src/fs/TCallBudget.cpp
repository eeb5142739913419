#include "fs/TCallBudget.h"

#include <algorithm>
#include <utility>

namespace qel {

constexpr char TCallBudget::kTooSlow[];

TCallBudget::TCallBudget(const std::set<std::string>& spentBefore)
    : TCallBudget(spentBefore, Limits()) {}

TCallBudget::TCallBudget(const std::set<std::string>& spentBefore, const Limits& limits)
    : limits(limits), spentBefore(spentBefore) {}

bool TCallBudget::admit(const std::string& key, long& limitMs) {
    if (waitsSpent || overspent.count(key) != 0) {
        return false;
    }
    const int64_t budgetUs =
        int64_t(spentBefore.count(key) != 0 ? limits.spentBudgetMs : limits.budgetMs) * 1000;
    auto found = used.find(key);
    const int64_t leftUs = budgetUs - (found == used.end() ? 0 : found->second);
    const int64_t cycleLeftUs = int64_t(limits.cycleWaitsMs) * 1000 - waitedUs;
    limitMs = static_cast<long>(std::max<int64_t>(0, std::min(leftUs, cycleLeftUs) / 1000));
    return true;
}

void TCallBudget::charge(const std::string& key, long elapsedMs, TMountProbe::Outcome outcome,
                         const TMountProbe::Request& request) {
    chargeMicros(key, int64_t(elapsedMs) * 1000, outcome, request);
}

void TCallBudget::chargeMicros(const std::string& key, int64_t elapsedUs,
                               TMountProbe::Outcome outcome,
                               const TMountProbe::Request& request) {
    if (outcome == TMountProbe::kUserCeiling || outcome == TMountProbe::kAllCeiling) {
        const std::string share = outcome == TMountProbe::kAllCeiling
                                      ? "all"
                                      : "user " + std::to_string(request.user);
        if (ceilings.insert(share).second) {
            const int n = outcome == TMountProbe::kAllCeiling ? TMountProbe::kAllShare
                                                              : TMountProbe::kUserShare;
            note("Stuck calls at their ceiling: " + share + " (" + std::to_string(n) + ")");
        }
        return;
    }
    waitedUs += elapsedUs;
    if (waitedUs >= int64_t(limits.cycleWaitsMs) * 1000) {
        waitsSpent = true;
    }
    int64_t& total = used[key];
    total += elapsedUs;
    const int64_t budgetUs =
        int64_t(spentBefore.count(key) != 0 ? limits.spentBudgetMs : limits.budgetMs) * 1000;
    if ((total >= budgetUs || outcome == TMountProbe::kOverLimit) &&
        overspent.insert(key).second) {
        note(kTooSlow + key);
    }
}

bool TCallBudget::isWarning(const std::string& record) {
    return record.compare(0, sizeof(kTooSlow) - 1, kTooSlow) == 0;
}

void TCallBudget::note(const std::string& record) {
    records.push_back(record);
}

void TCallBudget::noteCeiling(const std::string& share, int n) {
    if (ceilings.insert(share).second) {
        note("Stuck calls at their ceiling: " + share + " (" + std::to_string(n) + ")");
    }
}

std::vector<std::string> TCallBudget::takeRecords() {
    std::vector<std::string> taken;
    taken.swap(records);
    return taken;
}

}  // namespace qel
