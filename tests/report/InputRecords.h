// Input records as qel-report's readers hand them on, made by hand for the
// tests of what it writes for them.
#ifndef QEL_TESTS_REPORT_INPUTRECORDS_H_
#define QEL_TESTS_REPORT_INPUTRECORDS_H_

#include <stdint.h>

#include <string>

#include "InputRecord.h"

namespace qelreporttest {

// Line `number` of the file "r.txt".
qelreport::InputRecord fileLine(int64_t number, const std::string& text = "");

// Row `row` of the database `source`, recorded at `recorded` (empty when
// not known).
qelreport::InputRecord databaseRow(const std::string& source, int64_t row,
                                   const std::string& recorded, const std::string& text = "");

}  // namespace qelreporttest

#endif  // QEL_TESTS_REPORT_INPUTRECORDS_H_
