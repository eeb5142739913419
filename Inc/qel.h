/* The entry points of libqel.so.0, the security-inspection agent, for the
 * host program that drives it.  C and C++.
 *
 * A host either loads the library with dlopen(QEL_LIBRARY_SONAME) and
 * resolves the three names with dlsym (as qel-host and qel-example do), or
 * includes this header and links with -lqel.  Each call takes no argument
 * and returns nothing; what goes wrong is logged through the platform
 * logger, never returned.
 *
 * The host calls them from one thread, one call at a time; qelCheck alone
 * may also be called from several threads at once.  The library is never
 * unmapped: dlclose after qelShutdown is safe even while a cycle runs. */
#ifndef QEL_INC_QEL_H_
#define QEL_INC_QEL_H_

/* The name to dlopen. */
#define QEL_LIBRARY_SONAME "libqel.so.0"

/* The type of each entry point, for the result of dlsym. */
typedef void (*qel_entry_point)(void);

#ifdef __cplusplus
extern "C" {
#endif

/* Prepares the library and reads the stored rule set.  Call it once before
 * the first qelCheck, and again only after qelShutdown. */
void qelInit(void);

/* Starts one check cycle on a detached worker thread (128 KiB stack) and
 * returns at once; does nothing while a cycle runs.  Call it whenever a
 * cycle should run. */
void qelCheck(void);

/* Releases the library's state.  It does not wait for a running cycle,
 * which finishes on its own; the process must live until then for the
 * cycle's report to be sent. */
void qelShutdown(void);

#ifdef __cplusplus
}
#endif

#endif /* QEL_INC_QEL_H_ */
