#include "database/TDbTransactionGuard.h"

#include "utils/QelLog.h"

namespace qel {

TDbTransactionGuard::TDbTransactionGuard(TDatabase& db)
    : committed(false), rolledBack(false), started(false), database(db) {
    QEL_DEBUG("BEGIN TRANSACTION");
    if (database.executeQuery("BEGIN TRANSACTION;")) {
        started = true;
    } else {
        QEL_WARN("Can't begin transaction!");
    }
}

TDbTransactionGuard::~TDbTransactionGuard() {
    if (!started || committed || rolledBack) {
        return;
    }
    QEL_WARN("Rollback transaction since it has not been commited directly...");
    if (!database.executeQuery("ROLLBACK;")) {
        QEL_WARN("Can't rollback transaction!");
    }
}

bool TDbTransactionGuard::commit() {
    if (!started) {
        return false;
    }
    QEL_DEBUG("Commit transaction");
    committed = database.executeQuery("COMMIT;");
    return committed;
}

bool TDbTransactionGuard::rollBack() {
    if (committed) {
        QEL_WARN("Transaction already committed.");
        return false;
    }
    QEL_DEBUG("Rollback transaction...");
    const bool result = database.executeQuery("ROLLBACK;");
    // Set whatever the result: the owner has taken the ending into its own
    // hands, and the destructor must not roll back a second time.
    rolledBack = true;
    return result;
}

}  // namespace qel
