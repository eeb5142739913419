#ifndef QEL_OBSERVER_TOBSERVERSCANFILES_H_
#define QEL_OBSERVER_TOBSERVERSCANFILES_H_

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "observer/TError.h"
#include "fs/TMountIds.h"
#include "observer/TObserver.h"
#include "fs/TPrivateCopy.h"

namespace qel {

class TRecordBound;

// The observer of a scan task: scans files with the scan plug-in, loaded
// with dlopen at the first scan and kept until the observer goes.  Every
// scan task has its own, with its own client and hash list.  Observers that
// load the same plug-in share one initialisation of it: the first to load
// it initialises it and the last to go shuts it down, under a process-wide
// lock.  Apart from that, used by one thread at a time.
//
// Every call into one loaded plug-in is made by one helper thread of its
// own, for the plug-in's whole life (THelperThread), while the caller
// waits.  A call whose thread waits in the kernel for the helper's stuck
// time without running is left to it: until it returned the plug-in is not
// called again, shut down or unloaded, and every scan that needs it fails
// with its "Scan error for" record.
//
// So that the plug-in never meets a file system that does not answer, it
// reads no file on a network, FUSE or autofs mount itself, nor one below a
// process's link into another mount namespace (/proc/N/root ...), nor one
// whose opened descriptor lies on such a mount: the observer reads such a
// file, with deadlines, into a private copy in memory (TPrivateCopy, at
// most 64 MiB; a larger one is not scanned) and hands the plug-in the
// copy's path.  The findings, the records and the log keep the file's own.
// One reading helper, shared by every scan observer, opens each file and
// makes those copies; one whose read is stuck is left and replaced, at
// most kMaxStuckReads of them in the whole process, each counting in the
// share of all stuck calls (TMountProbe) too.  Past either ceiling the
// files go by their paths alone, and the cycle's budget has one record
// "Stuck calls at their ceiling: copy reads (4)" or "... all (16)".
class TObserverScanFiles : public TObserver {
public:
    // Size of the buffer handed to WDXInit.
    static constexpr size_t kInitBufferSize = 40;
    // Bytes of a path that the scan record holds, without its NUL; longer
    // paths reach the plug-in cut.
    static constexpr size_t kMaxPathBytes = 4095;

    // `libName` is what dlopen is asked for, the plug-in's file name by
    // default; tests pass the path of a stand-in.
    explicit TObserverScanFiles(const std::string& libName = "libfilescan.so");
    // Shuts the plug-in down (when this is its last user) and unloads it.
    ~TObserverScanFiles() override;

    // Scans `paths` in order, patterns expanded to regular files.  `names`
    // and `results` are replaced by the files with a finding and their
    // result values, entry by entry.  Returns whether at least one file was
    // scanned; false, with a service-log record, when the plug-in cannot be
    // loaded (the next call tries again).  Records for bad paths and failed
    // files go to `errors`, within TRecordBound's bound.
    bool scanFiles(const std::list<std::string>& paths, std::list<std::string>& names,
                   std::list<uint32_t>& results, int32_t taskId, TErrorList& errors) override;

    // Loads and initialises the plug-in unless it is loaded already.
    // False, leaving nothing loaded, when it cannot be opened, lacks an
    // entry point or fails to initialise or update.
    bool initLib();

    // The most reads into private copies left stuck, in the whole process.
    static constexpr int kMaxStuckReads = 4;

    // Whether `path` lies below a process's link into what may be another
    // mount namespace: /proc/N/root, cwd, exe, fd or map_files (N a number,
    // "self" or "thread-self", with or without "/task/" + a number).
    static bool isBelowProcessLink(const std::string& path);

    // The file system whose calls the reading helper makes itself, outside
    // the guard: it must let threads share it.  The system's calls unless a
    // test set another, which must outlive every call.
    void setDirectFileSystem(TFileSystem* fileSystem) {
        direct = fileSystem != nullptr ? fileSystem : &TFileSystem::system();
    }

    bool isLoaded() const { return libHandle != nullptr; }

    // A loaded plug-in, shared by the observers that hold it, and the
    // record of one scan (both defined with the code).
    struct Loaded;
    struct ScanRecord;
    const std::string& getLibName() const { return libName; }
    // Takes effect at the next load; a loaded plug-in stays.
    void setLibName(const std::string& name) { libName = name; }

private:
    typedef int (*InitFunction)(void* buffer);
    typedef int (*UpdateFunction)();
    typedef int (*ScanFunction)(void* record);
    typedef int (*DeinitFunction)();

    // The plug-in's entry points; all set or all empty.
    struct Entries {
        InitFunction init = nullptr;
        UpdateFunction update = nullptr;
        ScanFunction scan = nullptr;
        DeinitFunction deinit = nullptr;
    };


    // Fills `found` from `handle`.  False when an entry point is missing.
    static bool resolveSymbols(void* handle, Entries& found);
    // Initialises and updates the plug-in of `loaded` on its helper; false
    // when either fails or is stuck.
    static bool start(Loaded& loaded);
    // Shuts down and unloads the plug-in of `loaded`, which no observer
    // holds any more, once its helper is free; takes the registry's lock.
    static void retire(Loaded* loaded);
    // Drops this observer's use of the plug-in.
    void releaseLib();
    bool scanPath(const std::string& path, std::list<std::string>& names,
                  std::list<uint32_t>& results, int32_t taskId, TErrorList& errors,
                  TRecordBound& bound);
    bool scanFile(const std::string& file, std::list<std::string>& names,
                  std::list<uint32_t>& results, int32_t taskId, TErrorList& errors);
    // Whether the file at `path` may reach the plug-in; counts its bytes.
    bool mayHandOn(const char* path);
    // Sets `copy` to a private copy of `path` when the plug-in must not read
    // the file itself (see the class comment); leaves it empty when the
    // plug-in may.  False when the file must be copied and cannot be (it
    // did not answer in time, or is larger than TPrivateCopy::kMaxBytes).
    bool copyIfNeeded(const char* path, std::shared_ptr<TPrivateCopy>& copy);
    // Copies the regular file open as `fd` in `fs` into `copy`; false when
    // it is no regular file, is larger than TPrivateCopy::kMaxBytes or a
    // read fails.
    static bool copyInto(TFileSystem& fs, int fd, TPrivateCopy& copy);
    // The copy of a file on a mount that may hang, through the guard.
    bool copyThroughGuard(const char* path, std::shared_ptr<TPrivateCopy>& copy);
    // Has the plug-in scan `record` on its helper: false when the scan
    // failed, was stuck or the helper still waits for an earlier call.
    // `copy`, if set, is what the record names; the call keeps it.
    bool scanOnHelper(const std::shared_ptr<ScanRecord>& record,
                      const std::shared_ptr<TPrivateCopy>& copy);

    void* libHandle;
    // The registry's entry of the loaded plug-in; valid while loaded.
    Loaded* loaded;
    Entries entries;
    std::string libName;
    // Bytes of the files handed to the plug-in in this scanFiles call.
    uint64_t handedBytes;
    TFileSystem* direct;
    // The mounts by id, read at the first file of each scanFiles call that
    // needs them, and again when a descriptor lies on an unknown one.
    std::shared_ptr<const TMountIds> mountIds;
};

typedef boost::shared_ptr<TObserverScanFiles> TObserverScanFilesPtr;

}  // namespace qel

#endif  // QEL_OBSERVER_TOBSERVERSCANFILES_H_
