// Runs a function on a thread with the worker's small stack, so a test sees
// a stack overflow where the library would meet one.
#ifndef QEL_TESTS_SMALLSTACK_H_
#define QEL_TESTS_SMALLSTACK_H_

#include <stddef.h>

#include <functional>

namespace qeltest {

const size_t kWorkerStackSize = 131072;

// Returns false when the thread could not be started.
bool runOnSmallStack(const std::function<void()>& body, size_t stackSize = kWorkerStackSize);

}  // namespace qeltest

#endif  // QEL_TESTS_SMALLSTACK_H_
