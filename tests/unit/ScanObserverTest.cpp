// The scanning observer against stand-ins of the scan plug-in: the call
// sequence, what reaches the plug-in and what comes back, bad paths, a
// plug-in that is missing or fails to start, and one plug-in shared by
// several observers.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "FakeScanPlugin.h"
#include "LogCapture.h"
#include "LogLines.h"
#include "dlog.h"
#include "observer/TErrorKovLogMsg.h"
#include "observer/TErrorSimpleConsoleMsg.h"
#include "observer/TObserverScanFiles.h"
#include "observer/TPatternExpander.h"
#include "utils/THelperThread.h"

namespace {

using qeltest::FakeScanPlugin;
using qeltest::LogCapture;

using namespace qeltest::loglines;

const int32_t kTaskId = 12;

// Each record as "log <code> <message>" or "console <message>"; every one
// must carry the task id.
Texts recordsOf(const qel::TErrorList& errors) {
    // Keeps the order of the records, so comparing the result checks their order too. A log record
    // with code 4 and message "Not an absolute path to rel/a" becomes "log 4 Not an absolute path
    // to rel/a".
    Texts result;
    for (const qel::TErrorPtr& error : errors) {
        // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot stand in a
        // function with a result.
        EXPECT_EQ(kTaskId, error->getTaskId());
        if (auto* log = dynamic_cast<qel::TErrorKovLogMsg*>(error.get())) {
            result.push_back("log " + std::to_string(log->getCode()) + " " + log->getMessage());
        } else if (auto* console = dynamic_cast<qel::TErrorSimpleConsoleMsg*>(error.get())) {
            result.push_back("console " + console->getMessage());
        } else {
            // Fails the test and adds no text, so the caller's comparison comes out one entry
            // short as well.
            ADD_FAILURE() << "record of an unexpected kind";
        }
    }
    return result;
}

// Keeps the order of `paths`; a caller that cannot know the scan order has to sort both sides.
Texts scanCalls(const Texts& paths) {
    Texts result;
    for (const std::string& path : paths) {
        result.push_back("WDXScanFile " + path);
    }
    return result;
}

// The plain sequence of one observer that scans `paths` and goes.
Texts lifeOf(const Texts& paths) {
    // With no paths this gives WDXInit, WDXUpdate, WDXDeinit: a scan that turns every path away
    // still starts the plug-in.
    Texts result = {"WDXInit", "WDXUpdate"};
    for (const std::string& call : scanCalls(paths)) {
        result.push_back(call);
    }
    result.push_back("WDXDeinit");
    return result;
}

// What the loader says about `path`, as initLib should log it.
std::string loaderError(const std::string& path) {
    // Asks the real loader, so the expected text follows the system the test runs on instead of
    // being written out here.
    void* handle = dlopen(path.c_str(), RTLD_NOW);
    EXPECT_EQ(nullptr, handle);
    if (handle != nullptr) {
        // A library that loads after all must not stay held. The empty answer then trips the
        // caller's check that there is an error text.
        dlclose(handle);
        return "";
    }
    // dlerror hands out its message once and may reuse the buffer, so it is read once and copied
    // into the returned string.
    const char* error = dlerror();
    return error != nullptr ? error : "";
}

class ScanObserverTest : public ::testing::Test {
protected:
    // The default is the library that `plugin` answers for. Making an observer does not load it
    // yet; the first scan does.
    qel::TObserverScanFilesPtr newObserver(const std::string& lib = FakeScanPlugin::fullPath()) {
        return boost::make_shared<qel::TObserverScanFiles>(lib);
    }
    // A regular file in the test's folder.
    std::string file(const std::string& name) {
        const std::string path = dir.path(name);
        qeltest::writeFile(path, "content of " + name);
        return path;
    }

