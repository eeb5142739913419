// One cycle report of the inspection library, decoded from its text:
//   {"35": [fragment, ...], "43": rule-set version}
// A fragment is either a task's (the run of a task that succeeded):
//   "0" start, "41" end (seconds since the epoch), "7" task type,
//   "4" hash of the collected text, "83" and "84" task id, "5" result (0)
// or an error record's:
//   "0" and "41" the time it was written, "84" task id, "4" code,
//   "5" the text "99", "47" message.
// A member that is missing, of another type than these, or (for "83" and
// an error's "41") not equal to its twin is not decoded; every member not
// decoded is kept in the order read, so that nothing is lost.
#ifndef TOOLS_QEL_REPORT_CYCLEREPORT_H_
#define TOOLS_QEL_REPORT_CYCLEREPORT_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

namespace qelreport {

struct Fragment {
    // kTask: "5" is an integer; kError: "5" is the text "99"; kOther:
    // anything else, including a fragment that is no JSON object.
    enum Kind { kTask, kError, kOther };

    Kind kind = kOther;
    std::optional<int64_t> taskId;
    std::optional<int64_t> start;    // error records: the time written
    std::optional<int64_t> end;      // tasks only
    std::optional<std::string> type;   // tasks
    std::optional<std::string> hash;   // tasks
    std::optional<int64_t> result;     // tasks
    std::optional<int64_t> code;       // error records
    std::optional<std::string> message;  // error records
    // The fragment as read, and the keys of its members not decoded.
    Json::Value raw;
    std::vector<std::string> otherKeys;
};

class CycleReport {
public:
    CycleReport();

    // Decodes one report text.  False with a one-line reason in `error`
    // when it is no JSON (or holds a key twice, or more than one value), is
    // no object, or lacks the array "35" or the unsigned integer "43".
    bool parse(const std::string& text, std::string& error);

    uint64_t version() const { return version_; }
    const std::vector<Fragment>& fragments() const { return fragments_; }
    // The report as read, and its keys besides "35" and "43".
    const Json::Value& raw() const { return raw_; }
    const std::vector<std::string>& otherKeys() const { return otherKeys_; }

    // Decodes one member of "35".
    static Fragment decodeFragment(const Json::Value& value);

private:
    uint64_t version_;
    std::vector<Fragment> fragments_;
    Json::Value raw_;
    std::vector<std::string> otherKeys_;
};

}  // namespace qelreport

#endif  // TOOLS_QEL_REPORT_CYCLEREPORT_H_
