#include "observer/TCallBudget.h"

#include <algorithm>
#include <utility>

#include "utils/QelLog.h"

namespace qel {

TCallBudget::TCallBudget(const std::set<std::string>& spentBefore)
    : TCallBudget(spentBefore, Limits()) {}

TCallBudget::TCallBudget(const std::set<std::string>& spentBefore, const Limits& limits)
    : limits(limits), spentBefore(spentBefore) {}

bool TCallBudget::admit(const std::string& key, long& limitMs) {
    if (waitsSpent || overspent.count(key) != 0) {
        return false;
    }
    const long budget = spentBefore.count(key) != 0 ? limits.spentBudgetMs : limits.budgetMs;
    auto found = used.find(key);
    const long left = budget - (found == used.end() ? 0 : found->second);
    limitMs = std::max(0L, std::min(left, limits.cycleWaitsMs - waited));
    return true;
}

void TCallBudget::charge(const std::string& key, long elapsedMs, TMountProbe::Outcome outcome,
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
    waited += elapsedMs;
    if (waited >= limits.cycleWaitsMs) {
        waitsSpent = true;
    }
    long& total = used[key];
    total += elapsedMs;
    const long budget = spentBefore.count(key) != 0 ? limits.spentBudgetMs : limits.budgetMs;
    if ((total >= budget || outcome == TMountProbe::kOverLimit) && overspent.insert(key).second) {
        QEL_WARN("Too slow: " << key);
        note("Too slow: " + key);
    }
}

void TCallBudget::note(const std::string& record) {
    records.push_back(record);
}

std::vector<std::string> TCallBudget::takeRecords() {
    std::vector<std::string> taken;
    taken.swap(records);
    return taken;
}

}  // namespace qel
