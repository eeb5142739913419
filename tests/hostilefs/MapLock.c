// qel-maplock: a process whose memory map stays locked, for the end-to-end
// tests of process lists on a device where one process waits on its own
// hung file system.
//
// Usage: qel-maplock FILE READY [WORD...]
//
// FILE lies on a FUSE file system that does not answer reads.  One thread
// maps FILE and reads the mapped page through /proc/self/mem: the read
// faults the page in while it holds the process's memory-map lock for
// reading, and the fault waits on the file system.  A second thread then
// asks to change the memory map, which queues for the lock in write mode.
// On kernels that keep the lock across such a fault (6.1, for example),
// every later reader of the lock -- a read of /proc/PID/cmdline or environ
// by any other process -- now waits behind the writer, for as long as the
// file system does not answer.  Newer kernels drop the lock while they wait,
// and nothing blocks there.  Once both threads are started, READY is
// written; the program then waits until it is killed.  The WORDs only make
// its command line its own.
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

static void* mapped;

static void pauseMs(long ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000 * 1000};
    nanosleep(&pause, NULL);
}

// Faults the mapped page in through /proc/self/mem.
static void* faultThroughMem(void* unused) {
    (void)unused;
    int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) {
        perror("qel-maplock: /proc/self/mem");
        return NULL;
    }
    char byte;
    if (pread(mem, &byte, 1, (off_t)(uintptr_t)mapped) < 0) {
        perror("qel-maplock: read of the mapped page");
    }
    close(mem);
    return NULL;
}

// Changes the memory map once the other thread's fault waits: waits for
// the lock in write mode.
static void* changeMap(void* unused) {
    (void)unused;
    pauseMs(300);
    void* other = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (other == MAP_FAILED) {
        perror("qel-maplock: mmap");
    } else {
        munmap(other, 4096);
    }
    return NULL;
}

int main(int argc, char* argv[]) {
    if (argc < 3) {
        fprintf(stderr, "Usage: qel-maplock FILE READY [WORD...]\n");
        return 2;
    }
    // READY is made under another name first and renamed once both threads
    // run, since a rename needs no memory.
    char temporary[4096];
    if (snprintf(temporary, sizeof(temporary), "%s.tmp", argv[2]) >= (int)sizeof(temporary)) {
        fprintf(stderr, "qel-maplock: READY is too long\n");
        return 2;
    }
    int made = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (made < 0 || close(made) != 0) {
        perror("qel-maplock: READY");
        return 1;
    }
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror("qel-maplock: open");
        return 1;
    }
    mapped = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
        perror("qel-maplock: mmap of FILE");
        return 1;
    }
    // Both threads start before the fault: a thread's start maps its stack,
    // which would wait for the lock as well.
    pthread_t changing, faulting;
    if (pthread_create(&changing, NULL, changeMap, NULL) != 0 ||
        pthread_create(&faulting, NULL, faultThroughMem, NULL) != 0) {
        fprintf(stderr, "qel-maplock: cannot start a thread\n");
        return 1;
    }
    pauseMs(600);
    // Nothing from here on may change the memory map (no allocation, no
    // stdio): the writer waiting for the lock would block it too.
    if (rename(temporary, argv[2]) != 0) {
        return 1;
    }
    for (;;) {
        pause();
    }
}
