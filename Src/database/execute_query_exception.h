// The failure of one step of a query inside TDatabase.
#ifndef QEL_DATABASE_EXECUTE_QUERY_EXCEPTION_H_
#define QEL_DATABASE_EXECUTE_QUERY_EXCEPTION_H_

#include <exception>

namespace qel {

// Raised by TDatabase after the failure's detail has been logged, and caught
// by the same operation, so it never reaches TDatabase's callers.  It carries
// no text: what() is the standard library's default.
class execute_query_exception : public std::exception {
public:
    execute_query_exception();
    ~execute_query_exception() override;
};

}  // namespace qel

#endif  // QEL_DATABASE_EXECUTE_QUERY_EXCEPTION_H_
