// libfilescan.so: the reference scan plug-in, built on libyara.
//
// The inspection library loads this plug-in with dlopen("libfilescan.so",
// RTLD_NOW) and calls its four exported functions from one thread, one call
// at a time:
//
//   WDXInit(buf)      once after loading; starts libyara
//   WDXUpdate()       loads the rules; called again, it replaces them
//   WDXScanFile(rec)  scans the file named in the record, once per file
//   WDXDeinit()       before unloading; frees the rules, stops libyara
//
// Rules.  WDXUpdate reads one rules file: the path in the environment
// variable QEL_FILESCAN_RULES when that is set and not empty, else
// /usr/share/qel/scan.yar (beside the installed task database).  The file
// may hold rules source or rules compiled by yarac; it is recognised by its
// content: compiled rules begin with the four bytes "YARA", which no rules
// source can (a source file starts with a keyword, a comment or blank).
//
// Results.  A file that no rule matches gets result 0.  Otherwise the first
// matching rule, in the order of the rules file, decides: its integer meta
// "code" is the result when it lies in 2..4294967295, any other or missing
// "code" gives 2.  That rule's identifier is written into the record's last
// 1024 bytes, which the library leaves unused.
//
// Limits.  A file is read whole into memory and scanned there (not mapped:
// a mapped file cut short during the scan would kill the host with SIGBUS),
// so a file longer than kMaxScanBytes is refused rather than scanned in part (a
// partial scan would report "clean" for what it never saw).  Each scan is
// stopped after kScanTimeoutSeconds.
//
// Log lines go to the platform logger with the tag "FILESCAN".

#include <dlog.h>
#include <yara.h>

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <new>

#define WDX_EXPORT extern "C" __attribute__((visibility("default")))

#define FS_LOG(prio, ...) __dlog_print(LOG_ID_SYSTEM, (prio), "FILESCAN", __VA_ARGS__)

