// A decoded cycle report as JSON with named keys, for programs:
//   {"source": FILE, "line": N | "row": N, "recorded": TIME (rows only),
//    "version": N, "fragments": [...], "other": {...}}
// with fragments
//   {"kind": "task", "taskId", "type", "start", "end", "seconds", "hash", "result"}
//   {"kind": "error", "taskId", "code", "message", "time"}
//   {"kind": "other"[, "value": a fragment that is no object]}
// Times are ISO 8601 in UTC, "seconds" the end less the start; a member
// that could not be decoded is null.  "other" holds the members not
// decoded, as read; it is left out when there are none.
#ifndef TOOLS_QEL_REPORT_REPORTJSON_H_
#define TOOLS_QEL_REPORT_REPORTJSON_H_

#include <string>

#include <json/value.h>

#include "CycleReport.h"
#include "InputRecord.h"

namespace qelreport {

class ReportJson {
public:
    static Json::Value decoded(const InputRecord& record, const CycleReport& report);
    static Json::Value decoded(const Fragment& fragment);

    // `value` as JSON on one line without blanks; texts keep their UTF-8.
    static std::string compact(const Json::Value& value);
};

}  // namespace qelreport

#endif  // TOOLS_QEL_REPORT_REPORTJSON_H_
