// Log lines as the tests write them out: each line's priority and message,
// in the form LogCapture::prioritized gives them, and one-letter names of
// the priorities, so that an expected log reads like the log itself.  A test
// file takes them in whole with `using namespace qeltest::loglines;`.
#ifndef QEL_TESTS_LOGLINES_H_
#define QEL_TESTS_LOGLINES_H_

#include <string>
#include <utility>
#include <vector>

#include "dlog.h"

namespace qeltest {
namespace loglines {

typedef std::pair<int, std::string> Line;
typedef std::vector<Line> Lines;
// Messages, paths or records in order.
typedef std::vector<std::string> Texts;

const int D = DLOG_DEBUG;
const int I = DLOG_INFO;
const int W = DLOG_WARN;

}  // namespace loglines
}  // namespace qeltest

#endif  // QEL_TESTS_LOGLINES_H_
