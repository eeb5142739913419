#ifndef QEL_OBSERVER_TOBSERVERSCANFILES_H_
#define QEL_OBSERVER_TOBSERVERSCANFILES_H_

#include <stddef.h>
#include <stdint.h>

#include <list>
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
    // Drops this observer's use of the plug-in.
    void releaseLib();
    bool scanPath(const std::string& path, std::list<std::string>& names,
                  std::list<uint32_t>& results, int32_t taskId, TErrorList& errors,
                  TRecordBound& bound);
    bool scanFile(const std::string& file, std::list<std::string>& names,
                  std::list<uint32_t>& results, int32_t taskId, TErrorList& errors);

    void* libHandle;
    Entries entries;
    std::string libName;
};

typedef boost::shared_ptr<TObserverScanFiles> TObserverScanFilesPtr;

}  // namespace qel

#endif  // QEL_OBSERVER_TOBSERVERSCANFILES_H_
