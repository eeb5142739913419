// The error records of a cycle as short texts, for comparing them whole.
#ifndef QEL_TESTS_ERRORRECORDS_H_
#define QEL_TESTS_ERRORRECORDS_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "observer/TError.h"

namespace qeltest {

// Any task id is accepted.
const int64_t kAnyTask = INT64_MIN;

// "console: <message>" for a console record, "log <code>: <message>" for a
// service-log record, in list order.  Unless `taskId` is kAnyTask, every
// record must carry that task id (a test failure otherwise).
std::vector<std::string> recordTexts(const qel::TErrorList& errors, int64_t taskId = kAnyTask);

}  // namespace qeltest

#endif  // QEL_TESTS_ERRORRECORDS_H_
