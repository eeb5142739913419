// Development stand-in for the device's system logger; see dlog.h.
#define _GNU_SOURCE
#include "dlog.h"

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

static void write_line(int prio, const char* tag, const char* text) {
    const char* path = g_file;
    FILE* out = stderr;
    if (path != NULL) {
        out = fopen(path, "a");
        if (out == NULL) {
            return;
        }
    }
    flockfile(out);
    fprintf(out, "%c/%s(%d:%ld): ", letter(prio), tag, (int)getpid(), (long)syscall(SYS_gettid));
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\n') {
            fputs("\\n", out);
        } else if (*p == '\\') {
            fputs("\\\\", out);
        } else {
            putc_unlocked(*p, out);
        }
    }
    putc_unlocked('\n', out);
    funlockfile(out);
    if (out != stderr) {
        fclose(out);
    } else {
        fflush(out);
    }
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
