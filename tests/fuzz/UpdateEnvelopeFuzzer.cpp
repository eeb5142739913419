// Fuzz target of the rule-set update envelope: every input is an update text
// as the remote service could deliver it, run through the signature check
// with the built-in key and through the update reader, on a thread with the
// worker's 128 KiB stack.  Besides the sanitizers' findings it stops on a
// reader that changes the caller's list although it refused the update.
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "dlog.h"
#include "tasks/TTaskFactory.h"
#include "tasks/TUpdateEnvelope.h"

namespace {

const size_t kWorkerStackSize = 131072;

// Log lines are dropped: writing them would cost more than the check.
void dropLine(void*, log_id_t, int, const char*, const char*) {}

// A list that holds one task, to see whether a refused update touched it.
qel::TTaskList* g_list;

struct Input {
    const std::string* text;
};

void* checkUpdate(void* argument) {
    const std::string& text = *static_cast<Input*>(argument)->text;
    qel::TUpdateEnvelope::verifySignature(text);
    qel::TTaskList list(*g_list);
    if (!qel::TUpdateEnvelope::parseUpdate(text, 7, list) && list != *g_list) {
        abort();
    }
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dlog_set_hook(dropLine, nullptr);
    g_list = new qel::TTaskList;
    if (!qel::TTaskFactory().getTasks(*g_list, "{\"taskType\":\"update\"}", 1)) {
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Input input = {&text};
    pthread_attr_t attributes;
    pthread_t thread;
    if (pthread_attr_init(&attributes) != 0 ||
        pthread_attr_setstacksize(&attributes, kWorkerStackSize) != 0 ||
        pthread_create(&thread, &attributes, checkUpdate, &input) != 0 ||
        pthread_join(thread, nullptr) != 0) {
        abort();
    }
    pthread_attr_destroy(&attributes);
    return 0;
}
