// Fuzz target of the rule-set update envelope: every input is an update text
// as the remote service could deliver it, run through the signature check
// with the built-in key and through the update reader, on a thread with the
// worker's 128 KiB stack.  Besides the sanitizers' findings it stops on a
// reader that changes the caller's list, or tells a signed version,
// although it refused the update.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "FuzzSupport.h"
#include "tasks/TTaskFactory.h"
#include "tasks/TUpdateEnvelope.h"

namespace {

// A list that holds one task, to see whether a refused update touched it.
qel::TTaskList* g_list;

void checkUpdate(void* argument) {
    const std::string& text = *static_cast<const std::string*>(argument);
    qel::TUpdateEnvelope::verifySignature(text);
    qel::TTaskList list(*g_list);
    qel::TRulesetVersion signedVersion;
    const bool parsed = qel::TUpdateEnvelope::parseUpdate(text, 7, list, signedVersion);
    if (!parsed && list != *g_list) {
        fuzz::fail("a refused update changed the task list");
    }
    if (!parsed && signedVersion.present) {
        fuzz::fail("a refused update gave a signed version");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietLog();
    g_list = new qel::TTaskList;
    if (!qel::TTaskFactory().getTasks(*g_list, "{\"taskType\":\"update\"}", 1)) {
        fuzz::fail("the factory refuses an update task");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    fuzz::onWorkerStack(checkUpdate, &text);
    return 0;
}
