/* A stand-in of the scan plug-in libfilescan.so for the scanning observer's
 * tests.  It exports the four entry points, records every call and answers
 * each path as the test told it through the fakeScan* control functions,
 * which a test resolves with dlsym on its own handle of this library (dlopen
 * of the same path gives the same library, so the test and the observer
 * share one state).  The test's handle keeps the state alive across the
 * observer's dlclose.  Written in C so that nothing (no unique C++ symbol)
 * keeps it mapped once every handle is closed.
 *
 * Built twice: as is, and with FAKE_FILESCAN_NO_DEINIT, which leaves out
 * WDXDeinit.  The record of calls is locked, so a test may read it while a
 * call hangs on the observer's helper (fakeScanHangIn); the rest is set by
 * the test before the calls it governs. */
#include <fcntl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define FAKE_EXPORT __attribute__((visibility("default")))

enum {
    kInitBufferSize = 40,
    kPathSize = 4096,
    kUnusedSize = 1024,
    kMaxCalls = 256,
    kMaxAnswers = 32,
};

/* The record as the caller hands it in. */
struct ScanRecord {
    uint32_t result;
    char path[kPathSize];
    unsigned char unused[kUnusedSize];
};

_Static_assert(sizeof(struct ScanRecord) == 5124, "scan record size");
_Static_assert(offsetof(struct ScanRecord, path) == 4, "scan record path offset");

struct Call {
    char* text;
    size_t length;
};

struct Answer {
    char* path;
    size_t length;
    int rc;
    uint32_t result;
    int leaveNoNul;
};

static struct Call calls[kMaxCalls];
static int callCount;
static struct Answer answers[kMaxAnswers];
static int answerCount;
static int initResult;
static int updateResult;
/* Files whose content starts with this get contentResult ("" = none). */
static char contentPrefix[64];
static uint32_t contentResult;
static pthread_mutex_t callsLock = PTHREAD_MUTEX_INITIALIZER;
/* The entry point that hangs ("" = none) and the pipe it waits on: a read
 * of its far end, which returns once the near end is closed. */
static char hangName[32];
static int hangPipe[2] = {-1, -1};

/* Waits in the kernel, in a read that never returns before fakeScanRelease,
 * when `name` is the entry point told to hang. */
static void hangIfTold(const char* name) {
    if (hangPipe[0] >= 0 && strcmp(name, hangName) == 0) {
        char byte;
        while (read(hangPipe[0], &byte, 1) > 0) {
        }
    }
}

/* Appends one call; `suffix` may be NULL. */
static void record(const char* text, size_t length, const char* suffix) {
    pthread_mutex_lock(&callsLock);
    if (callCount == kMaxCalls) {
        pthread_mutex_unlock(&callsLock);
        return;
    }
    const size_t suffixLength = suffix != NULL ? strlen(suffix) : 0;
    char* copy = malloc(length + suffixLength + 1);
    if (copy == NULL) {
        pthread_mutex_unlock(&callsLock);
        return;
    }
    memcpy(copy, text, length);
    if (suffixLength != 0) {
        memcpy(copy + length, suffix, suffixLength);
    }
    copy[length + suffixLength] = '\0';
    calls[callCount].text = copy;
    calls[callCount].length = length + suffixLength;
    ++callCount;
    pthread_mutex_unlock(&callsLock);
}

static int allZero(const unsigned char* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            return 0;
        }
    }
    return 1;
}

/* Makes every later call of the entry point `name` ("WDXInit", "WDXUpdate",
 * "WDXScanFile" or "WDXDeinit") hang, once recorded, until
 * fakeScanRelease. */
FAKE_EXPORT void fakeScanHangIn(const char* name) {
    strncpy(hangName, name, sizeof(hangName) - 1);
    if (hangPipe[0] < 0 && pipe(hangPipe) != 0) {
        hangPipe[0] = hangPipe[1] = -1;
    }
}

/* Lets the hanging calls, and every later one, return. */
FAKE_EXPORT void fakeScanRelease(void) {
    if (hangPipe[1] >= 0) {
        close(hangPipe[1]);
        hangPipe[1] = -1;
    }
}

FAKE_EXPORT void fakeScanReset(void) {
    fakeScanRelease();
    if (hangPipe[0] >= 0) {
        close(hangPipe[0]);
        hangPipe[0] = -1;
    }
    hangName[0] = '\0';
    contentPrefix[0] = '\0';
    contentResult = 0;
    pthread_mutex_lock(&callsLock);
    for (int i = 0; i < callCount; ++i) {
        free(calls[i].text);
    }
    callCount = 0;
    pthread_mutex_unlock(&callsLock);
    for (int i = 0; i < answerCount; ++i) {
        free(answers[i].path);
    }
    answerCount = 0;
    initResult = 0;
    updateResult = 0;
}

FAKE_EXPORT void fakeScanSetInitResult(int rc) {
    initResult = rc;
}

FAKE_EXPORT void fakeScanSetUpdateResult(int rc) {
    updateResult = rc;
}

