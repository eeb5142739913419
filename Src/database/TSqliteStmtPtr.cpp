#include "database/TSqliteStmtPtr.h"

#include <new>

namespace qel {

TSqliteStmtPtr::TSqliteStmtPtr() : stmt(nullptr), count(new unsigned(1)) {}

TSqliteStmtPtr::TSqliteStmtPtr(sqlite3_stmt* statement) : stmt(statement), count(nullptr) {
    try {
        count = new unsigned(1);
    } catch (const std::bad_alloc&) {
        // Nobody else holds the statement yet, so it would leak.
        sqlite3_finalize(statement);
        throw;
    }
}

TSqliteStmtPtr::TSqliteStmtPtr(const TSqliteStmtPtr& other)
    : stmt(other.stmt), count(other.count) {
    ++*count;
}

TSqliteStmtPtr& TSqliteStmtPtr::operator=(TSqliteStmtPtr other) {
    swap(other);
    return *this;
}

TSqliteStmtPtr::~TSqliteStmtPtr() {
    release();
}

void TSqliteStmtPtr::reset() {
    TSqliteStmtPtr().swap(*this);
}

void TSqliteStmtPtr::reset(sqlite3_stmt* statement) {
    TSqliteStmtPtr(statement).swap(*this);
}

void TSqliteStmtPtr::swap(TSqliteStmtPtr& other) {
    sqlite3_stmt* s = stmt;
    stmt = other.stmt;
    other.stmt = s;
    unsigned* c = count;
    count = other.count;
    other.count = c;
}

void TSqliteStmtPtr::release() {
    if (--*count != 0) {
        return;
    }
    if (stmt != nullptr) {
        // The result repeats the error of the statement's last step, which
        // whoever stepped it has already seen; the statement is released
        // either way, so there is nothing left to handle here.
        (void)sqlite3_finalize(stmt);
    }
    delete count;
}

}  // namespace qel
