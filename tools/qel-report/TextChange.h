// One difference between a task's text in two cycles, as a differ finds it:
// an item (a process, a listed entry, a mount line, ...) that was added or
// removed, one attribute of an item that stayed and changed, or a note on
// the comparison itself (a listing cut by its bound).  Keys and values hold
// the names decoded, as bytes; the writers escape them for output.
#ifndef TOOLS_QEL_REPORT_TEXTCHANGE_H_
#define TOOLS_QEL_REPORT_TEXTCHANGE_H_

#include <string>

namespace qelreport {

struct TextChange {
    enum Kind { kAdded, kRemoved, kChanged, kNote };

    Kind kind = kChanged;
    // What the key names: "process", "environment", "entry", "mount",
    // "finding", "file", "file system", "memory", "listing cut".
    std::string item;
    std::string key;
    // kChanged: the attribute ("mode", "code", "verdict", ...) and its
    // values; kAdded and kRemoved may carry one attribute of the item, its
    // value in `after` or `before`.
    std::string attribute;
    std::string before;
    std::string after;
    // Listed entries: the change code of the entry (see DirListingChanges).
    std::string code;

    static TextChange added(const std::string& item, const std::string& key,
                            const std::string& value = std::string()) {
        TextChange change;
        change.kind = kAdded;
        change.item = item;
        change.key = key;
        change.after = value;
        return change;
    }
    static TextChange removed(const std::string& item, const std::string& key,
                              const std::string& value = std::string()) {
        TextChange change;
        change.kind = kRemoved;
        change.item = item;
        change.key = key;
        change.before = value;
        return change;
    }
    static TextChange changed(const std::string& item, const std::string& key,
                              const std::string& attribute, const std::string& before,
                              const std::string& after) {
        TextChange change;
        change.kind = kChanged;
        change.item = item;
        change.key = key;
        change.attribute = attribute;
        change.before = before;
        change.after = after;
        return change;
    }
};

}  // namespace qelreport

#endif  // TOOLS_QEL_REPORT_TEXTCHANGE_H_
