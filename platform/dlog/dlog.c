// Development stand-in for the device's system logger; see dlog.h.
#define _GNU_SOURCE
#include "dlog.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static dlog_hook_t g_hook;
static volatile int g_discard;
static void* g_hook_context;

// The environment is read once: it is set before the process starts.
static pthread_once_t g_once = PTHREAD_ONCE_INIT;
static const char* g_file;
static const char* g_stall_on;
static long g_stall_ms;

static void read_environment(void) {
    g_file = getenv("DLOG_FILE");
    if (g_file != NULL && *g_file == '\0') {
        g_file = NULL;
    }
    g_stall_on = getenv("DLOG_STALL_ON");
    const char* ms = getenv("DLOG_STALL_MS");
    if (g_stall_on != NULL && *g_stall_on != '\0' && ms != NULL) {
        g_stall_ms = strtol(ms, NULL, 10);
    }
    if (g_stall_ms <= 0 || g_stall_ms >= 600000) {
        g_stall_on = NULL;
    }
}

// Development aid: DLOG_STALL_ON=<text> and DLOG_STALL_MS=<n> make every call
// whose text contains <text> sleep <n> milliseconds after writing, so that a
// test can keep a caller busy at a known point.
static void maybe_stall(const char* text) {
    if (g_stall_on != NULL && strstr(text, g_stall_on) != NULL) {
        usleep((useconds_t)(g_stall_ms * 1000));
    }
}

static char letter(int prio) {
    static const char kLetters[] = "??VDIWEFS";
    return (prio >= 0 && prio <= DLOG_SILENT) ? kLetters[prio] : '?';
}

// Writes one whole line with a single write() on a descriptor opened for
// appending, so that no line is ever cut or mixed with another, not even by
// a process that exits while one of its threads is logging.
static void write_line(int prio, const char* tag, const char* text) {
    char head[128];
    int headSize = snprintf(head, sizeof head, "%c/%s(%d:%ld): ", letter(prio), tag,
                            (int)getpid(), (long)syscall(SYS_gettid));
    if (headSize < 0) {
        return;
    }
    if ((size_t)headSize >= sizeof head) {
        headSize = (int)sizeof head - 1;
    }
    // Escapes at most double the text.
    const size_t textSize = strlen(text);
    char* line = malloc((size_t)headSize + 2 * textSize + 2);
    if (line == NULL) {
        return;
    }
    memcpy(line, head, (size_t)headSize);
    size_t size = (size_t)headSize;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\n') {
            line[size++] = '\\';
            line[size++] = 'n';
        } else if (*p == '\\') {
            line[size++] = '\\';
            line[size++] = '\\';
        } else {
            line[size++] = *p;
        }
    }
    line[size++] = '\n';
    int fd = STDERR_FILENO;
    if (g_file != NULL) {
        fd = open(g_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd >= 0) {
        const char* at = line;
        while (size > 0) {
            const ssize_t n = write(fd, at, size);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            at += n;
            size -= (size_t)n;
        }
        if (fd != STDERR_FILENO) {
            close(fd);
        }
    }
    free(line);
}

int __dlog_print(log_id_t log_id, int prio, const char* tag, const char* fmt, ...) {
    if (g_discard) {
        return 0;
    }
    pthread_once(&g_once, read_environment);
    char small[1024];
    char* text = small;
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(small, sizeof small, fmt, args);
    va_end(args);
    if (n < 0) {
        return n;
    }
    if ((size_t)n >= sizeof small) {
        text = malloc((size_t)n + 1);
        if (text == NULL) {
            return -1;
        }
        va_start(args, fmt);
        vsnprintf(text, (size_t)n + 1, fmt, args);
        va_end(args);
    }
    if (tag == NULL) {
        tag = "";
    }

    pthread_mutex_lock(&g_lock);
    dlog_hook_t hook = g_hook;
    void* context = g_hook_context;
    if (hook != NULL) {
        hook(context, log_id, prio, tag, text);
    } else {
        write_line(prio, tag, text);
    }
    pthread_mutex_unlock(&g_lock);

    maybe_stall(text);
    if (text != small) {
        free(text);
    }
    return n;
}

void dlog_set_hook(dlog_hook_t hook, void* context) {
    pthread_mutex_lock(&g_lock);
    g_hook = hook;
    g_hook_context = context;
    pthread_mutex_unlock(&g_lock);
}

void dlog_set_discard(int on) {
    g_discard = on;
}
