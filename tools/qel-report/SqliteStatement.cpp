#include "SqliteStatement.h"

namespace qelreport {

bool prepareStatement(sqlite3* db, const std::string& sql, Statement& statement,
                      std::string& error) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        sqlite3_finalize(raw);
        return false;
    }
    statement.reset(raw);
    return true;
}

}  // namespace qelreport