    qeltest::TempDir dir;
    // Keeps the library loaded until closeAndCheckUnloaded, so a test that wants to see it
    // unloaded must call that after its observers have gone.
    FakeScanPlugin plugin{FakeScanPlugin::fullPath()};
    std::list<std::string> names;
    std::list<uint32_t> results;
    qel::TErrorList errors;
};

// Checks the threshold with results on both sides of it: 1 is no finding, 7 is one.
TEST_F(ScanObserverTest, OnlyResultsAboveOneAreFindings) {
    const std::string clean = file("clean"), one = file("one"), bad = file("bad");
    // The second argument is what the plug-in's call returns, 0 for success, and the third is the
    // scan result it reports.
    plugin.answer(one, 0, 1);
    plugin.answer(bad, 0, 7);
    // Leftovers from an earlier scan: a successful scan must replace both lists, not append to
    // them.
    names = {"stale"};
    results = {99};
    qel::TObserverScanFilesPtr observer = newObserver();
    // Capture begins after the observer was made, yet the init line is expected below, which pins
    // loading to the first scan.
    LogCapture log;
    EXPECT_TRUE(observer->scanFiles({clean, one, bad}, names, results, kTaskId, errors));
    EXPECT_EQ(std::list<std::string>{bad}, names);
    EXPECT_EQ(std::list<uint32_t>{7}, results);
    EXPECT_TRUE(errors.empty());
    const Lines expected = {
        {I, "Init libfilescan.so"},
        {D, "References resolved & Lib inited"},
        {I, "Start scan"},
        {D, "Scan for " + clean},
        {D, "Scan for " + one},
        {D, "Scan for " + bad},
        {D, bad + " is BAD [7]"},
        {I, "End scan"},
    };
    EXPECT_EQ(expected, log.prioritized());

    // Loaded once: the next scan goes straight to the plug-in.
    EXPECT_TRUE(observer->scanFiles({clean}, names, results, kTaskId, errors));
    // A scan without findings still empties the lists that the previous scan filled.
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(results.empty());
    observer.reset();
    EXPECT_EQ(lifeOf({clean, one, bad, clean}), plugin.calls());
    EXPECT_TRUE(plugin.closeAndCheckUnloaded());
}

// 0xFFFFFFFF has to count as 4294967295 to be above one; compared as a signed number it would be
// -1 and no finding. Only the log line shows the signed form.
TEST_F(ScanObserverTest, ResultsAreUnsignedAndLoggedSigned) {
    const std::string bad = file("bad");
    plugin.answer(bad, 0, 0xFFFFFFFFu);
    qel::TObserverScanFilesPtr observer = newObserver();
    LogCapture log;
    EXPECT_TRUE(observer->scanFiles({bad}, names, results, kTaskId, errors));
    EXPECT_EQ(std::list<uint32_t>{4294967295u}, results);
    EXPECT_TRUE(log.has(D, bad + " is BAD [-1]"));
}

TEST_F(ScanObserverTest, EachPathCountsOnItsOwn) {
    const std::string regular = file("regular"), failing = file("failing");
    const std::string missing = dir.path("missing");
    const std::string fifo = dir.path("fifo"), subdir = dir.path("subdir");
    const std::string toFifo = dir.path("link-to-fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ASSERT_EQ(0, mkdir(subdir.c_str(), 0700));
    ASSERT_EQ(0, symlink(fifo.c_str(), toFifo.c_str()));
    // Cut at the NUL, this would name the existing regular file, so the whole string must be
    // judged, not its C-string prefix.
    const std::string withNul = regular + std::string(1, '\0') + "x";
    struct Case {
        const char* name;
        Texts paths;
        // True as soon as one path was scanned successfully, whatever happened to the others.
        bool scanned;
        Texts reached;  // paths the plug-in got
        Texts records;
    };
    // A FIFO, a link to one, a directory and a device never reach the plug-in; a missing file
    // does, and the plug-in's failure gives the record. In the last case the relative path and the
    // FIFO are stopped, the regular file is scanned and the failing one adds a record, so the
    // answer is true with three records.
    const Case cases[] = {
        {"relative", {"rel/a"}, false, {}, {"log 4 Not an absolute path to rel/a"}},
        {"empty", {""}, false, {}, {"log 4 Not an absolute path to "}},
        {"NUL inside", {withNul}, false, {}, {"log 4 Not an absolute path to " + withNul}},
        {"FIFO", {fifo}, false, {}, {"console Scan error for " + fifo}},
        {"link to a FIFO", {toFifo}, false, {}, {"console Scan error for " + toFifo}},
        {"directory", {subdir}, false, {}, {"console Scan error for " + subdir}},
        {"device", {"/dev/null"}, false, {}, {"console Scan error for /dev/null"}},
        {"missing, the plug-in's error", {missing}, false, {missing},
         {"console Scan error for " + missing}},
        {"plug-in fails", {failing}, false, {failing}, {"console Scan error for " + failing}},
        {"one good path is enough", {"rel", fifo, regular, failing}, true, {regular, failing},
         {"log 4 Not an absolute path to rel", "console Scan error for " + fifo,
          "console Scan error for " + failing}},
    };
    for (const Case& c : cases) {
        FakeScanPlugin stand(FakeScanPlugin::fullPath());
        stand.answer(missing, 2, 0);
        // Result 9 would be a finding, but the call itself returns 3, so the result must be
        // ignored.
        stand.answer(failing, 3, 9);
        qel::TObserverScanFilesPtr observer = newObserver();
        qel::TErrorList found;
        EXPECT_EQ(c.scanned, observer->scanFiles(std::list<std::string>(c.paths.begin(),
                                                                        c.paths.end()),
                                                 names, results, kTaskId, found))
            << c.name;
        EXPECT_TRUE(names.empty()) << c.name;
        EXPECT_TRUE(results.empty()) << c.name;
        EXPECT_EQ(c.records, recordsOf(found)) << c.name;
        // Brings on WDXDeinit, which lifeOf expects at the end of the list.
        observer.reset();
        EXPECT_EQ(lifeOf(c.reached), stand.calls()) << c.name;
    }
}

// A scan of 1,100 paths that cannot be scanned keeps the records of the
// first 1,000 and says how many more there were.
TEST_F(ScanObserverTest, RecordsOfManyUnscannableFilesAreBounded) {
    std::list<std::string> paths;
    Texts expected;
    // 1,100 FIFOs give 1,000 records in path order, then one closing record for the other 100.
    for (int i = 0; i < 1100; ++i) {
        paths.push_back(dir.path("fifo" + std::to_string(i)));
        // Stops at once if a FIFO is not made: a missing path would be handed to the plug-in
        // instead of being refused before it.
        ASSERT_EQ(0, mkfifo(paths.back().c_str(), 0600));
        if (i < 1000) {
            expected.push_back("console Scan error for " + paths.back());
        }
    }
    expected.push_back("console Records left out: 100");
    qel::TObserverScanFilesPtr observer = newObserver();
    EXPECT_FALSE(observer->scanFiles(paths, names, results, kTaskId, errors));
    EXPECT_EQ(expected, recordsOf(errors));
}

// The directory d.bin and the FIFO e.bin match some patterns but must be passed over. Unlike a
// FIFO named outright, they leave no record, and neither does a pattern without matches.
TEST_F(ScanObserverTest, PatternsReachOnlyMatchingRegularFiles) {
    const std::string a = file("a.bin"), b = file("b.bin");
    file("c.txt");
    ASSERT_EQ(0, mkdir(dir.path("d.bin").c_str(), 0700));
    ASSERT_EQ(0, mkfifo(dir.path("e.bin").c_str(), 0600));
    plugin.answer(b, 0, 7);
    struct Case {
        std::string pattern;
        bool scanned;
        Texts reached;  // in any order
    };
    const Case cases[] = {
        {dir.path("*.bin"), true, {a, b}},
        {dir.path("?.bin"), true, {a, b}},
        {dir.path("[b].bin"), true, {b}},
        {dir.path("*.none"), false, {}},
        {dir.path("[de].bin"), false, {}},
    };
    qel::TObserverScanFilesPtr observer = newObserver();
    // The one observer serves all cases, so calls pile up and each case looks only at those past
    // `seen`. The plug-in's start, made in the first scan, is skipped this way: of four calls
    // after the first pattern, the last two are its scans.
    size_t seen = 2;  // WDXInit, WDXUpdate
    for (const Case& c : cases) {
        EXPECT_EQ(c.scanned, observer->scanFiles({c.pattern}, names, results, kTaskId, errors))
            << c.pattern;
        EXPECT_TRUE(errors.empty()) << c.pattern;
        const bool findsB = std::find(c.reached.begin(), c.reached.end(), b) != c.reached.end();
        EXPECT_EQ(findsB ? std::list<std::string>{b} : std::list<std::string>(), names)
            << c.pattern;
        const Texts calls = plugin.calls();
        // The minimum keeps the iterator inside the list when the plug-in was never started and
        // there are fewer than two calls.
        Texts reached(calls.begin() + static_cast<long>(std::min(seen, calls.size())),
                      calls.end());
        seen = calls.size();
        // The order of matches is not part of the check; the expected paths are already listed in
        // sorted order.
        std::sort(reached.begin(), reached.end());
        EXPECT_EQ(scanCalls(c.reached), reached) << c.pattern;
    }
}

// A path of 5,000 characters is cut to 4,095, which with its NUL fills a 4,096-byte area. The file
// is never created; like any missing path, it still goes to the plug-in.
TEST_F(ScanObserverTest, LongPathReachesThePluginCut) {
    std::string path = dir.path("");
    path += std::string(5000 - path.size(), 'a');
    const std::string cut = path.substr(0, 4095);
    plugin.answer(cut, 0, 9);
    qel::TObserverScanFilesPtr observer = newObserver();
    LogCapture log;
    EXPECT_TRUE(observer->scanFiles({path}, names, results, kTaskId, errors));
    // The caller gets back the path it passed in, while the BAD line in the log shows the cut one
    // from the plug-in's record.
    EXPECT_EQ(std::list<std::string>{path}, names);
    EXPECT_EQ(std::list<uint32_t>{9}, results);
    EXPECT_TRUE(log.has(D, "Scan for " + path));
    EXPECT_TRUE(log.has(D, cut + " is BAD [9]"));
    // The stand-in marks a path without NUL or a record not zero-filled.
    EXPECT_EQ((Texts{"WDXInit", "WDXUpdate", "WDXScanFile " + cut}), plugin.calls());
}

TEST_F(ScanObserverTest, RecordPathLeftWithoutNulIsReadWithinItsArea) {
    const std::string bad = file("bad");
    plugin.answer(bad, 0, 7, true);
    qel::TObserverScanFilesPtr observer = newObserver();
    LogCapture log;
    EXPECT_TRUE(observer->scanFiles({bad}, names, results, kTaskId, errors));
    EXPECT_EQ(std::list<std::string>{bad}, names);
    // Reading must stop at the end of the 4,096 bytes, so the logged text is the path padded with
    // 'X' to exactly that length.
    const std::string area = bad + std::string(4096 - bad.size(), 'X');
    EXPECT_TRUE(log.has(D, area + " is BAD [7]")) << ::testing::PrintToString(log.messages(D));
}

TEST_F(ScanObserverTest, MissingPluginIsTriedAtEveryScan) {
    const std::string absent = dir.path("absent/libfilescan.so");
    const std::string error = loaderError(absent);
    ASSERT_NE("", error);
    qel::TObserverScanFilesPtr observer = newObserver(absent);
    // The second round expects the same log lines and record as the first: a failed load is not
    // remembered.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        LogCapture log;
        qel::TErrorList found;
        names = {"stale"};
        EXPECT_FALSE(observer->scanFiles({file("a")}, names, results, kTaskId, found));
        EXPECT_EQ(Texts{"log 5 Could not init libfilescan.so"}, recordsOf(found));
        EXPECT_EQ((Lines{{I, "Init libfilescan.so"}, {W, error}}), log.prioritized());
        // When the plug-in cannot be loaded the caller's list stays as it was, whereas a scan that
        // gets past loading empties it.
        EXPECT_EQ(std::list<std::string>{"stale"}, names);
    }
    EXPECT_FALSE(observer->isLoaded());
}

// Not a fixture test: nothing but the case may hold a stand-in open, so
// that each case can see it unloaded.
TEST(ScanPluginStart, PluginThatCannotStartIsUnloaded) {
    qeltest::TempDir dir;
    const std::string a = dir.path("a");
    qeltest::writeFile(a, "a");
    struct Case {
        const char* name;
        std::string lib;
        int initRc;
        int updateRc;
        Texts calls;
    };
    // WDXDeinit is owed only after WDXInit succeeded, so a failed update is followed by it and a
    // failed init is not. A library lacking an entry point is given up before any call.
    const Case cases[] = {
        {"init fails", FakeScanPlugin::fullPath(), 1, 0, {"WDXInit"}},
        {"update fails", FakeScanPlugin::fullPath(), 0, -1, {"WDXInit", "WDXUpdate", "WDXDeinit"}},
        {"no WDXDeinit", FakeScanPlugin::noDeinitPath(), 0, 0, {}},
    };
    for (const Case& c : cases) {
        FakeScanPlugin stand(c.lib);
        stand.setInitResult(c.initRc);
        stand.setUpdateResult(c.updateRc);
        qel::TObserverScanFiles observer(c.lib);
        std::list<std::string> names;
        std::list<uint32_t> results;
        qel::TErrorList found;
        LogCapture log;
        EXPECT_FALSE(observer.scanFiles({a}, names, results, kTaskId, found)) << c.name;
        EXPECT_EQ(Texts{"log 5 Could not init libfilescan.so"}, recordsOf(found)) << c.name;
        EXPECT_EQ((Lines{{I, "Init libfilescan.so"}}), log.prioritized()) << c.name;
        EXPECT_FALSE(observer.isLoaded()) << c.name;
        EXPECT_EQ(c.calls, stand.calls()) << c.name;
        // The observer is still alive here, so the unloading shows that it let go of the library
        // when the start failed, not when it was destroyed.
        EXPECT_TRUE(stand.closeAndCheckUnloaded()) << c.name;
    }
}

// Fails at init, then at update, then starts. Each attempt runs the whole start again from
// WDXInit.
TEST_F(ScanObserverTest, FailedStartIsRetriedAtTheNextScan) {
    const std::string a = file("a");
    plugin.setInitResult(1);
    qel::TObserverScanFilesPtr observer = newObserver();
    EXPECT_FALSE(observer->scanFiles({a}, names, results, kTaskId, errors));
    plugin.setInitResult(0);
    plugin.setUpdateResult(1);
    EXPECT_FALSE(observer->scanFiles({a}, names, results, kTaskId, errors));
    plugin.setUpdateResult(0);
    EXPECT_TRUE(observer->scanFiles({a}, names, results, kTaskId, errors));
    // One record for each failed scan; scanFiles adds to the caller's error list and does not
    // empty it.
    EXPECT_EQ(2u, errors.size());
    observer.reset();
    EXPECT_EQ((Texts{"WDXInit", "WDXInit", "WDXUpdate", "WDXDeinit", "WDXInit", "WDXUpdate",
                     "WDXScanFile " + a, "WDXDeinit"}),
              plugin.calls());
    EXPECT_TRUE(plugin.closeAndCheckUnloaded());
}

TEST_F(ScanObserverTest, ObserversShareOneStartOfThePlugin) {
    const std::string a = file("a"), b = file("b");
    qel::TObserverScanFilesPtr first = newObserver();
    qel::TObserverScanFilesPtr second = newObserver();
    EXPECT_TRUE(first->scanFiles({a}, names, results, kTaskId, errors));
    // The plug-in is already running, so this scan adds only its WDXScanFile call.
    EXPECT_TRUE(second->scanFiles({b}, names, results, kTaskId, errors));
    const Texts shared = {"WDXInit", "WDXUpdate", "WDXScanFile " + a, "WDXScanFile " + b};
    // The first to load it may go first; the plug-in stays up for the other.
    first.reset();
    EXPECT_EQ(shared, plugin.calls());
    EXPECT_TRUE(second->scanFiles({a}, names, results, kTaskId, errors));
    second.reset();
    Texts all = shared;
    all.push_back("WDXScanFile " + a);
    all.push_back("WDXDeinit");
    EXPECT_EQ(all, plugin.calls());

    // Once the last has gone, the next observer starts the plug-in afresh.
    qel::TObserverScanFilesPtr third = newObserver();
    EXPECT_TRUE(third->scanFiles({b}, names, results, kTaskId, errors));
    third.reset();
    for (const std::string& call : lifeOf({b})) {
        all.push_back(call);
    }
    EXPECT_EQ(all, plugin.calls());
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(plugin.closeAndCheckUnloaded());
}

}  // namespace

