/* The stack meter: a preloaded library (LD_PRELOAD) that measures how deep
 * a thread's stack went and how much CPU time the thread used, for the
 * figures of the worker thread (scripts/vm/figures.sh).
 *
 * It stands in for pthread_create.  A thread whose attributes ask for a
 * stack of at most STACKMETER_MAX bytes (default 1 MiB) and bring no stack
 * of their own runs on a stack mapped here instead: the requested size,
 * rounded up to whole pages, above one inaccessible guard page, every word
 * painted with a known pattern.  glibc keeps the thread descriptor and the
 * static TLS at the top of a thread's stack; they stay there, inside the
 * requested size, as on a stack of glibc's own.  Other threads are created
 * unchanged.
 *
 * When a metered thread ends (by returning, by pthread_exit or by
 * cancellation), a thread-specific destructor finds the lowest word whose
 * paint was overwritten and writes one line, appended to the file that
 * STACKMETER_OUT names, or to standard error:
 *
 *   stackmeter: pid=P tid=T start=FILE:SYMBOL requested=N used=N (K KiB)
 *       pages=N tcb_tls=N below_entry=N cpu_us=N wall_us=N
 *
 *   used         bytes from the top of the stack down to that word;
 *   tcb_tls      bytes above the meter's own entry frame (thread
 *                descriptor, static TLS, glibc's thread start);
 *   below_entry  used - tcb_tls, what the thread's start routine used;
 *   cpu_us       the thread's CPU time; wall_us, its time since it started.
 *
 * What it cannot see: stack reserved by a frame but never written, and a
 * write of exactly the pattern.  A metered stack is never unmapped (a
 * detached thread still runs on it while the destructor reports), so each
 * metered thread costs its stack and one page until the process ends.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

typedef int (*CreateFunction)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

/* What the meter knows of one metered thread; freed by its report. */
struct MeteredThread {
    void* (*start)(void*);
    void* argument;
    const uintptr_t* low;   /* the lowest word of the stack, above the guard */
    const uintptr_t* high;  /* one past the highest word */
    size_t requested;
    uintptr_t entry;        /* an address in the meter's entry frame */
    struct timespec started;
};

static const uintptr_t kPaint = (uintptr_t)0xC0FFEE5A17A5C0DEULL;

static pthread_once_t setupOnce = PTHREAD_ONCE_INIT;
static pthread_key_t reportKey;
static int haveReportKey;
static CreateFunction realCreate;
static size_t largestMetered = (size_t)1 << 20;

static void report(void* value);

static void setup(void) {
    realCreate = (CreateFunction)dlsym(RTLD_NEXT, "pthread_create");
    haveReportKey = pthread_key_create(&reportKey, report) == 0;
    const char* max = getenv("STACKMETER_MAX");
    if (max != NULL && *max != '\0') {
        largestMetered = (size_t)strtoull(max, NULL, 0);
    }
}

static long microseconds(const struct timespec* t) {
    return (long)t->tv_sec * 1000000L + t->tv_nsec / 1000L;
}

/* FILE:SYMBOL of the start routine, or FILE+OFFSET when it has no symbol. */
static void describeStart(void* (*start)(void*), char* out, size_t size) {
    Dl_info info;
    void* address;
    memcpy(&address, &start, sizeof address);
    snprintf(out, size, "?");
    if (dladdr(address, &info) == 0 || info.dli_fname == NULL) {
        return;
    }
    const char* slash = strrchr(info.dli_fname, '/');
    const char* file = slash != NULL ? slash + 1 : info.dli_fname;
    if (info.dli_sname != NULL && info.dli_saddr == address) {
        snprintf(out, size, "%s:%s", file, info.dli_sname);
    } else {
        snprintf(out, size, "%s+0x%lx", file,
                 (unsigned long)((uintptr_t)address - (uintptr_t)info.dli_fbase));
    }
}

static void writeLine(const char* line, size_t length) {
    const char* path = getenv("STACKMETER_OUT");
    int fd = 2;
    if (path != NULL && *path != '\0') {
        fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            return;
        }
    }
    /* One write, so that the lines of threads ending together stay whole. */
    ssize_t written = write(fd, line, length);
    (void)written;
    if (fd != 2) {
        close(fd);
    }
}

/* The thread-specific destructor, on the ending thread's own stack once
 * the start routine's frames are gone.  It reads the mark before calling
 * anything whose frames could reach deeper than the thread did. */
