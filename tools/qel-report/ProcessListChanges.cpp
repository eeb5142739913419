#include "ProcessListChanges.h"

#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <json/reader.h>
#include <json/value.h>

namespace qelreport {

namespace {

const char kCut[] = "<cut>";

bool isCut(const std::string& field) {
    const size_t n = sizeof(kCut) - 1;
    return field.size() >= n && field.compare(field.size() - n, n, kCut) == 0;
}

bool sameField(const std::string& a, const std::string& b) {
    return a == b || isCut(a) || isCut(b);
}

// The identity of a process, exactly as written.
std::string identity(const ProcessList::Process& p) {
    std::string key = p.pid ? std::to_string(*p.pid) : std::string();
    key += '\0';
    key += p.name;
    key += '\0';
    key += p.cmd;
    if (!p.pid) {
        key += '\0';
        key += p.parent;
    }
    return key;
}

std::string anchor(const ProcessList::Process& p) {
    return p.pid ? std::to_string(*p.pid) : std::string(1, '\0') + p.name;
}

// Whether two processes are one, a cut field matching anything.
bool sameProcess(const ProcessList::Process& a, const ProcessList::Process& b) {
    if (a.pid.has_value() != b.pid.has_value()) {
        return false;
    }
    if (a.pid) {
        return *a.pid == *b.pid && sameField(a.name, b.name) && sameField(a.cmd, b.cmd);
    }
    return sameField(a.name, b.name) && sameField(a.cmd, b.cmd) && sameField(a.parent, b.parent);
}

bool readString(const Json::Value& record, const char* key, std::string& out) {
    const Json::Value& value = record[key];
    if (value.isNull()) {
        return true;
    }
    if (!value.isString()) {
        return false;
    }
    out = value.asString();
    return true;
}

}  // namespace

std::string ProcessListChanges::key(const ProcessList::Process& process) {
    if (process.pid) {
        return std::to_string(*process.pid) + " " + process.name + ": " + process.cmd;
    }
    return process.name + ": " + process.cmd + " (parent " + process.parent + ")";
}

bool ProcessListChanges::parse(const std::string& text, ProcessList& list, std::string& error) {
    list = ProcessList();
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["rejectDupKeys"] = true;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string reason;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &reason)) {
        const size_t end = reason.find('\n');
        error = "no JSON: " + reason.substr(0, end);
        return false;
    }
    if (!root.isObject() || !root["processes"].isArray()) {
        error = "no \"processes\" array";
        return false;
    }
    const Json::Value& processes = root["processes"];
    for (Json::ArrayIndex i = 0; i < processes.size(); ++i) {
        const Json::Value& record = processes[i];
        const std::string where = "process " + std::to_string(i) + ": ";
        if (!record.isObject()) {
            error = where + "not an object";
            return false;
        }
        ProcessList::Process process;
        if (!readString(record, "name", process.name) || !readString(record, "cmd", process.cmd) ||
            !readString(record, "parent", process.parent)) {
            error = where + "a name, command line or parent that is no string";
            return false;
        }
        const Json::Value& pid = record["pid"];
        if (!pid.isNull()) {
            // isInt64, not isIntegral: a number past the 64-bit range would
            // make asInt64 throw.
            if (!pid.isInt64()) {
                error = where + "a pid that is no integer";
                return false;
            }
            process.pid = pid.asInt64();
        }
        list.processes.push_back(process);
    }
    const Json::Value& environments = root["xenv"];
    if (!environments.isNull()) {
        if (!environments.isArray()) {
            error = "\"xenv\" is no array";
            return false;
        }
        for (Json::ArrayIndex i = 0; i < environments.size(); ++i) {
            const Json::Value& entry = environments[i];
            const std::string position = std::to_string(i);
            if (!entry.isObject() || entry.size() != 1 || !entry[position].isString()) {
                error = "environment " + position + ": not {\"" + position + "\": TEXT}";
                return false;
            }
            list.environments.push_back(entry[position].asString());
        }
    }
    return true;
}

void ProcessListChanges::compare(const ProcessList& before, const ProcessList& after,
                                 std::vector<TextChange>& changes) {
    // First the processes written alike, then, among the rest, those that
    // differ only where a field was cut.
    std::unordered_map<std::string, std::vector<size_t>> old;
    for (size_t i = before.processes.size(); i-- > 0;) {
        old[identity(before.processes[i])].push_back(i);
    }
    std::vector<bool> oldKept(before.processes.size(), false);
    std::vector<size_t> unmatched;
    for (size_t i = 0; i < after.processes.size(); ++i) {
        auto found = old.find(identity(after.processes[i]));
        if (found != old.end() && !found->second.empty()) {
            oldKept[found->second.back()] = true;
            found->second.pop_back();
        } else {
            unmatched.push_back(i);
        }
    }
    // A process name (at most 16 bytes) is never cut, so the candidates of
    // a cut match share the pid, or without pids the name.
    std::unordered_map<std::string, std::vector<size_t>> candidates;
    for (size_t j = 0; j < before.processes.size(); ++j) {
        if (!oldKept[j]) {
            candidates[anchor(before.processes[j])].push_back(j);
        }
    }
    std::vector<bool> newKept(after.processes.size(), true);
    for (size_t i : unmatched) {
        newKept[i] = false;
        const auto found = candidates.find(anchor(after.processes[i]));
        if (found == candidates.end()) {
            continue;
        }
        for (size_t j : found->second) {
            if (!oldKept[j] && sameProcess(before.processes[j], after.processes[i])) {
                oldKept[j] = true;
                newKept[i] = true;
                break;
            }
        }
    }
    for (size_t i = 0; i < after.processes.size(); ++i) {
        if (!newKept[i]) {
            changes.push_back(TextChange::added("process", key(after.processes[i])));
        }
    }
    for (size_t j = 0; j < before.processes.size(); ++j) {
        if (!oldKept[j]) {
            changes.push_back(TextChange::removed("process", key(before.processes[j])));
        }
    }
    const std::unordered_set<std::string> had(before.environments.begin(),
                                              before.environments.end());
    const std::unordered_set<std::string> has(after.environments.begin(),
                                              after.environments.end());
    for (const std::string& text : after.environments) {
        if (had.count(text) == 0) {
            changes.push_back(TextChange::added("environment", text));
        }
    }
    for (const std::string& text : before.environments) {
        if (has.count(text) == 0) {
            changes.push_back(TextChange::removed("environment", text));
        }
    }
}

}  // namespace qelreport