/* How WDXScanFile answers the record path `path` (`length` bytes): its
 * return value, the result it writes and, when `leaveNoNul` is set, the path
 * area filled up with 'X' and the unused area with 'Y', so no NUL is left
 * in or right after the path.  Paths not named get 0 and result 0. */
FAKE_EXPORT void fakeScanSetAnswer(const char* path, size_t length, int rc, uint32_t result,
                                   int leaveNoNul) {
    if (answerCount == kMaxAnswers) {
        return;
    }
    char* copy = malloc(length + 1);
    if (copy == NULL) {
        return;
    }
    memcpy(copy, path, length);
    copy[length] = '\0';
    answers[answerCount].path = copy;
    answers[answerCount].length = length;
    answers[answerCount].rc = rc;
    answers[answerCount].result = result;
    answers[answerCount].leaveNoNul = leaveNoNul;
    ++answerCount;
}

/* WDXScanFile answers result `result` for a file (by whatever path) whose
 * content starts with `prefix`, unless its path has an answer of its own. */
FAKE_EXPORT void fakeScanSetContentAnswer(const char* prefix, uint32_t result) {
    strncpy(contentPrefix, prefix, sizeof(contentPrefix) - 1);
    contentResult = result;
}

/* Whether the file at `path` starts with the content prefix. */
static int startsWithPrefix(const char* path) {
    const size_t length = strlen(contentPrefix);
    if (length == 0) {
        return 0;
    }
    char head[sizeof(contentPrefix)];
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    const ssize_t got = read(fd, head, length);
    close(fd);
    return got == (ssize_t)length && memcmp(head, contentPrefix, length) == 0;
}

FAKE_EXPORT int fakeScanCallCount(void) {
    pthread_mutex_lock(&callsLock);
    const int count = callCount;
    pthread_mutex_unlock(&callsLock);
    return count;
}

/* The text of call `index` ("WDXInit", "WDXScanFile /a", ...), its length
 * in `length`; NULL when there is no such call. */
FAKE_EXPORT const char* fakeScanCall(int index, size_t* length) {
    pthread_mutex_lock(&callsLock);
    const char* text = NULL;
    if (index >= 0 && index < callCount) {
        *length = calls[index].length;
        text = calls[index].text;
    }
    pthread_mutex_unlock(&callsLock);
    return text;
}

/* Records "WDXInit", or with " [null]" or " [dirty]" when the buffer is
 * missing or not zero-filled, then fills all 40 bytes as a plug-in may. */
FAKE_EXPORT int WDXInit(void* buffer) {
    static const char kName[] = "WDXInit";
    if (buffer == NULL) {
        record(kName, sizeof(kName) - 1, " [null]");
        return initResult;
    }
    record(kName, sizeof(kName) - 1,
           allZero((const unsigned char*)buffer, kInitBufferSize) ? NULL : " [dirty]");
    memset(buffer, 0x5A, kInitBufferSize);
    hangIfTold(kName);
    return initResult;
}

FAKE_EXPORT int WDXUpdate(void) {
    static const char kName[] = "WDXUpdate";
    record(kName, sizeof(kName) - 1, NULL);
    hangIfTold(kName);
    return updateResult;
}

/* Records "WDXScanFile " + the record's path, with " [no NUL]" when the
 * path area holds no NUL and " [dirty]" when the result or any byte after
 * the path's NUL is not zero. */
FAKE_EXPORT int WDXScanFile(void* argument) {
    static const char kPrefix[] = "WDXScanFile ";
    struct ScanRecord* scan = (struct ScanRecord*)argument;
    const size_t length = strnlen(scan->path, kPathSize);
    const int clean = scan->result == 0 &&
                      (length == kPathSize ||
                       allZero((const unsigned char*)scan->path + length, kPathSize - length)) &&
                      allZero(scan->unused, kUnusedSize);
    char* text = malloc(sizeof(kPrefix) - 1 + length);
    if (text == NULL) {
        return -1;
    }
    memcpy(text, kPrefix, sizeof(kPrefix) - 1);
    memcpy(text + sizeof(kPrefix) - 1, scan->path, length);
    record(text, sizeof(kPrefix) - 1 + length,
           length == kPathSize ? " [no NUL]" : (clean ? NULL : " [dirty]"));
    free(text);
    hangIfTold("WDXScanFile");

    for (int i = 0; i < answerCount; ++i) {
        if (answers[i].length == length && memcmp(answers[i].path, scan->path, length) == 0) {
            scan->result = answers[i].result;
            if (answers[i].leaveNoNul) {
                memset(scan->path + length, 'X', kPathSize - length);
                memset(scan->unused, 'Y', kUnusedSize);
            }
            return answers[i].rc;
        }
    }
    scan->result = length < kPathSize && startsWithPrefix(scan->path) ? contentResult : 0;
    return 0;
}

#ifndef FAKE_FILESCAN_NO_DEINIT
FAKE_EXPORT int WDXDeinit(void) {
    static const char kName[] = "WDXDeinit";
    record(kName, sizeof(kName) - 1, NULL);
    hangIfTold(kName);
    return 0;
}
#endif
