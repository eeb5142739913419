// Seconds since the Unix epoch as an ISO 8601 time in UTC.
#ifndef TOOLS_QEL_REPORT_UTCTIME_H_
#define TOOLS_QEL_REPORT_UTCTIME_H_

#include <stdint.h>

#include <string>

namespace qelreport {

// "YYYY-MM-DDTHH:MM:SSZ"; a time outside the years 0 to 9999 is written as
// its number of seconds.
std::string utcTime(int64_t seconds);

}  // namespace qelreport

#endif  // TOOLS_QEL_REPORT_UTCTIME_H_
