#ifndef QEL_UTILS_THREADNAME_H_
#define QEL_UTILS_THREADNAME_H_

namespace qel {

// The name the library's worker thread runs under, as ps -L, top -H and
// /proc/<pid>/task/<tid>/comm show it, so that an integrator can tell it
// from the host's own threads.
extern const char kWorkerThreadName[];
// The name of the threads that make calls on mounts that may hang (the
// probes' own).
extern const char* const kProbeThreadName;
// The names of the helpers that call the scan plug-in and the service's
// client, and of the one that reads files for the plug-in.
extern const char kPluginThreadName[];
extern const char kClientThreadName[];
extern const char kReaderThreadName[];

// Names the calling thread (at most 15 bytes are kept).  Returns false
// when the system refuses; the thread then keeps the name it had.  Other
// threads are never touched.
bool nameCallingThread(const char* name);

}  // namespace qel

#endif  // QEL_UTILS_THREADNAME_H_