namespace {

const char kDefaultRulesPath[] = "/usr/share/qel/scan.yar";
const char kRulesPathVariable[] = "QEL_FILESCAN_RULES";
const char kCompiledMagic[4] = {'Y', 'A', 'R', 'A'};

// 64 MiB: well above the executables and libraries a device holds, and an
// allocation a 32-bit device can still afford for the duration of a scan.
constexpr off_t kMaxScanBytes = off_t{64} << 20;
constexpr int kScanTimeoutSeconds = 10;

constexpr size_t kPathBytes = 4096;
constexpr size_t kRuleNameBytes = 1024;

// The scan record the library zero-fills, puts a path into and hands to
// WDXScanFile.
struct ScanRecord {
    uint32_t result;             // written here: 0 clean, >= 2 a finding
    char path[kPathBytes];       // NUL-terminated, unless the caller erred
    char rule[kRuleNameBytes];   // unused by the library; the matching rule
};
static_assert(sizeof(ScanRecord) == 5124, "the library passes 5124 bytes");
static_assert(offsetof(ScanRecord, result) == 0, "result at offset 0");
static_assert(offsetof(ScanRecord, path) == 4, "path at offset 4");
static_assert(offsetof(ScanRecord, rule) == 4100, "unused area at offset 4100");

// The plug-in's state between calls.  The library calls from one thread
// only, so nothing here is locked.
struct PluginState {
    bool yara_started = false;
    YR_RULES* rules = nullptr;
};
PluginState g_state;

// Owns a file descriptor and closes it when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    // Hands the descriptor over to the caller.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Owns a stdio stream and closes it when it goes out of scope.
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Opens `path` for reading only when it names a regular file, following
// symbolic links, and returns the descriptor, or -1 with errno set (EINVAL
// for a file of another kind).  The type is checked on an O_PATH
// descriptor, which never opens the file itself: opening a FIFO for
// reading can block, and opening a device can have side effects.  The
// reopen goes through /proc/self/fd, which leads to the inode already
// checked, so a rename between the check and the open cannot slip another
// file in; the second fstat confirms it.
int openRegularFile(const char* path, struct stat* st) {
    FileDescriptor probe(open(path, O_PATH | O_CLOEXEC));
    if (probe.get() < 0 || fstat(probe.get(), st) != 0) {
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        errno = EINVAL;
        return -1;
    }
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", probe.get());
    FileDescriptor file(open(self, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    struct stat again;
    if (file.get() < 0 || fstat(file.get(), &again) != 0) {
        return -1;
    }
    if (!S_ISREG(again.st_mode) || again.st_dev != st->st_dev || again.st_ino != st->st_ino) {
        errno = ESTALE;
        return -1;
    }
    *st = again;
    return file.release();
}

// Reads up to `capacity` bytes of `fd` into `buffer`; returns the number
// read (short when the file shrank meanwhile), or -1 with errno set.
ssize_t readUpTo(int fd, uint8_t* buffer, size_t capacity) {
    size_t done = 0;
    while (done < capacity) {
        ssize_t n = read(fd, buffer + done, capacity - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Counts the rules of a rule set: an empty one would report every file
// clean, which is worse than reporting that no rules are loaded.
size_t countRules(YR_RULES* rules) {
    size_t n = 0;
    const YR_RULE* rule;
    yr_rules_foreach(rules, rule) {
        ++n;
    }
    return n;
}

// Reads compiled rules for yr_rules_load_stream from a stdio stream.
size_t readStream(void* ptr, size_t size, size_t count, void* user_data) {
    return fread(ptr, size, count, static_cast<FILE*>(user_data));
}

// Loads rules compiled by yarac.
bool loadCompiledRules(FILE* file, const char* path, YR_RULES** rules) {
    YR_STREAM stream = {};
    stream.user_data = file;
    stream.read = readStream;
    int rc = yr_rules_load_stream(&stream, rules);
    if (rc == ERROR_UNSUPPORTED_FILE_VERSION) {
        FS_LOG(DLOG_ERROR, "%s: compiled by another version of yarac; compile the rules again", path);
        return false;
    }
    if (rc != ERROR_SUCCESS) {
        FS_LOG(DLOG_ERROR, "%s: cannot load compiled rules (yara error %d)", path, rc);
        return false;
    }
    return true;
}

// Receives the compiler's errors and warnings and logs each with the file
// and line it concerns, in the form the yara tools use.
void onCompilerMessage(int level, const char* file_name, int line, const YR_RULE* /*rule*/,
                       const char* message, void* user_data) {
    if (file_name == nullptr) {
        file_name = static_cast<const char*>(user_data);
    }
    if (level == YARA_ERROR_LEVEL_ERROR) {
        FS_LOG(DLOG_ERROR, "%s(%d): error: %s", file_name, line, message);
    } else {
        FS_LOG(DLOG_WARN, "%s(%d): warning: %s", file_name, line, message);
    }
}

// Compiles rules source.
bool compileRules(FILE* file, const char* path, YR_RULES** rules) {
    YR_COMPILER* compiler = nullptr;
    int rc = yr_compiler_create(&compiler);
    if (rc != ERROR_SUCCESS) {
        FS_LOG(DLOG_ERROR, "%s: cannot create a rules compiler (yara error %d)", path, rc);
        return false;
    }
    yr_compiler_set_callback(compiler, onCompilerMessage, const_cast<char*>(path));
    // Returns the number of errors, each already reported to the callback.
    int errors = yr_compiler_add_file(compiler, file, nullptr, path);
    bool ok = errors == 0;
    if (!ok) {
        FS_LOG(DLOG_ERROR, "%s: %d error(s), rules not loaded", path, errors);
    } else {
        rc = yr_compiler_get_rules(compiler, rules);
        if (rc != ERROR_SUCCESS) {
            FS_LOG(DLOG_ERROR, "%s: cannot build the rules (yara error %d)", path, rc);
            ok = false;
        }
    }
    yr_compiler_destroy(compiler);
    return ok;
}

// Reads the rules file at `path`, compiled or source, into `*rules`.
bool loadRules(const char* path, YR_RULES** rules) {
    // A rules path that names a FIFO is refused instead of waited on.
    struct stat st;
    FileDescriptor fd(openRegularFile(path, &st));
    if (fd.get() < 0) {
        FS_LOG(DLOG_ERROR, "%s: cannot read rules: %s", path,
               errno == EINVAL ? "not a regular file" : strerror(errno));
        return false;
    }
    FilePtr file(fdopen(fd.get(), "rb"));
    if (!file) {
        FS_LOG(DLOG_ERROR, "%s: cannot read rules: %s", path, strerror(errno));
        return false;
    }
    fd.release();  // now owned by the stream

    char magic[sizeof kCompiledMagic];
    size_t n = fread(magic, 1, sizeof magic, file.get());
    if (ferror(file.get()) || fseek(file.get(), 0, SEEK_SET) != 0) {
        FS_LOG(DLOG_ERROR, "%s: cannot read rules: %s", path, strerror(errno));
        return false;
    }
    bool compiled = n == sizeof magic && memcmp(magic, kCompiledMagic, sizeof magic) == 0;
    if (!(compiled ? loadCompiledRules(file.get(), path, rules)
                   : compileRules(file.get(), path, rules))) {
        return false;
    }
    size_t count = countRules(*rules);
    if (count == 0) {
        FS_LOG(DLOG_ERROR, "%s: holds no rule", path);
        int rc = yr_rules_destroy(*rules);
        if (rc != ERROR_SUCCESS) {
            FS_LOG(DLOG_WARN, "%s: freeing the rules failed (yara error %d)", path, rc);
        }
        *rules = nullptr;
        return false;
    }
    FS_LOG(DLOG_INFO, "%s: %zu rule(s) loaded (%s)", path, count, compiled ? "compiled" : "source");
    return true;
}

// The rules file WDXUpdate reads.  secure_getenv ignores the variable in a
// set-user-ID process, whose environment its caller controls.
const char* rulesPath() {
    const char* path = secure_getenv(kRulesPathVariable);
    return (path != nullptr && *path != '\0') ? path : kDefaultRulesPath;
}

// Frees the rules and stops libyara; safe to call in any state.
void stopPlugin() {
    if (g_state.rules != nullptr) {
        int rc = yr_rules_destroy(g_state.rules);
        if (rc != ERROR_SUCCESS) {
            FS_LOG(DLOG_WARN, "freeing the rules failed (yara error %d)", rc);
        }
        g_state.rules = nullptr;
    }
    if (g_state.yara_started) {
        int rc = yr_finalize();
        if (rc != ERROR_SUCCESS) {
            FS_LOG(DLOG_WARN, "stopping libyara failed (yara error %d)", rc);
        }
        g_state.yara_started = false;
    }
}

// The library unloads the plug-in without WDXDeinit when WDXUpdate fails;
// libyara is stopped here then, so that a later load starts afresh.
__attribute__((destructor)) void onUnload() {
    stopPlugin();
}

// Keeps the first matching rule the scanner reports and stops the scan
// there: the scanner reports rules in the order of the rules file, and the
// first match alone decides the result.  Private rules are never reported.
int onScanMessage(YR_SCAN_CONTEXT* /*context*/, int message, void* message_data,
                  void* user_data) {
    if (message == CALLBACK_MSG_RULE_MATCHING) {
        *static_cast<const YR_RULE**>(user_data) = static_cast<const YR_RULE*>(message_data);
        return CALLBACK_ABORT;
    }
    return CALLBACK_CONTINUE;
}

// The result value of a matching rule: its integer meta "code" when that
// fits the result and marks a finding (>= 2), else 2.
uint32_t resultOf(const YR_RULE* rule) {
    const YR_META* meta;
    yr_rule_metas_foreach(rule, meta) {
        if (meta->type == META_TYPE_INTEGER && strcmp(meta->identifier, "code") == 0) {
            if (meta->integer >= 2 && meta->integer <= int64_t{UINT32_MAX}) {
                return static_cast<uint32_t>(meta->integer);
            }
            return 2;
        }
    }
    return 2;
}

// Scans the bytes of the file at `path` and fills in the record.
int scanFile(const char* path, ScanRecord* record) {
    struct stat st;
    FileDescriptor fd(openRegularFile(path, &st));
    if (fd.get() < 0) {
        FS_LOG(DLOG_WARN, "%s: not scanned: %s", path,
               errno == EINVAL ? "not a regular file" : strerror(errno));
        return -1;
    }
    if (st.st_size > kMaxScanBytes) {
        FS_LOG(DLOG_WARN, "%s: not scanned: %lld bytes, more than the %lld scanned at most", path,
               static_cast<long long>(st.st_size), static_cast<long long>(kMaxScanBytes));
        return -1;
    }
    // One byte more than the size, so that an empty file still has a
    // buffer; a file that grew meanwhile is scanned as long as it was.
    size_t capacity = static_cast<size_t>(st.st_size);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[capacity + 1]);
    if (!buffer) {
        FS_LOG(DLOG_WARN, "%s: not scanned: no memory for %zu bytes", path, capacity);
        return -1;
    }
    ssize_t length = readUpTo(fd.get(), buffer.get(), capacity);
    if (length < 0) {
        FS_LOG(DLOG_WARN, "%s: not scanned: %s", path, strerror(errno));
        return -1;
    }

    const YR_RULE* match = nullptr;
    int rc = yr_rules_scan_mem(g_state.rules, buffer.get(), static_cast<size_t>(length),
                               SCAN_FLAGS_REPORT_RULES_MATCHING, onScanMessage, &match,
                               kScanTimeoutSeconds);
    if (rc == ERROR_SCAN_TIMEOUT) {
        FS_LOG(DLOG_WARN, "%s: not scanned: stopped after %d s", path, kScanTimeoutSeconds);
        return -1;
    }
    if (rc != ERROR_SUCCESS) {
        FS_LOG(DLOG_WARN, "%s: scan failed (yara error %d)", path, rc);
        return -1;
    }
    if (match != nullptr) {
        record->result = resultOf(match);
        snprintf(record->rule, sizeof record->rule, "%s", match->identifier);
    }
    return 0;
}

}  // namespace

// Starts libyara.  The library passes a zero-filled 40-byte buffer that it
// never reads; the plug-in leaves it untouched (it may even be null).  A
// second call without WDXDeinit in between changes nothing.
WDX_EXPORT int WDXInit(void* /*buffer40*/) {
    if (g_state.yara_started) {
        return 0;
    }
    int rc = yr_initialize();
    if (rc != ERROR_SUCCESS) {
        FS_LOG(DLOG_ERROR, "cannot start libyara (yara error %d)", rc);
        return -1;
    }
    g_state.yara_started = true;
    return 0;
}

// Loads the rules file (see the top of this file) and replaces the rules
// loaded before.  When the file is missing, unreadable, does not compile or
// holds no rule, it returns non-zero and the earlier rules, if any, stay in
// use: a broken update does not disarm the scanner.
WDX_EXPORT int WDXUpdate(void) {
    if (!g_state.yara_started) {
        FS_LOG(DLOG_ERROR, "rules not loaded: WDXInit has not succeeded");
        return -1;
    }
    YR_RULES* rules = nullptr;
    if (!loadRules(rulesPath(), &rules)) {
        return -1;
    }
    if (g_state.rules != nullptr) {
        int rc = yr_rules_destroy(g_state.rules);
        if (rc != ERROR_SUCCESS) {
            FS_LOG(DLOG_WARN, "freeing the earlier rules failed (yara error %d)", rc);
        }
    }
    g_state.rules = rules;
    return 0;
}

// Scans the file named in the record.  Returns 0 when the file was scanned,
// with the record's result and rule name filled in; non-zero, with a log
// line saying why, when no rules are loaded, the path is not terminated
// within its 4096 bytes, the path does not name a regular file, the file is
// too long, or the scan fails or runs out of time.
WDX_EXPORT int WDXScanFile(void* record_bytes) {
    if (record_bytes == nullptr) {
        FS_LOG(DLOG_ERROR, "scan without a record");
        return -1;
    }
    ScanRecord* record = static_cast<ScanRecord*>(record_bytes);
    // Cleared first, so that a reused record never shows an earlier finding.
    record->result = 0;
    record->rule[0] = '\0';
    if (g_state.rules == nullptr) {
        FS_LOG(DLOG_ERROR, "scan without rules: WDXUpdate has not succeeded");
        return -1;
    }
    // A path that fills the field without a NUL was cut by its writer;
    // scanning what remains could scan another file.
    size_t length = strnlen(record->path, sizeof record->path);
    if (length == sizeof record->path) {
        FS_LOG(DLOG_WARN, "not scanned: path not terminated within %zu bytes", sizeof record->path);
        return -1;
    }
    if (length == 0) {
        FS_LOG(DLOG_WARN, "not scanned: empty path");
        return -1;
    }
    return scanFile(record->path, record);
}

// Frees the rules and stops libyara.  Safe in every state: before
// WDXInit, after a failed WDXInit or WDXUpdate, and a second time.
WDX_EXPORT void WDXDeinit(void) {
    stopPlugin();
}
