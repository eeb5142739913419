#include "FakeScanPlugin.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

namespace qeltest {

std::string FakeScanPlugin::fullPath() {
    return QEL_FAKE_FILESCAN;
}

std::string FakeScanPlugin::noDeinitPath() {
    return QEL_FAKE_FILESCAN_NO_DEINIT;
}

FakeScanPlugin::FakeScanPlugin(const std::string& path)
    : path(path),
      handle(dlopen(path.c_str(), RTLD_NOW)),
      reset(nullptr),
      setInit(nullptr),
      setUpdate(nullptr),
      setAnswer(nullptr),
      callCount(nullptr),
      call(nullptr),
      hangIn(nullptr),
      release(nullptr),
      contentAnswer(nullptr) {
    // Does not end the constructor: resolve then yields null for each name, and the methods below
    // report that instead of calling through it.
    EXPECT_NE(nullptr, handle) << dlerror();
    reset = reinterpret_cast<ResetFunction>(resolve("fakeScanReset"));
    setInit = reinterpret_cast<SetResultFunction>(resolve("fakeScanSetInitResult"));
    setUpdate = reinterpret_cast<SetResultFunction>(resolve("fakeScanSetUpdateResult"));
    setAnswer = reinterpret_cast<SetAnswerFunction>(resolve("fakeScanSetAnswer"));
    callCount = reinterpret_cast<CallCountFunction>(resolve("fakeScanCallCount"));
    call = reinterpret_cast<CallFunction>(resolve("fakeScanCall"));
    hangIn = reinterpret_cast<HangFunction>(resolve("fakeScanHangIn"));
    release = reinterpret_cast<ReleaseFunction>(resolve("fakeScanRelease"));
    contentAnswer =
        reinterpret_cast<ContentAnswerFunction>(resolve("fakeScanSetContentAnswer"));
    // If the library was already loaded, dlopen only adds a reference, and settings from earlier
    // use would still be in force.
    if (reset != nullptr) {
        reset();
    }
}

FakeScanPlugin::~FakeScanPlugin() {
    // The test may have closed the handle already, and a second close would be reported as a
    // failure.
    if (handle != nullptr) {
        closeAndCheckUnloaded();
    }
}

void* FakeScanPlugin::resolve(const char* name) {
    // With glibc a null handle means the default search scope, so dlsym could find a symbol of
    // that name elsewhere in the process.
    if (handle == nullptr) {
        return nullptr;
    }
    void* symbol = dlsym(handle, name);
    EXPECT_NE(nullptr, symbol) << name;
    return symbol;
}

void FakeScanPlugin::answer(const std::string& file, int rc, uint32_t result, bool leaveNoNul) {
    ASSERT_NE(nullptr, setAnswer);
    setAnswer(file.data(), file.size(), rc, result, leaveNoNul ? 1 : 0);
}

void FakeScanPlugin::hang(const std::string& entryPoint) {
    ASSERT_NE(nullptr, hangIn);
    hangIn(entryPoint.c_str());
}

void FakeScanPlugin::answerContent(const std::string& prefix, uint32_t result) {
    ASSERT_NE(nullptr, contentAnswer);
    contentAnswer(prefix.c_str(), result);
}

void FakeScanPlugin::releaseHung() {
    ASSERT_NE(nullptr, release);
    release();
}

void FakeScanPlugin::setInitResult(int rc) {
    ASSERT_NE(nullptr, setInit);
    setInit(rc);
}

void FakeScanPlugin::setUpdateResult(int rc) {
    ASSERT_NE(nullptr, setUpdate);
    setUpdate(rc);
}

std::vector<std::string> FakeScanPlugin::calls() const {
    std::vector<std::string> result;
    if (callCount == nullptr || call == nullptr) {
        ADD_FAILURE() << "stand-in not loaded: " << path;
        return result;
    }
    const int count = callCount();
    for (int i = 0; i < count; ++i) {
        size_t length = 0;
        const char* text = call(i, &length);
        // Built with the length, so a NUL byte inside a recorded call does not cut it short.
        result.push_back(std::string(text, length));
    }
    return result;
}

bool FakeScanPlugin::closeAndCheckUnloaded() {
    if (handle == nullptr) {
        ADD_FAILURE() << "closed twice: " << path;
        return false;
    }
    // Must come before dlclose, while the function is sure to be mapped. If someone else keeps the
    // library loaded, it is left without this test's settings.
    if (reset != nullptr) {
        reset();
    }
    dlclose(handle);
    handle = nullptr;
    reset = nullptr;
    setInit = nullptr;
    setUpdate = nullptr;
    setAnswer = nullptr;
    callCount = nullptr;
    call = nullptr;
    // RTLD_NOLOAD loads nothing and gives a handle only if the library is still resident. That
    // handle is a new reference, so it is closed again below.
    void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (still == nullptr) {
        return true;
    }
    dlclose(still);
    return false;
}

}  // namespace qeltest
