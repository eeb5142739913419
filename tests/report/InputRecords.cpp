/*
 * Builds input records directly, without reading a file or database; a file line leaves the
 * database mark and the recorded time at their defaults, while a database row sets both.
 */
#include "InputRecords.h"

namespace qelreporttest {

qelreport::InputRecord fileLine(int64_t number, const std::string& text) {
    qelreport::InputRecord record;
    record.source = "r.txt";
    record.position = number;
    record.text = text;
    return record;
}

qelreport::InputRecord databaseRow(const std::string& source, int64_t row,
                                   const std::string& recorded, const std::string& text) {
    qelreport::InputRecord record;
    record.source = source;
    record.fromDatabase = true;
    record.position = row;
    record.recorded = recorded;
    record.text = text;
    return record;
}

}  // namespace qelreporttest
