#ifndef QELREPORT_SQLITESTATEMENT_H_
#define QELREPORT_SQLITESTATEMENT_H_

#include <memory>
#include <string>

#include <sqlite3.h>

namespace qelreport {

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// A prepared statement of kov-sim's database, finalised when it goes.
typedef std::unique_ptr<sqlite3_stmt, StatementFinalizer> Statement;

// Prepares `sql` on `db` into `statement`.  False, with SQLite's message in
// `error` and `statement` untouched, when it cannot be prepared.
bool prepareStatement(sqlite3* db, const std::string& sql, Statement& statement,
                      std::string& error);

}  // namespace qelreport

#endif  // QELREPORT_SQLITESTATEMENT_H_
