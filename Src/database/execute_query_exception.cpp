/*
 * Defines the empty constructor and destructor of an exception that stores no detail.
 */
#include "database/execute_query_exception.h"

namespace qel {

execute_query_exception::execute_query_exception() {}

execute_query_exception::~execute_query_exception() {}

}  // namespace qel
