// Drives a stand-in of the scan plug-in (FakeFileScan.c) from a test: opens
// it by path, tells it how to answer and reads the calls it recorded.  The
// test's own handle keeps the stand-in loaded, and its record, while the
// observer under test loads and unloads it.  One thread at a time; the
// calls recorded may be read while a call hangs on another thread.
#ifndef QEL_TESTS_FAKESCANPLUGIN_H_
#define QEL_TESTS_FAKESCANPLUGIN_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace qeltest {

class FakeScanPlugin {
public:
    // The built stand-ins: the full one and the one without WDXDeinit.
    static std::string fullPath();
    static std::string noDeinitPath();

    // Opens the stand-in at `path` and resets it; a failure fails the test.
    explicit FakeScanPlugin(const std::string& path);
    // Resets the stand-in and closes the test's handle, if still open.
    ~FakeScanPlugin();

    // How WDXScanFile answers `path` (see fakeScanSetAnswer).
    void answer(const std::string& path, int rc, uint32_t result, bool leaveNoNul = false);
    // Every later call of `entryPoint` ("WDXInit", "WDXUpdate",
    // "WDXScanFile", "WDXDeinit") waits in the kernel, once recorded, until
    // releaseHung.
    void hang(const std::string& entryPoint);
    void releaseHung();
    // How WDXScanFile answers a file, by whatever path it is handed, whose
    // content starts with `prefix`.
    void answerContent(const std::string& prefix, uint32_t result);
    void setInitResult(int rc);
    void setUpdateResult(int rc);
    // The calls recorded so far, in order.
    std::vector<std::string> calls() const;

    // Resets the stand-in and closes the test's handle.  Returns whether the
    // stand-in is then unloaded, that is, no one else holds it open.
    bool closeAndCheckUnloaded();

private:
    typedef void (*ResetFunction)();
    typedef void (*SetResultFunction)(int rc);
    typedef void (*SetAnswerFunction)(const char* path, size_t length, int rc, uint32_t result,
                                      int leaveNoNul);
    typedef int (*CallCountFunction)();
    typedef const char* (*CallFunction)(int index, size_t* length);
    typedef void (*HangFunction)(const char* name);
    typedef void (*ReleaseFunction)();
    typedef void (*ContentAnswerFunction)(const char* prefix, uint32_t result);

    void* resolve(const char* name);

    std::string path;
    void* handle;
    ResetFunction reset;
    SetResultFunction setInit;
    SetResultFunction setUpdate;
    SetAnswerFunction setAnswer;
    CallCountFunction callCount;
    CallFunction call;
    HangFunction hangIn;
    ReleaseFunction release;
    ContentAnswerFunction contentAnswer;

    FakeScanPlugin(const FakeScanPlugin&) = delete;
    FakeScanPlugin& operator=(const FakeScanPlugin&) = delete;
};

}  // namespace qeltest

#endif  // QEL_TESTS_FAKESCANPLUGIN_H_
