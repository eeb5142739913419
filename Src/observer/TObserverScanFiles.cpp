#include "observer/TObserverScanFiles.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "observer/TErrorKovLogMsg.h"
#include "observer/TErrorSimpleConsoleMsg.h"
#include "observer/TPatternExpander.h"
#include "fs/TCallBudget.h"
#include "fs/TGuardedFileSystem.h"
#include "fs/TMountProbe.h"
#include "fs/TPrivateCopy.h"
#include "observer/TRecordBound.h"
#include "utils/QelLog.h"
#include "utils/THelperThread.h"
#include "utils/ThreadName.h"

namespace qel {

namespace {

// Codes of the service-log records written here.
const int32_t kCodeNotAbsolute = 4;
const int32_t kCodeNoPlugin = 5;

// Bytes read at a time into a private copy.
const size_t kCopyPiece = 65536;

// Reads into private copies left stuck, in the whole process.
std::atomic<int> stuckReads(0);

// The helper that opens and copies files for every scan observer; only
// the worker's scans use it, one at a time.  Replaced when one of its reads
// is stuck; never destroyed.
std::unique_ptr<THelperThread>& sharedReader() {
    static auto* reader = new std::unique_ptr<THelperThread>();
    return *reader;
}

// dlopen hands out the same handle to everyone who opens one library, and
// the plug-in has one state per process: it is initialised once for all the
// observers that hold it and shut down when the last of them lets it go.
// Loading and unloading take this lock.
std::mutex& pluginMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

// What the start of a plug-in touches, should it outlive the wait.
struct Start {
    // The plug-in may write into the buffer; nothing reads it back.
    unsigned char buffer[TObserverScanFiles::kInitBufferSize] = {};
    int init = -1;
    int update = -1;
};

}  // namespace

// One loaded plug-in: the registry's own dlopen reference to it, its entry
// points and the helper that makes every call into it.  Guarded by
// pluginMutex(), apart from the helper's calls, which its users make one at
// a time from the worker.
struct TObserverScanFiles::Loaded {
    void* handle = nullptr;
    Entries entries;
    // Observers that hold it.
    int users = 0;
    // Initialised and updated.
    bool started = false;
    // The start's own figures, read on the helper after a stuck start.
    std::shared_ptr<Start> starting;
    THelperThread helper{kPluginThreadName};
};

namespace {

// The loaded plug-ins by handle.  Never destroyed: an observer may go
// during the process's exit, and a stuck call may outlive everything.
std::map<void*, TObserverScanFiles::Loaded*>& pluginsLoaded() {
    static auto* loaded = new std::map<void*, TObserverScanFiles::Loaded*>();
    return *loaded;
}

}  // namespace

// What WDXScanFile reads and completes.  The plug-in fills `result` and may
// leave `path` without its NUL, so the path is never read past its area.
struct TObserverScanFiles::ScanRecord {
    uint32_t result;
    char path[TObserverScanFiles::kMaxPathBytes + 1];
    unsigned char unused[1024];
};

static_assert(sizeof(TObserverScanFiles::ScanRecord) == 5124,
              "the plug-in expects a 5124-byte scan record");
static_assert(offsetof(TObserverScanFiles::ScanRecord, path) == 4,
              "the plug-in expects the path at offset 4");

TObserverScanFiles::TObserverScanFiles(const std::string& libName)
    : libHandle(nullptr),
      loaded(nullptr),
      libName(libName),
      handedBytes(0),
      direct(&TFileSystem::system()) {}

TObserverScanFiles::~TObserverScanFiles() {
    releaseLib();
}

bool TObserverScanFiles::resolveSymbols(void* handle, Entries& found) {
    found.init = reinterpret_cast<InitFunction>(dlsym(handle, "WDXInit"));
    found.update = reinterpret_cast<UpdateFunction>(dlsym(handle, "WDXUpdate"));
    found.scan = reinterpret_cast<ScanFunction>(dlsym(handle, "WDXScanFile"));
    found.deinit = reinterpret_cast<DeinitFunction>(dlsym(handle, "WDXDeinit"));
    return found.init != nullptr && found.update != nullptr && found.scan != nullptr &&
           found.deinit != nullptr;
}

bool TObserverScanFiles::start(Loaded& loaded) {
    auto starting = std::make_shared<Start>();
    loaded.starting = starting;
    const Entries entries = loaded.entries;
    const THelperThread::Outcome outcome = loaded.helper.run([starting, entries] {
        starting->init = entries.init(starting->buffer);
        if (starting->init != 0) {
            return;
        }
        starting->update = entries.update();
        if (starting->update != 0) {
            // Whatever WDXInit set up would stay behind at every retry.
            entries.deinit();
        }
    });
    return outcome == THelperThread::Outcome::kReturned && starting->init == 0 &&
           starting->update == 0;
}

void TObserverScanFiles::retire(Loaded* loaded) {
    const auto unload = [](Loaded* gone) {
        pluginsLoaded().erase(gone->handle);
        dlclose(gone->handle);
        delete gone;
    };
    // On the helper, once a stuck call returned: the plug-in goes unless an
    // observer took it again meanwhile.  A start that ended well is undone;
    // a shutdown that was stuck has ended.
    const auto afterStuck = [loaded, unload] {
        std::lock_guard<std::mutex> lock(pluginMutex());
        if (loaded->users > 0) {
            return;
        }
        const Start* starting = loaded->starting.get();
        if (loaded->started ||
            (starting != nullptr && starting->init == 0 && starting->update == 0)) {
            loaded->entries.deinit();
        }
        unload(loaded);
    };
    if (loaded->helper.deferUntilReturned(afterStuck)) {
        return;
    }
    if (loaded->started) {
        loaded->started = false;
        loaded->starting.reset();
        const Entries entries = loaded->entries;
        if (loaded->helper.run([entries] { entries.deinit(); }) ==
                THelperThread::Outcome::kStuck &&
            loaded->helper.deferUntilReturned(afterStuck)) {
            // The shutdown itself hangs: the code it runs stays loaded.
            return;
        }
    }
    unload(loaded);
}

bool TObserverScanFiles::initLib() {
    if (libHandle != nullptr) {
        return true;
    }
    std::lock_guard<std::mutex> lock(pluginMutex());
    void* handle = dlopen(libName.c_str(), RTLD_NOW);
    if (handle == nullptr) {
        const char* error = dlerror();
        if (error != nullptr) {
            QEL_WARN(error);
        } else {
            QEL_ERROR(libName << " is not loaded for unknown reason");
        }
        return false;
    }
    std::map<void*, Loaded*>& plugins = pluginsLoaded();
    auto known = plugins.find(handle);
    if (known != plugins.end()) {
        // The registry's reference keeps it loaded.
        dlclose(handle);
        Loaded* shared = known->second;
        if (!shared->started) {
            // Its start or its shutdown is still stuck.
            return false;
        }
        ++shared->users;
        loaded = shared;
    } else {
        Entries found;
        if (!resolveSymbols(handle, found)) {
            dlclose(handle);
            return false;
        }
        auto* fresh = new Loaded();
        fresh->handle = handle;
        fresh->entries = found;
        plugins[handle] = fresh;
        if (!start(*fresh)) {
            retire(fresh);
            return false;
        }
        fresh->started = true;
        fresh->users = 1;
        loaded = fresh;
    }
    libHandle = handle;
    entries = loaded->entries;
    QEL_DEBUG("References resolved & Lib inited");
    return true;
}

void TObserverScanFiles::releaseLib() {
    if (libHandle == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(pluginMutex());
    if (--loaded->users == 0) {
        retire(loaded);
    }
    libHandle = nullptr;
    loaded = nullptr;
    entries = Entries();
}

bool TObserverScanFiles::scanFiles(const std::list<std::string>& paths,
                                   std::list<std::string>& names, std::list<uint32_t>& results,
                                   int32_t taskId, TErrorList& errors) {
    QEL_INFO("Init libfilescan.so");
    if (!initLib()) {
        TErrorKovLogMsg::add(errors, taskId, kCodeNoPlugin, "Could not init libfilescan.so");
        return false;
    }
    QEL_INFO("Start scan");
    handedBytes = 0;
    // Read afresh at every scan: mounts come and go between cycles.
    mountIds.reset();
    names.clear();
    results.clear();
    bool scanned = false;
    TRecordBound bound(errors);
    for (const std::string& path : paths) {
        if (scanPath(path, names, results, taskId, errors, bound)) {
            scanned = true;
        }
        bound.admit();
    }
    bound.finish(taskId);
    QEL_INFO("End scan");
    return scanned;
}

bool TObserverScanFiles::scanPath(const std::string& path, std::list<std::string>& names,
                                  std::list<uint32_t>& results, int32_t taskId,
                                  TErrorList& errors, TRecordBound& bound) {
    if (!isAbsolutePath(path)) {
        TErrorKovLogMsg::add(errors, taskId, kCodeNotAbsolute, "Not an absolute path to ", path);
        return false;
    }
    if (!hasWildcard(path)) {
        return scanFile(path, names, results, taskId, errors);
    }
    std::vector<std::string> matches;
    TPatternExpander(fileSystem(), taskId, errors)
        .expand(path, TPatternExpander::Want::kRegularFile, matches);
    bound.admit();
    bool scanned = false;
    for (const std::string& match : matches) {
        if (scanFile(match, names, results, taskId, errors)) {
            scanned = true;
        }
        bound.admit();
    }
    return scanned;
}

bool TObserverScanFiles::scanFile(const std::string& file, std::list<std::string>& names,
                                  std::list<uint32_t>& results, int32_t taskId,
                                  TErrorList& errors) {
    // The record belongs to the call, which may outlive this one.
    auto record = std::make_shared<ScanRecord>();
    memset(record.get(), 0, sizeof(*record));
    memcpy(record->path, file.data(), std::min(file.size(), kMaxPathBytes));
    QEL_DEBUG("Scan for " << file);
    std::shared_ptr<TPrivateCopy> copy;
    if (!mayHandOn(record->path) || !copyIfNeeded(record->path, copy)) {
        TErrorSimpleConsoleMsg::add(errors, taskId, "Scan error for ", file);
        return false;
    }
    if (copy) {
        // The plug-in reads the copy; everything else keeps the file's path.
        const std::string copyPath = copy->path();
        memset(record->path, 0, sizeof(record->path));
        memcpy(record->path, copyPath.data(), copyPath.size());
    }
    if (!scanOnHelper(record, copy)) {
        TErrorSimpleConsoleMsg::add(errors, taskId, "Scan error for ", file);
        return false;
    }
    if (record->result <= 1) {
        return true;
    }
    const std::string recorded =
        copy ? file.substr(0, kMaxPathBytes)
             : std::string(record->path, strnlen(record->path, sizeof(record->path)));
    QEL_DEBUG(recorded << " is BAD [" << static_cast<int32_t>(record->result) << "]");
    names.push_back(file);
    results.push_back(record->result);
    return true;
}

bool TObserverScanFiles::mayHandOn(const char* path) {
    // The plug-in reads whatever it is given, and a FIFO or a device could
    // block it for good: only regular files reach it, and paths whose status
    // cannot be read (a missing file is the plug-in's to report).  The task
    // hands the plug-in at most maxHandedBytes in a cycle.
    TFileStatus status;
    const bool known = fileSystem().status(AT_FDCWD, path, 0, status) == 0;
    if (known && (!S_ISREG(status.mode) || status.size > maxHandedBytes - handedBytes)) {
        return false;
    }
    if (known) {
        handedBytes += status.size;
    }
    return true;
}

bool TObserverScanFiles::isBelowProcessLink(const std::string& path) {
    // "/proc/" + (a number, "self" or "thread-self") + optionally "/task/"
    // + a number, then one of the links into another mount namespace.
    static const char* const kLinks[] = {"root", "cwd", "exe", "fd", "map_files"};
    if (path.compare(0, 6, "/proc/") != 0) {
        return false;
    }
    size_t at = 6;
    const auto skipProcess = [&path, &at](bool named) {
        const size_t end = path.find('/', at);
        if (end == std::string::npos || end == at) {
            return false;
        }
        const std::string word = path.substr(at, end - at);
        const bool number = word.find_first_not_of("0123456789") == std::string::npos;
        if (!number && !(named && (word == "self" || word == "thread-self"))) {
            return false;
        }
        at = end + 1;
        return true;
    };
    if (!skipProcess(true)) {
        return false;
    }
    if (path.compare(at, 5, "task/") == 0) {
        at += 5;
        if (!skipProcess(false)) {
            return false;
        }
    }
    for (const char* link : kLinks) {
        const size_t length = strlen(link);
        if (path.compare(at, length, link) == 0 &&
            (at + length == path.size() || path[at + length] == '/')) {
            return true;
        }
    }
    return false;
}

bool TObserverScanFiles::copyInto(TFileSystem& fs, int fd, TPrivateCopy& copy) {
    TFileStatus status;
    if (fs.status(fd, "", AT_EMPTY_PATH, status) != 0 || !S_ISREG(status.mode) ||
        status.size > TPrivateCopy::kMaxBytes) {
        return false;
    }
    std::vector<char> buffer(kCopyPiece);
    for (;;) {
        const ssize_t got = fs.read(fd, buffer.data(), buffer.size());
        if (got == 0) {
            return true;
        }
        if (got < 0 || !copy.append(buffer.data(), static_cast<size_t>(got))) {
            return false;
        }
    }
}

bool TObserverScanFiles::copyThroughGuard(const char* path, std::shared_ptr<TPrivateCopy>& copy) {
    TFileSystem& fs = fileSystem();
    // Non-blocking: a FIFO there must not wait for a writer.
    const int fd = fs.openAt(AT_FDCWD, path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    std::shared_ptr<TPrivateCopy> made(TPrivateCopy::create());
    const bool copied = made && copyInto(fs, fd, *made);
    fs.close(fd);
    if (copied) {
        copy = made;
    }
    return copied;
}

bool TObserverScanFiles::copyIfNeeded(const char* path, std::shared_ptr<TPrivateCopy>& copy) {
    // A file on a mount that the table knows may never answer is read
    // through the guard, with its deadlines.
    if (fileSystem().mayHang(path)) {
        return copyThroughGuard(path, copy);
    }
    // Anything else is opened on the reading helper, which tells by its
    // descriptor whether it lies on such a mount all the same (a path the
    // table does not place, another namespace's mount) and copies it then;
    // a path into another namespace is always copied.
    const bool always = isBelowProcessLink(path);
    // A stuck read counts in the copies' own share and in that of all stuck
    // calls; a full one has its record, once a cycle.
    TCallBudget* const budget = cycleBudget();
    const TMountProbe::Request anyone;
    const std::string key = "copy of " + std::string(path);
    if (stuckReads >= kMaxStuckReads ||
        TMountProbe::share(anyone) == TMountProbe::kAllCeiling) {
        if (budget != nullptr) {
            if (stuckReads >= kMaxStuckReads) {
                budget->noteCeiling("copy reads", kMaxStuckReads);
            } else {
                budget->noteCeiling("all", TMountProbe::kAllShare);
            }
        }
        // No more helpers are left stuck: such files are not scanned, and
        // the others go by their paths alone.
        return !always;
    }
    if (TMountProbe::isHung(key)) {
        // Its read is still stuck.
        return false;
    }
    if (!mountIds) {
        mountIds = TMountIds::read(*direct);
    }
    std::unique_ptr<THelperThread>& reader = sharedReader();
    if (!reader) {
        reader.reset(new THelperThread(kReaderThreadName));
    }
    struct Inspection {
        bool handPath = false;
        bool copied = false;
        std::shared_ptr<const TMountIds> reread;
    };
    auto found = std::make_shared<Inspection>();
    const std::string asked(path);
    TFileSystem* fs = direct;
    const std::shared_ptr<const TMountIds> ids = mountIds;
    // Made here, so that a copy whose read is stuck can give its memory
    // back at once.
    const std::shared_ptr<TPrivateCopy> target(TPrivateCopy::create());
    const THelperThread::Outcome outcome = reader->run([found, asked, always, fs, ids, target] {
        const int fd = fs->openAt(AT_FDCWD, asked.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            // A file that cannot be opened is the plug-in's to report.
            found->handPath = !always;
            return;
        }
        bool needed = always;
        int id = 0;
        if (!needed && TMountIds::mountIdOf(*fs, fd, id)) {
            TMountIds::Kind kind = ids->kindOf(id);
            if (kind == TMountIds::Kind::kUnknown) {
                // A mount made since the table was read, or one of another
                // namespace.
                found->reread = TMountIds::read(*fs);
                kind = found->reread->kindOf(id);
            }
            needed = kind != TMountIds::Kind::kLocal;
        }
        if (!needed) {
            found->handPath = true;
        } else if (target) {
            found->copied = copyInto(*fs, fd, *target);
        }
        fs->close(fd);
    });
    if (outcome == THelperThread::Outcome::kStuck) {
        ++stuckReads;
        TMountProbe::adopt(key, anyone);
        if (!reader->deferUntilReturned([key] {
                --stuckReads;
                TMountProbe::release(key);
            })) {
            --stuckReads;
            TMountProbe::release(key);
        }
        QEL_WARN("Reading " << asked << " is stuck");
        if (target) {
            target->discard();
        }
        reader.reset();
        return false;
    }
    if (outcome != THelperThread::Outcome::kReturned) {
        return false;
    }
    if (found->reread) {
        mountIds = found->reread;
    }
    if (found->copied) {
        copy = target;
    }
    return found->handPath || found->copied;
}

bool TObserverScanFiles::scanOnHelper(const std::shared_ptr<ScanRecord>& record,
                                      const std::shared_ptr<TPrivateCopy>& copy) {
    auto rc = std::make_shared<int>(-1);
    const ScanFunction scan = entries.scan;
    // The copy stays open while the call may read it.
    return loaded->helper.run([record, rc, scan, copy] { *rc = scan(record.get()); }) ==
               THelperThread::Outcome::kReturned &&
           *rc == 0;
}

}  // namespace qel
