#include "observer/TObserverScanFiles.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include <boost/make_shared.hpp>

#include "observer/TErrorKovLogMsg.h"
#include "observer/TErrorSimpleConsoleMsg.h"
#include "observer/TPatternExpander.h"
#include "observer/TRecordBound.h"
#include "utils/QelLog.h"

namespace qel {

namespace {

// Codes of the service-log records written here.
const int32_t kCodeNotAbsolute = 4;
const int32_t kCodeNoPlugin = 5;

// What WDXScanFile reads and completes.  The plug-in fills `result` and may
// leave `path` without its NUL, so the path is never read past its area.
struct ScanRecord {
    uint32_t result;
    char path[TObserverScanFiles::kMaxPathBytes + 1];
    unsigned char unused[1024];
};

static_assert(sizeof(ScanRecord) == 5124, "the plug-in expects a 5124-byte scan record");
static_assert(offsetof(ScanRecord, path) == 4, "the plug-in expects the path at offset 4");

// dlopen hands out the same handle to everyone who opens one library, and
// the plug-in has one state per process: it is initialised once for all the
// observers that hold it and shut down when the last of them lets it go.
// Loading and unloading take this lock.
std::mutex& pluginMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

// How many observers use each initialised plug-in, by handle.  Never
// destroyed: an observer may go during the process's exit.
std::map<void*, int>& pluginUsers() {
    static auto* users = new std::map<void*, int>();
    return *users;
}

}  // namespace

TObserverScanFiles::TObserverScanFiles(const std::string& libName)
    : libHandle(nullptr), libName(libName) {}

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
    Entries found;
    if (!resolveSymbols(handle, found)) {
        dlclose(handle);
        return false;
    }
    std::map<void*, int>& users = pluginUsers();
    auto shared = users.find(handle);
    if (shared != users.end()) {
        ++shared->second;
    } else {
        // The plug-in may write into the buffer; nothing reads it back.
        unsigned char buffer[kInitBufferSize];
        memset(buffer, 0, sizeof(buffer));
        if (found.init(buffer) != 0) {
            dlclose(handle);
            return false;
        }
        if (found.update() != 0) {
            // Whatever WDXInit set up would stay behind at every retry.
            found.deinit();
            dlclose(handle);
            return false;
        }
        users[handle] = 1;
    }
    libHandle = handle;
    entries = found;
    QEL_DEBUG("References resolved & Lib inited");
    return true;
}

void TObserverScanFiles::releaseLib() {
    if (libHandle == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(pluginMutex());
    std::map<void*, int>& users = pluginUsers();
    auto shared = users.find(libHandle);
    if (shared != users.end() && --shared->second == 0) {
        users.erase(shared);
        entries.deinit();
    }
    dlclose(libHandle);
    libHandle = nullptr;
    entries = Entries();
}

bool TObserverScanFiles::scanFiles(const std::list<std::string>& paths,
                                   std::list<std::string>& names, std::list<uint32_t>& results,
                                   int32_t taskId, TErrorList& errors) {
    QEL_INFO("Init libfilescan.so");
    if (!initLib()) {
        errors.push_back(boost::make_shared<TErrorKovLogMsg>(taskId, kCodeNoPlugin,
                                                             "Could not init libfilescan.so"));
        return false;
    }
    QEL_INFO("Start scan");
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
        errors.push_back(boost::make_shared<TErrorKovLogMsg>(taskId, kCodeNotAbsolute,
                                                             "Not an absolute path to " + path));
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
    ScanRecord record;
    memset(&record, 0, sizeof(record));
    memcpy(record.path, file.data(), std::min(file.size(), kMaxPathBytes));
    QEL_DEBUG("Scan for " << file);
    // The plug-in reads whatever it is given, and a FIFO or a device could
    // block it for good: only regular files reach it, and paths whose status
    // cannot be read (a missing file is the plug-in's to report).  It opens
    // the path itself, so this narrows the window of a swapped file without
    // closing it.  A file on a mount that may never answer reaches it only
    // once it gave its first block in time.
    TFileStatus status;
    const bool known = fileSystem().status(AT_FDCWD, record.path, 0, status) == 0;
    if ((known && !S_ISREG(status.mode)) || !answersInTime(record.path) ||
        entries.scan(&record) != 0) {
        errors.push_back(
            boost::make_shared<TErrorSimpleConsoleMsg>(taskId, "Scan error for " + file));
        return false;
    }
    if (record.result <= 1) {
        return true;
    }
    const std::string recorded(record.path, strnlen(record.path, sizeof(record.path)));
    QEL_DEBUG(recorded << " is BAD [" << static_cast<int32_t>(record.result) << "]");
    names.push_back(file);
    results.push_back(record.result);
    return true;
}

}  // namespace qel
