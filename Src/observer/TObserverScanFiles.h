#ifndef QEL_OBSERVER_TOBSERVERSCANFILES_H_
#define QEL_OBSERVER_TOBSERVERSCANFILES_H_

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "observer/TError.h"
#include "observer/TObserver.h"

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
    // Has the plug-in scan `record` on its helper: false when the scan
    // failed, was stuck or the helper still waits for an earlier call.
    bool scanOnHelper(const std::shared_ptr<ScanRecord>& record);

    void* libHandle;
    // The registry's entry of the loaded plug-in; valid while loaded.
    Loaded* loaded;
    Entries entries;
    std::string libName;
    // Bytes of the files handed to the plug-in in this scanFiles call.
    uint64_t handedBytes;
};

typedef boost::shared_ptr<TObserverScanFiles> TObserverScanFilesPtr;

}  // namespace qel

#endif  // QEL_OBSERVER_TOBSERVERSCANFILES_H_
