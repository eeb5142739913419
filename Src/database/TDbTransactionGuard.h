// One SQLite transaction around a series of writes.
#ifndef QEL_DATABASE_TDBTRANSACTIONGUARD_H_
#define QEL_DATABASE_TDBTRANSACTIONGUARD_H_

#include "database/TDatabase.h"

namespace qel {

// Begins a transaction on an open database when constructed and rolls it
// back when destroyed without a successful commit, so that a series of
// writes that fails half-way leaves the previous contents in place.  The
// database is not owned and must outlive the guard; both stay on one thread.
class TDbTransactionGuard {
public:
    // Begins the transaction; see isStarted.
    explicit TDbTransactionGuard(TDatabase& database);
    // Rolls back a started transaction that was neither committed nor
    // rolled back.
    virtual ~TDbTransactionGuard();

    // Whether the transaction began.  A guard that did not begin does
    // nothing later: no commit, no rollback on destruction.
    bool isStarted() const { return started; }
    // False when the transaction did not begin or the commit failed; the
    // transaction is then still open and the destructor rolls it back.
    bool commit();
    // Rolls back now, whether or not the transaction began.  False after a
    // successful commit (nothing is run) or when the rollback fails.
    bool rollBack();

private:
    bool committed;
    bool rolledBack;
    bool started;
    TDatabase& database;

    TDbTransactionGuard(const TDbTransactionGuard&) = delete;
    TDbTransactionGuard& operator=(const TDbTransactionGuard&) = delete;
};

}  // namespace qel

#endif  // QEL_DATABASE_TDBTRANSACTIONGUARD_H_