// A pattern with more matches than one pattern may yield: the first
// kMaxMatches files are scanned, and a console record names the pattern.
TEST_F(ScanObserverTest, PatternPastTheMatchBoundScansTheFirstOnes) {
    // Lies outside the folder `many`, so the pattern matches nothing but the links.
    const std::string target = file("target");
    const std::string many = dir.path("many");
    ASSERT_EQ(0, mkdir(many.c_str(), 0700));
    // The bound is included, which makes one link more than a pattern may yield.
    for (size_t i = 0; i <= qel::TPatternExpander::kMaxMatches; ++i) {
        // A link to a regular file is scanned like the file itself, so one target serves for all
        // matches.
        ASSERT_EQ(0, symlink(target.c_str(), (many + "/f" + std::to_string(i)).c_str()));
    }
    qel::TObserverScanFilesPtr observer = newObserver();
    LogCapture log;
    EXPECT_TRUE(observer->scanFiles({many + "/*"}, names, results, kTaskId, errors));
    EXPECT_EQ(Texts{"console Too many matches for " + many + "/*"}, recordsOf(errors));
    size_t scanned = 0;
    for (const std::string& message : log.messages(D)) {
        // 9 is the length of "Scan for "; each file handed on logs one such line, so the count is
        // the number of files tried.
        scanned += message.compare(0, 9, "Scan for ") == 0 ? 1 : 0;
    }
    EXPECT_EQ(qel::TPatternExpander::kMaxMatches, scanned);
}

