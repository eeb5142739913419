/* Threads of known stack use and CPU time for the stack meter's test
 * (test_stack_meter.sh), which runs this program with the meter preloaded
 * and compares the meter's lines with the cases below, in their order:
 *   deep N      a 128 KiB thread that writes N bytes of its stack and returns
 *   exit N      the same, leaving through pthread_exit
 *   detached N  the same, detached (the program waits for its line)
 *   spin        a 128 KiB thread that uses 50 ms of CPU time
 * and two threads the meter must leave alone: one with default attributes
 * and one asking for 2 MiB.  Prints each case as it starts. */
#define _GNU_SOURCE
#include <alloca.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static volatile char sink;

static void touch(size_t bytes) {
    volatile char* area = alloca(bytes);
    memset((char*)area, 1, bytes);
    sink = area[bytes / 2];
}

static void* deep(void* bytes) {
    touch((size_t)(uintptr_t)bytes);
    return NULL;
}

static void* deepThenExit(void* bytes) {
    touch((size_t)(uintptr_t)bytes);
    pthread_exit(NULL);
}

static void* spin(void* unused) {
    (void)unused;
    struct timespec now;
    do {
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    } while (now.tv_sec == 0 && now.tv_nsec < 50 * 1000 * 1000);
    return NULL;
}

static void run(const pthread_attr_t* attributes, void* (*start)(void*), size_t bytes) {
    pthread_t thread;
    if (pthread_create(&thread, attributes, start, (void*)(uintptr_t)bytes) != 0 ||
        pthread_join(thread, NULL) != 0) {
        fprintf(stderr, "probe: cannot run a thread\n");
        exit(1);
    }
}

static size_t linesIn(const char* path) {
    FILE* file = fopen(path, "r");
    size_t lines = 0;
    int c;
    if (file == NULL) {
        return 0;
    }
    while ((c = fgetc(file)) != EOF) {
        lines += c == '\n';
    }
    fclose(file);
    return lines;
}

int main(void) {
    const size_t sizes[] = {1024, 16384, 40960, 100000};
    const char* out = getenv("STACKMETER_OUT");
    pthread_attr_t small;
    pthread_attr_t large;
    if (out == NULL || pthread_attr_init(&small) != 0 || pthread_attr_init(&large) != 0 ||
        pthread_attr_setstacksize(&small, 128 * 1024) != 0 ||
        pthread_attr_setstacksize(&large, 2 * 1024 * 1024) != 0) {
        fprintf(stderr, "probe: needs STACKMETER_OUT and thread attributes\n");
        return 1;
    }
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        printf("deep %zu\n", sizes[i]);
        run(&small, deep, sizes[i]);
    }
    printf("exit 30000\n");
    run(&small, deepThenExit, 30000);
    printf("spin\n");
    run(&small, spin, 0);
    run(NULL, deep, 1024);
    run(&large, deep, 1024);

    printf("detached 20000\n");
    fflush(stdout);
    const size_t before = linesIn(out);
    pthread_t thread;
    if (pthread_attr_setdetachstate(&small, PTHREAD_CREATE_DETACHED) != 0 ||
        pthread_create(&thread, &small, deep, (void*)(uintptr_t)20000) != 0) {
        fprintf(stderr, "probe: cannot start the detached thread\n");
        return 1;
    }
    for (int waited = 0; linesIn(out) == before && waited < 500; ++waited) {
        usleep(10 * 1000);
    }
    pthread_attr_destroy(&small);
    pthread_attr_destroy(&large);
    return 0;
}
