// Shared ownership of one prepared SQLite statement.
#ifndef QEL_DATABASE_TSQLITESTMTPTR_H_
#define QEL_DATABASE_TSQLITESTMTPTR_H_

#include <sqlite3.h>

namespace qel {

// Holds a prepared statement and finalizes it when the last copy holding it
// goes away.  Copies share the statement and one reference count, which is
// not atomic: a statement and all its copies stay on one thread.
class TSqliteStmtPtr {
public:
    // An empty holder.
    TSqliteStmtPtr();
    // Takes ownership of `stmt` (which may be null).  If the count cannot be
    // allocated, `stmt` is finalized before std::bad_alloc leaves.
    explicit TSqliteStmtPtr(sqlite3_stmt* stmt);
    TSqliteStmtPtr(const TSqliteStmtPtr& other);
    TSqliteStmtPtr& operator=(TSqliteStmtPtr other);
    virtual ~TSqliteStmtPtr();

    // Drops this holder's share and becomes empty.
    void reset();
    // Drops this holder's share and takes ownership of `stmt`.
    void reset(sqlite3_stmt* stmt);
    void swap(TSqliteStmtPtr& other);

    // The statement, still owned by the holders; null when empty.
    sqlite3_stmt* get() const { return stmt; }
    explicit operator bool() const { return stmt != nullptr; }

private:
    void release();

    sqlite3_stmt* stmt;
    unsigned* count;
};

}  // namespace qel

#endif  // QEL_DATABASE_TSQLITESTMTPTR_H_
