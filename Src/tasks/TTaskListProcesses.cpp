#include "tasks/TTaskListProcesses.h"

#include <ctype.h>

#include <exception>

#include "QelGlobals.h"
#include "object/TObjectProcesses.h"
#include "utils/QelLog.h"

namespace qel {

namespace {

struct FilterWord {
    const char* word;
    uint32_t bit;
};

const FilterWord kFilterWords[] = {
    {"name", TObjectProcesses::kName},       {"exe", TObjectProcesses::kExe},
    {"cmd", TObjectProcesses::kCmd},         {"parent", TObjectProcesses::kParent},
    {"uid", TObjectProcesses::kUid},         {"env", TObjectProcesses::kEnv},
    {"pid", TObjectProcesses::kPid},         {"ppid", TObjectProcesses::kPpid},
    {"threads", TObjectProcesses::kThreads},
};

// The bits of the words of `text`; words not in the table add nothing.
uint32_t filterOfWords(const std::string& text) {
    uint32_t bits = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        // The cast matters because isspace is undefined for negative char values, which bytes
        // above 127 can be.
        while (pos < text.size() && isspace(static_cast<unsigned char>(text[pos]))) {
            ++pos;
        }
        const size_t start = pos;
        while (pos < text.size() && !isspace(static_cast<unsigned char>(text[pos]))) {
            ++pos;
        }
        // After trailing blanks the word is empty and matches no entry. "name pid name" gives
        // kName | kPid, as a repeated word sets the same bit again.
        const std::string word = text.substr(start, pos - start);
        for (const FilterWord& entry : kFilterWords) {
            if (word == entry.word) {
                bits |= entry.bit;
            }
        }
    }
    return bits;
}

}  // namespace

TTaskListProcesses::TTaskListProcesses()
    : filter(kDefaultFilter), sort(TObjectProcesses::kSortAsText) {}

TTaskListProcesses::~TTaskListProcesses() {}

const char* TTaskListProcesses::type() {
    return "list_proc";
}

void TTaskListProcesses::createObject() {
    createProcessesObject(false);
}

void TTaskListProcesses::createProcessesObject(bool root) {
    observer = getObserver();
    setObject(new TObjectProcesses(id, root, filter, sort));
}

bool TTaskListProcesses::setup(const Json::Value& settings) {
    try {
        const Json::Value* member = findMember(settings, "filter");
        uint32_t bits = 0;
        if (member != nullptr && member->isString()) {
            const std::string text = member->asString();
            QEL_DEBUG(text);
            bits = filterOfWords(text);
        } else if (member != nullptr) {
            // A value with no unsigned reading, such as -1, raises here, before filter or sort has
            // been assigned.
            bits = member->asUInt();
        }
        // A missing member, the number 0 and a text without a known word all end up as 0 and so
        // select the default.
        filter = bits != 0 ? bits : kDefaultFilter;

        member = findMember(settings, "sort");
        if (member != nullptr && member->isString()) {
            const std::string text = member->asString();
            if (!text.empty()) {
                QEL_DEBUG("sort as " << text);
                if (text == "pid") {
                    sort = TObjectProcesses::kSortByPid;
                } else if (text == "string") {
                    sort = TObjectProcesses::kSortAsText;
                }
            }
        } else {
            // An absent member counts as 0, which is neither order, so sort keeps its value, as it
            // does for 7 or an unknown word.
            const uint32_t order = member != nullptr ? member->asUInt() : 0;
            if (order == TObjectProcesses::kSortAsText || order == TObjectProcesses::kSortByPid) {
                sort = static_cast<int32_t>(order);
            }
        }
        return true;
    } catch (const Json::Exception& e) {
        QEL_WARN_JSON("TTaskListProcesses::setup", e);
    } catch (const std::exception&) {
        QEL_WARN("Exception in TTaskListProcesses::setup");
    }
    return false;
}

bool TTaskListProcesses::isEqual(TTask* other) {
    if (!TTask::isEqual(other)) {
        return false;
    }
    return other->kind() == kProcessListTask &&
           static_cast<const TTaskListProcesses*>(other)->filter == filter;
}

std::string TTaskListProcesses::settingsToJson() {
    // Words are written back as their combined number, which setup reads through its numeric
    // branch.
    return "{\"filter\":" + std::to_string(filter) + ",\"sort\":" + std::to_string(sort) + "}";
}

}  // namespace qel
