#include "SimState.h"

#include <cctype>

namespace kovsim {

namespace {

std::string upper(const std::string& text) {
    std::string result(text);
    for (char& c : result) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return result;
}

}  // namespace

bool isSha256Text(const std::string& text) {
    if (text.size() != 64) {
        return false;
    }
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

SimState::SimState() {
    // The header gives the scalar members no initial values, so a new member needs its default in
    // reset().
    reset();
}

void SimState::reset() {
    level_ = 0;
    packSize_ = kDefaultPackSize;
    updates_.clear();
    replay_ = 0;
    verdicts_.clear();
    failures_.clear();
    refuseRegistration_ = false;
    wrongHash_ = false;
    delayMs_ = 0;
    textBytes_ = 0;
}

std::string SimState::fileText(const std::string& sha256) const {
    if (textBytes_ <= 0 || sha256.empty()) {
        return sha256;
    }
    std::string text;
    text.reserve(static_cast<size_t>(textBytes_));
    while (text.size() < static_cast<size_t>(textBytes_)) {
        text.append(sha256, 0, static_cast<size_t>(textBytes_) - text.size());
    }
    return text;
}

void SimState::publish(std::uint32_t version, const std::string& text) {
    updates_[version] = text;
}

bool SimState::unpublish(std::uint32_t version) {
    return updates_.erase(version) != 0;
}

const std::string* SimState::findUpdate(std::uint32_t above, std::uint32_t& version) const {
    if (replay_ != 0) {
        auto it = updates_.find(replay_);
        if (it == updates_.end()) {
            return nullptr;
        }
        version = it->first;
        return &it->second;
    }
    // The map is sorted by version, so its last entry is the newest. With versions 3 and 7
    // published, above = 1 gives 7 and skips 3, while above = 7 gives null and leaves `version`
    // untouched.
    if (updates_.empty() || updates_.rbegin()->first <= above) {
        return nullptr;
    }
    version = updates_.rbegin()->first;
    return &updates_.rbegin()->second;
}

void SimState::setVerdict(const std::string& sha256, const Verdict& verdict) {
    verdicts_[upper(sha256)] = verdict;
}

SimState::Verdict SimState::verdict(const std::string& sha256) const {
    auto it = verdicts_.find(upper(sha256));
    return it == verdicts_.end() ? Verdict{0, 0} : it->second;
}

void SimState::setFailures(const std::string& name, int count) {
    if (count > 0) {
        failures_[name] = count;
    } else {
        failures_.erase(name);
    }
}

bool SimState::takeFailure(const std::string& name) {
    auto it = failures_.find(name);
    if (it == failures_.end()) {
        return false;
    }
    // setFailures() stores only counts above 0, so this reaches 0 exactly: a count of 2 fails two
    // calls, and the third finds no entry.
    if (--it->second == 0) {
        failures_.erase(it);
    }
    return true;
}

Json::Value SimState::describe() const {
    Json::Value state(Json::objectValue);
    state["level"] = level_;
    state["packSize"] = packSize_;
    state["refuseRegistration"] = refuseRegistration_;
    state["wrongHash"] = wrongHash_;
    state["delayMs"] = delayMs_;
    state["replay"] = replay_;
    Json::Value& failures = state["failures"];
    // Set explicitly so that an empty map shows as {} and not as null.
    failures = Json::Value(Json::objectValue);
    for (const auto& f : failures_) {
        failures[f.first] = f.second;
    }
    Json::Value& updates = state["updates"];
    updates = Json::Value(Json::arrayValue);
    for (const auto& u : updates_) {
        Json::Value update(Json::objectValue);
        update["version"] = u.first;
        update["bytes"] = static_cast<Json::UInt64>(u.second.size());
        updates.append(update);
    }
    Json::Value& verdicts = state["verdicts"];
    verdicts = Json::Value(Json::arrayValue);
    for (const auto& v : verdicts_) {
        Json::Value verdict(Json::objectValue);
        verdict["sha256"] = v.first;
        verdict["status"] = v.second.status;
        verdict["detail"] = v.second.detail;
        verdicts.append(verdict);
    }
    return state;
}

}  // namespace kovsim
