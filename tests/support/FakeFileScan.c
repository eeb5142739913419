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
 * WDXDeinit.  Not thread-safe; the tests call it from one thread. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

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

/* Appends one call; `suffix` may be NULL. */
static void record(const char* text, size_t length, const char* suffix) {
    if (callCount == kMaxCalls) {
        return;
    }
    const size_t suffixLength = suffix != NULL ? strlen(suffix) : 0;
    char* copy = malloc(length + suffixLength + 1);
    if (copy == NULL) {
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
}

static int allZero(const unsigned char* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            return 0;
        }
    }
    return 1;
}

FAKE_EXPORT void fakeScanReset(void) {
    for (int i = 0; i < callCount; ++i) {
        free(calls[i].text);
    }
    callCount = 0;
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

FAKE_EXPORT int fakeScanCallCount(void) {
    return callCount;
}

/* The text of call `index` ("WDXInit", "WDXScanFile /a", ...), its length
 * in `length`; NULL when there is no such call. */
FAKE_EXPORT const char* fakeScanCall(int index, size_t* length) {
    if (index < 0 || index >= callCount) {
        return NULL;
    }
    *length = calls[index].length;
    return calls[index].text;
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
    return initResult;
}

FAKE_EXPORT int WDXUpdate(void) {
    static const char kName[] = "WDXUpdate";
    record(kName, sizeof(kName) - 1, NULL);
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
    scan->result = 0;
    return 0;
}

#ifndef FAKE_FILESCAN_NO_DEINIT
FAKE_EXPORT int WDXDeinit(void) {
    static const char kName[] = "WDXDeinit";
    record(kName, sizeof(kName) - 1, NULL);
    return 0;
}
#endif