namespace {

// What one task hands the plug-in in a scan stays within its bound: the
// files past it are not scanned and have their records; the next scan
// starts afresh.
TEST_F(ScanObserverTest, FilesPastTheTaskBoundAreNotScanned) {
    std::vector<std::string> paths;
    for (const char* name : {"a", "b", "c", "d"}) {
        const std::string path = dir.path(name);
        qeltest::writeFile(path, std::string(100, 'x'));
        paths.push_back(path);
    }
    const std::string empty = dir.path("empty");
    qeltest::writeFile(empty, "");
    qel::TObserverScanFilesPtr observer = newObserver();
    // The 250 is what takes effect here: two files of 100 bytes make 200, the third would make 300
    // and is refused, the empty one adds nothing and is scanned, and the last would again make
    // 300. A refused file does not end the scan.
    observer->setHandedBounds(50, 250);
    // The second run must give the same records, which it could not if the sum were carried over
    // from the first.
    for (int run = 0; run < 2; ++run) {
        errors.clear();
        EXPECT_TRUE(observer->scanFiles({paths[0], paths[1], paths[2], empty, paths[3]}, names,
                                        results, kTaskId, errors));
        EXPECT_EQ((Texts{"console Scan error for " + paths[2],
                         "console Scan error for " + paths[3]}),
                  recordsOf(errors));
    }
    observer.reset();
    const Texts scanned = {paths[0], paths[1], empty};
    // Both runs use one observer, so the plug-in starts and stops once around the two sets of
    // scans.
    Texts twice = scanned;
    twice.insert(twice.end(), scanned.begin(), scanned.end());
    EXPECT_EQ(lifeOf(twice), plugin.calls());
}

}  // namespace

