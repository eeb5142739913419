// The seconds from one time of a report to another, exact for any two
// 64-bit times: their difference may need 65 bits, which no int64_t holds
// (end minus start computed there would overflow).
#ifndef TOOLS_QEL_REPORT_DURATION_H_
#define TOOLS_QEL_REPORT_DURATION_H_

#include <stdint.h>

#include <string>

#include <json/value.h>

namespace qelreport {

class Duration {
public:
    Duration(int64_t start, int64_t end);

    // The signed decimal number of seconds.
    std::string text() const;
    // The number as a JSON integer; a difference below -2^63, which no JSON
    // integer of jsoncpp holds, as a real.
    Json::Value json() const;

private:
    bool negative_;
    uint64_t magnitude_;
};

}  // namespace qelreport

#endif  // TOOLS_QEL_REPORT_DURATION_H_
