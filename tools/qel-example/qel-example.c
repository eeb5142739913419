/* qel-example: the smallest host of libqel.so.0, for integrators.  It loads
 * the library, resolves its three entry points, runs check cycles, shuts the
 * library down and unloads it.
 *
 *   cc -o qel-example qel-example.c -ldl
 *   qel-example [LIBRARY [CHECKS [SECONDS]]]
 *
 * LIBRARY is the file to load (default "libqel.so.0", which the dynamic
 * loader looks up in its folders); CHECKS cycles (default 2) are started
 * SECONDS apart (default 3), and the program waits SECONDS after the last
 * one, so that it ends.  On the device the first cycle of a fresh install
 * only fetches and stores the rule set; the next runs its tasks.
 * Exit status: 0; 1 when the library or an entry point cannot be loaded;
 * 2 on a usage error. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <qel.h>

/* A whole number from 0 to `max`, or -1. */
static long count(const char* text, long max) {
    char* end = NULL;
    const long value = strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= 0 && value <= max ? value : -1;
}

int main(int argc, char** argv) {
    const char* library = argc > 1 ? argv[1] : QEL_LIBRARY_SONAME;
    const long checks = argc > 2 ? count(argv[2], 1000) : 2;
    const long seconds = argc > 3 ? count(argv[3], 3600) : 3;
    if (argc > 4 || checks < 0 || seconds < 0) {
        fprintf(stderr, "usage: qel-example [LIBRARY [CHECKS [SECONDS]]]\n");
        return 2;
    }

    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == NULL) {
        fprintf(stderr, "qel-example: %s\n", dlerror());
        return 1;
    }
    /* dlsym returns a data pointer, which POSIX lets a host use as a
     * function pointer; storing it through a void ** is the dlsym manual's
     * form, which ISO C compilers accept without a warning. */
    qel_entry_point entry[3];
    static const char* const names[3] = {"qelInit", "qelCheck", "qelShutdown"};
    for (int i = 0; i < 3; ++i) {
        *(void**)&entry[i] = dlsym(handle, names[i]);
        if (entry[i] == NULL) {
            fprintf(stderr, "qel-example: %s has no %s\n", library, names[i]);
            dlclose(handle);
            return 1;
        }
    }
    const qel_entry_point qel_init = entry[0], qel_check = entry[1], qel_shutdown = entry[2];

    qel_init();
    for (long i = 0; i < checks; ++i) {
        qel_check();
        printf("qel-example: check %ld started\n", i + 1);
        fflush(stdout);
        sleep((unsigned)seconds);
    }
    qel_shutdown();
    if (dlclose(handle) != 0) {
        fprintf(stderr, "qel-example: %s\n", dlerror());
        return 1;
    }
    printf("qel-example: done\n");
    return 0;
}
