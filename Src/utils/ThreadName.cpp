#include "utils/ThreadName.h"

#include <sys/prctl.h>

#include "fs/TMountProbe.h"

namespace qel {

const char kWorkerThreadName[] = "qel-worker";
const char* const kProbeThreadName = TMountProbe::kThreadName;
const char kPluginThreadName[] = "qel-plugin";
const char kClientThreadName[] = "qel-client";
const char kReaderThreadName[] = "qel-reader";

bool nameCallingThread(const char* name) {
    // PR_SET_NAME names the calling thread alone, where
    // pthread_setname_np would need the thread's handle.
    return prctl(PR_SET_NAME, name, 0, 0, 0) == 0;
}

}  // namespace qel