static void report(void* value) {
    struct MeteredThread* thread = value;
    const uintptr_t* word = thread->low;
    while (word < thread->high && *(const volatile uintptr_t*)word == kPaint) {
        ++word;
    }
    const uintptr_t top = (uintptr_t)thread->high;
    const size_t used = top - (uintptr_t)word;
    const size_t above = top - thread->entry;
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    struct timespec cpu = {0, 0};
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    clock_gettime(CLOCK_MONOTONIC, &now);
    char start[256];
    describeStart(thread->start, start, sizeof start);

    char line[512];
    int length = snprintf(line, sizeof line,
                          "stackmeter: pid=%d tid=%ld start=%s requested=%zu used=%zu (%.1f KiB) "
                          "pages=%zu tcb_tls=%zu below_entry=%zu cpu_us=%ld wall_us=%ld\n",
                          (int)getpid(), (long)syscall(SYS_gettid), start, thread->requested,
                          used, (double)used / 1024.0, (used + page - 1) / page, above,
                          used > above ? used - above : 0, microseconds(&cpu),
                          microseconds(&now) - microseconds(&thread->started));
    if (length > 0) {
        writeLine(line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
    }
    free(thread);
}

static void* meteredStart(void* value) {
    struct MeteredThread* thread = value;
    volatile char entry = 0;
    thread->entry = (uintptr_t)&entry;
    clock_gettime(CLOCK_MONOTONIC, &thread->started);
    if (pthread_setspecific(reportKey, thread) != 0) {
        free(thread);  /* no report then, but the thread runs */
        return NULL;
    }
    return thread->start(thread->argument);
}

/* Attributes that keep everything of `from` a thread inherits, with the
 * given stack.  Returns 0, or -1 with nothing left to destroy. */
static int attributesWithStack(const pthread_attr_t* from, pthread_attr_t* to, void* stack,
                               size_t size) {
    int value;
    struct sched_param parameters;
    cpu_set_t cpus;
    sigset_t signals;
    if (pthread_attr_init(to) != 0) {
        return -1;
    }
    if (pthread_attr_getdetachstate(from, &value) != 0 ||
        pthread_attr_setdetachstate(to, value) != 0 ||
        pthread_attr_setstack(to, stack, size) != 0) {
        pthread_attr_destroy(to);
        return -1;
    }
    /* Scheduling, affinity and signal mask where the caller set them; a
     * value the system refuses here would be refused for the caller too. */
    if (pthread_attr_getinheritsched(from, &value) == 0) {
        pthread_attr_setinheritsched(to, value);
    }
    if (pthread_attr_getschedpolicy(from, &value) == 0) {
        pthread_attr_setschedpolicy(to, value);
    }
    if (pthread_attr_getschedparam(from, &parameters) == 0) {
        pthread_attr_setschedparam(to, &parameters);
    }
    if (pthread_attr_getscope(from, &value) == 0) {
        pthread_attr_setscope(to, value);
    }
    CPU_ZERO(&cpus);
    if (pthread_attr_getaffinity_np(from, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) {
        pthread_attr_setaffinity_np(to, sizeof cpus, &cpus);
    }
    if (pthread_attr_getsigmask_np(from, &signals) == 0) {
        pthread_attr_setsigmask_np(to, &signals);
    }
    return 0;
}

/* Whether the attributes ask for a small stack and bring none of their
 * own; *requested is then the size they ask for. */
static int isMetered(const pthread_attr_t* attributes, size_t* requested) {
    void* stack = NULL;
    size_t size = 0;
    if (attributes == NULL || pthread_attr_getstacksize(attributes, requested) != 0 ||
        *requested > largestMetered ||
        pthread_attr_getstack(attributes, &stack, &size) != 0) {
        return 0;
    }
    /* glibc reports a stack's lowest address as its top minus its size,
     * and the top of attributes without a stack is null. */
    return (uintptr_t)stack + size == 0;
}

int pthread_create(pthread_t* id, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
    if (pthread_once(&setupOnce, setup) != 0 || realCreate == NULL) {
        return EAGAIN;
    }
    size_t requested = 0;
    if (!isMetered(attributes, &requested)) {
        return realCreate(id, attributes, start, argument);
    }
    if (!haveReportKey) {
        return realCreate(id, attributes, start, argument);  /* nothing could report it */
    }

    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const size_t size = (requested + page - 1) / page * page;
    char* mapping = mmap(NULL, size + page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) {
        return EAGAIN;
    }
    struct MeteredThread* thread = calloc(1, sizeof *thread);
    pthread_attr_t own;
    if (thread == NULL || mprotect(mapping, page, PROT_NONE) != 0 ||
        attributesWithStack(attributes, &own, mapping + page, size) != 0) {
        free(thread);
        munmap(mapping, size + page);
        return EAGAIN;
    }
    thread->start = start;
    thread->argument = argument;
    thread->low = (const uintptr_t*)(mapping + page);
    thread->high = (const uintptr_t*)(mapping + page + size);
    thread->requested = requested;
    for (uintptr_t* word = (uintptr_t*)(mapping + page); word < (uintptr_t*)thread->high; ++word) {
        *word = kPaint;
    }
    const int result = realCreate(id, &own, meteredStart, thread);
    pthread_attr_destroy(&own);
    if (result != 0) {
        free(thread);
        munmap(mapping, size + page);
    }
    return result;
}
