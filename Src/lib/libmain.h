// The library's exported entry points.  The host calls them from one thread,
// one call at a time; qelCheck alone may also be called from several threads
// at once.
#ifndef QEL_LIB_LIBMAIN_H_
#define QEL_LIB_LIBMAIN_H_

// The installed header: declarations that disagree with it do not compile.
#include "qel.h"

#define QEL_EXPORT __attribute__((visibility("default")))

extern "C" {

// Prepares the library and reads the stored tasks.
QEL_EXPORT void qelInit();
// Starts one check cycle on a worker thread unless one runs.
QEL_EXPORT void qelCheck();
// Releases the library state.  Does not wait for a running cycle.
QEL_EXPORT void qelShutdown();

}

#endif  // QEL_LIB_LIBMAIN_H_
