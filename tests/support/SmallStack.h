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

// Runs `body` on a thread whose stack of `stackSize` bytes is filled with a
// pattern first, and sets `touched` to how many bytes from its top were
// written: the thread's high-water mark, including the thread descriptor and
// static TLS that the C library places at the top.  Returns false when the
// thread could not be started.
bool runOnMeteredStack(const std::function<void()>& body, size_t& touched,
                       size_t stackSize = kWorkerStackSize);

}  // namespace qeltest

#endif  // QEL_TESTS_SMALLSTACK_H_
