#include "SmallStack.h"

#include <pthread.h>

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
    return ok && pthread_join(thread, nullptr) == 0;
}

}  // namespace qeltest