namespace {

// Waits at most 1,000 times 10 ms, about ten seconds, and returns without failing if a thread is
// still stuck; the checks that follow it must catch that.
void waitUntilNoHelperIsStuck() {
    for (int i = 0; i < 1000 && qel::THelperThread::stuckThreads() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Each call into the plug-in made to hang in turn: the scan, or the
// observer's going, ends once the call waited its stuck time; the plug-in
// is not called again, shut down or unloaded meanwhile, and every scan that
// needs it fails with its record; once the call returned the plug-in is
// shut down (when it started) and unloaded.
TEST_F(ScanObserverTest, PluginCallThatHangsIsLeftToItsThread) {
    const std::string a = file("a"), b = file("b");
    // The stand-ins of the cases are the only handles held.
    ASSERT_TRUE(plugin.closeAndCheckUnloaded());
    struct Case {
        const char* entryPoint;
        bool scanned;
        Texts records;
        Texts calls;
    };
    const std::string noPlugin = "log 5 Could not init libfilescan.so";
    // Records cover both observers' scans. When the start hangs, each scan leaves one record; when
    // the scan of the first file hangs, the second file and the other observer's scan fail without
    // reaching the plug-in. When WDXDeinit hangs, all scans are already done and no record
    // appears.
    const Case cases[] = {
        {"WDXInit", false, {noPlugin, noPlugin}, {"WDXInit", "WDXUpdate", "WDXDeinit"}},
        {"WDXUpdate", false, {noPlugin, noPlugin}, {"WDXInit", "WDXUpdate", "WDXDeinit"}},
        {"WDXScanFile", false,
         {"console Scan error for " + a, "console Scan error for " + b,
          "console Scan error for " + a},
         {"WDXInit", "WDXUpdate", "WDXScanFile " + a, "WDXDeinit"}},
        {"WDXDeinit", true, {}, lifeOf({a, b, a})},
    };
    for (const Case& c : cases) {
        FakeScanPlugin stand(FakeScanPlugin::fullPath());
        stand.hang(c.entryPoint);
        errors.clear();
        const auto start = std::chrono::steady_clock::now();
        {
            // The inner block destroys both observers inside the measured time, which matters when
            // WDXDeinit is the call that hangs.
            qel::TObserverScanFilesPtr observer = newObserver();
            EXPECT_EQ(c.scanned,
                      observer->scanFiles({a, b}, names, results, kTaskId, errors))
                << c.entryPoint;
            // A second observer of the same plug-in, and a second scan.
            qel::TObserverScanFilesPtr other = newObserver();
            // The answer is not checked here; the records compared below show how this scan went.
            other->scanFiles({a}, names, results, kTaskId, errors);
        }
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(8)) << c.entryPoint;
        EXPECT_EQ(c.records, recordsOf(errors)) << c.entryPoint;
        // Exactly one: the scans that came after the hang must not have left further threads
        // waiting in the plug-in.
        EXPECT_EQ(1, qel::THelperThread::stuckThreads()) << c.entryPoint;
        stand.releaseHung();
        // Releasing only lets the hung call return. The shutdown and unloading follow on the
        // helper thread, so the call list and the unloading can be checked only once that thread
        // is through.
        waitUntilNoHelperIsStuck();
        EXPECT_EQ(c.calls, stand.calls()) << c.entryPoint;
        EXPECT_TRUE(stand.closeAndCheckUnloaded()) << c.entryPoint;
    }
}

}  // namespace
