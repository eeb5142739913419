#include "FileCheckChanges.h"

#include <unordered_map>

namespace qelreport {

namespace {

std::string hashText(const FileCheck& check) {
    return check.sha256.empty() ? "unread: " + check.error : check.sha256;
}

}  // namespace

std::string FileCheckChanges::verdict(const FileCheck& check) {
    switch (check.status) {
    case 1:
        return "malicious (detail " + std::to_string(check.detail) + ")";
    case 0:
        return "not malicious";
    case -1:
        return "not found";
    case -2:
        return "error";
    default:
        return "status " + std::to_string(check.status);
    }
}

void FileCheckChanges::compare(const std::vector<FileCheck>& before,
                               const std::vector<FileCheck>& after,
                               std::vector<TextChange>& changes) {
    std::unordered_map<std::string, const FileCheck*> had, has;
    for (const FileCheck& check : before) had.emplace(check.path, &check);
    for (const FileCheck& check : after) has.emplace(check.path, &check);
    for (const FileCheck& check : after) {
        if (had.count(check.path) == 0) {
            changes.push_back(TextChange::added("file", check.path, verdict(check)));
            changes.back().attribute = "verdict";
        }
    }
    for (const FileCheck& check : before) {
        if (has.count(check.path) == 0) {
            changes.push_back(TextChange::removed("file", check.path, verdict(check)));
            changes.back().attribute = "verdict";
        }
    }
    for (const FileCheck& check : after) {
        const auto found = had.find(check.path);
        if (found == had.end() || has.at(check.path) != &check) {
            continue;
        }
        const FileCheck& old = *found->second;
        if (old.status != check.status || old.detail != check.detail) {
            changes.push_back(
                TextChange::changed("file", check.path, "verdict", verdict(old), verdict(check)));
        }
        if (old.sha256 != check.sha256 || old.error != check.error) {
            changes.push_back(
                TextChange::changed("file", check.path, "hash", hashText(old), hashText(check)));
        }
    }
}

}  // namespace qelreport
