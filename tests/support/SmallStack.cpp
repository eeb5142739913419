/*
 * Runs a function on its own pthread with a chosen stack size and waits for it, in one variant
 * also measuring how deep the stack was written. Both variants pass the caller's function by
 * address through trampoline, which works because they join the thread before returning.
 */
#include "SmallStack.h"

#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace qeltest {

namespace {

void* trampoline(void* argument) {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
}

}  // namespace

bool runOnSmallStack(const std::function<void()>& body, size_t stackSize) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    pthread_t thread;
    bool ok = pthread_attr_setstacksize(&attributes, stackSize) == 0 &&
              pthread_create(&thread, &attributes, trampoline,
                             const_cast<std::function<void()>*>(&body)) == 0;
    pthread_attr_destroy(&attributes);
    // The join is reached only when the thread was started; otherwise `thread` was never set.
    return ok && pthread_join(thread, nullptr) == 0;
}

bool runOnMeteredStack(const std::function<void()>& body, size_t& touched, size_t stackSize) {
    const unsigned char kPattern = 0xA5;
    const long page = sysconf(_SC_PAGESIZE);
    // One inaccessible page below the stack stops a thread that overflows.
    const size_t guard = static_cast<size_t>(page);
    void* region = mmap(nullptr, stackSize + guard, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (region == MAP_FAILED) {
        return false;
    }
    unsigned char* base = static_cast<unsigned char*>(region) + guard;
    mprotect(region, guard, PROT_NONE);
    // The stack is a mapping made here so that it can still be read after the join, and it must be
    // filled before the thread starts.
    memset(base, kPattern, stackSize);
    pthread_attr_t attributes;
    bool ok = pthread_attr_init(&attributes) == 0;
    pthread_t thread;
    ok = ok && pthread_attr_setstack(&attributes, base, stackSize) == 0 &&
         pthread_create(&thread, &attributes, trampoline,
                        const_cast<std::function<void()>*>(&body)) == 0;
    pthread_attr_destroy(&attributes);
    ok = ok && pthread_join(thread, nullptr) == 0;
    size_t untouched = 0;
    // The stack grows down towards base, so the first changed byte from below marks the deepest
    // write: 100000 untouched bytes of 131072 give 31072 touched.
    while (untouched < stackSize && base[untouched] == kPattern) {
        ++untouched;
    }
    touched = stackSize - untouched;
    munmap(region, stackSize + guard);
    return ok;
}

}  // namespace qeltest
