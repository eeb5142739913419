// Wildcard expansion over fixture trees and through the file-system double:
// the walk's log lines and match order, folders reached again through links,
// the bounds of one pattern, failing calls, and patterns of 10,000
// components on the worker's stack.
#include <dirent.h>
#include <malloc.h>
#include <stddef.h>
#include <stdio.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "ErrorRecords.h"
#include "FakeKovClient.h"
#include "FakeFileSystem.h"
#include "LogCapture.h"
#include "LogLines.h"
#include "Sanitizers.h"
#include "SmallStack.h"
#include "dlog.h"
#include "observer/TObserver.h"
#include "observer/TPatternExpander.h"

namespace {

using qel::TPatternExpander;
using qeltest::FakeFileSystem;
using qeltest::FsCall;
using qeltest::LogCapture;

using namespace qeltest::loglines;

const int32_t kTaskId = 31;
const TPatternExpander::Want kDirs = TPatternExpander::Want::kDirectory;
const TPatternExpander::Want kFiles = TPatternExpander::Want::kRegularFile;

using qeltest::kSanitized;
using qeltest::kThreadSanitized;

// The bound the whole-cycle stack test holds every task to.
const size_t kStackBound = 48 * 1024;

// The names in `dir` in the order the folder gives them, "." and ".."
// left out, as readdir sees them.
Texts folderOrder(const std::string& dir) {
    Texts names;
    DIR* stream = opendir(dir.c_str());
    EXPECT_NE(nullptr, stream) << dir;
    if (stream == nullptr) {
        return names;
    }
    while (const struct dirent* entry = readdir(stream)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.push_back(entry->d_name);
        }
    }
    closedir(stream);
    return names;
}

// The walk's lines for the components of `path` up to a wildcard: each
// component twice, then the path so far.
void addPrefixLines(Lines& lines, const std::string& path) {
    std::string prefix;
    size_t start = 1;
    lines.push_back({W, "/ /"});
    lines.push_back({W, "/"});
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string name = path.substr(start, end - start);
        prefix += "/" + name;
        lines.push_back({W, name + " " + name});
        lines.push_back({W, prefix});
        start = end + 1;
    }
}

class PatternExpanderTest : public ::testing::Test {
protected:
    void SetUp() override {
        top = dir.path("t");
        ASSERT_EQ(0, mkdir(top.c_str(), 0755));
    }
    void makeDirs(const Texts& names) {
        for (const std::string& name : names) {
            ASSERT_EQ(0, mkdir((top + "/" + name).c_str(), 0755)) << name;
        }
    }
    void makeFiles(const Texts& names) {
        for (const std::string& name : names) {
            qeltest::writeFile(top + "/" + name, "x");
        }
    }
    void makeLink(const std::string& target, const std::string& name) {
        ASSERT_EQ(0, symlink(target.c_str(), (top + "/" + name).c_str())) << name;
    }
    // Expands `pattern` (relative to the top folder) through `fs`.
    Texts expand(const std::string& pattern, TPatternExpander::Want want, bool* whole = nullptr,
                 qel::TFileSystem& fs = qel::TFileSystem::system()) {
        Texts matches;
        const bool done = TPatternExpander(fs, kTaskId, errors).expand(top + "/" + pattern, want,
                                                                      matches);
        if (whole != nullptr) {
            *whole = done;
        }
        return matches;
    }
    Texts records() const { return qeltest::recordTexts(errors, kTaskId); }

    qeltest::TempDir dir;
    std::string top;
    qel::TErrorList errors;
};

// The walk logs as it goes: the folder part of each pattern it works on,
// each component up to the first wildcard with the path so far, the folders
// it enters with the pattern growing from them, the matches, and the
// folders it cannot read; the matches come in the order of the folders.
TEST_F(PatternExpanderTest, LogLinesAndMatchOrderOfTheWalk) {
    makeDirs({"a", "a/x", "a/x/b", "a/x/c", "e"});
    makeFiles({"f", "a/x/y0", "a/x/b/y"});
    LogCapture log;
    EXPECT_EQ(Texts{top + "/a/x/b/y"}, expand("*/x/*/y", kFiles));
    EXPECT_TRUE(errors.empty());

    Lines want;
    want.push_back({W, top + "/*/x/*"});
    addPrefixLines(want, top);
    want.push_back({W, "* *"});
    for (const std::string& name : folderOrder(top)) {
        if (name == "f") {
            continue;
        }
        const std::string entered = top + "/" + name;
        want.push_back({I, "Enter to  the directory " + entered});
        want.push_back({D, entered + "/x"});
        want.push_back({D, entered + "/x/*"});
        want.push_back({D, entered + "/x/*/y"});
        want.push_back({W, entered + "/x/*"});
        addPrefixLines(want, entered + "/x");
        want.push_back({W, "* *"});
        if (name == "e") {
            want.push_back({W, "Error reading " + entered + "/x/*"});
            continue;
        }
        for (const std::string& inner : folderOrder(entered + "/x")) {
            if (inner == "y0") {
                continue;
            }
            const std::string folder = entered + "/x/" + inner;
            want.push_back({I, "Enter to  the directory " + folder});
            want.push_back({D, folder + "/y"});
            if (inner == "b") {
                want.push_back({I, folder + "/y for wc " + folder + "/y"});
            }
        }
    }
    EXPECT_EQ(want, log.prioritized());

    // A pattern whose only wildcard is its last component lists one folder.
    log.clear();
    EXPECT_EQ((Texts{top + "/a/x/y0"}), expand("a/x/y?", kFiles));
    EXPECT_EQ((Lines{{I, top + "/a/x/y0 for wc " + top + "/a/x/y?"}}), log.prioritized());
    log.clear();
    EXPECT_EQ(Texts{}, expand("none/*", kFiles));
    EXPECT_EQ((Lines{{W, "Error reading " + top + "/none"}}), log.prioritized());
}

// Depth first, each folder in the order it gives its entries.
TEST_F(PatternExpanderTest, MatchesComeDepthFirstInFolderOrder) {
    for (const char* outer : {"p", "q", "r"}) {
        makeDirs({outer});
        for (const char* inner : {"s", "u", "v"}) {
            makeDirs({std::string(outer) + "/" + inner});
            makeFiles({std::string(outer) + "/" + inner + "/f"});
        }
    }
    Texts want;
    for (const std::string& outer : folderOrder(top)) {
        for (const std::string& inner : folderOrder(top + "/" + outer)) {
            want.push_back(top + "/" + outer + "/" + inner + "/f");
        }
    }
    EXPECT_EQ(want, expand("*/*/f", kFiles));
}

// A folder holding links to "." (and one of its sub-folders a link to
// ".."): the walk enters no folder twice on the way to one match, so it
// reads three folders where it used to build 31^3 paths; a folder reached
// by two ways that are no loop is still entered by both.  Last components
// are matched whatever they lead to, as before.
TEST_F(PatternExpanderTest, FoldersOnTheWayOfAMatchAreNotEnteredAgain) {
    makeDirs({"d", "d/s", "d/s/leaf"});
    for (int i = 0; i < 30; ++i) {
        makeLink(".", "d/l" + std::to_string(i));
    }
    makeLink("..", "d/s/up");
    makeLink("..", "d/s/back");
    makeDirs({"e", "e/s", "e/s/leaf"});
    makeLink("s", "e/alias");
    struct Case {
        std::string pattern;
        Texts matches;  // in any order
        int folderReads;
    };
    const std::string d = top + "/d";
    const Case cases[] = {
        {"d/*/*/*/*", {}, 3},
        {"d/*/*", {d + "/s/back", d + "/s/leaf", d + "/s/up"}, 2},
        // Back to d through a plain component, then s again: no.
        {"d/*/back/*/leaf", {}, 2},
        {"d/s/up/*/leaf", {}, 1},
        {"e/*/leaf", {top + "/e/alias/leaf", top + "/e/s/leaf"}, 3},
    };
    for (const Case& c : cases) {
        FakeFileSystem fs;
        Texts got = expand(c.pattern, kDirs, nullptr, fs);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(c.matches, got) << c.pattern;
        EXPECT_EQ(c.folderReads, fs.count(FsCall::kOpen, "")) << c.pattern;
        EXPECT_TRUE(errors.empty()) << c.pattern;
    }
}

// Past kMaxMatches matches or kMaxFolders folders read for one pattern the
// expansion stops with a console record naming the pattern; the matches
// found before stay.  Up to the bound nothing is left out.
TEST_F(PatternExpanderTest, BoundsOfOnePatternStopItWithARecord) {
    LogCapture log;
    makeDirs({"many"});
    Texts files;
    for (size_t i = 0; i < TPatternExpander::kMaxMatches; ++i) {
        files.push_back("many/f" + std::to_string(i));
    }
    makeFiles(files);
    bool whole = false;
    EXPECT_EQ(TPatternExpander::kMaxMatches, expand("many/f*", kFiles, &whole).size());
    EXPECT_TRUE(whole);
    EXPECT_TRUE(errors.empty());

    makeFiles({"many/one-more"});
    log.clear();
    const Texts got = expand("many/*", kFiles, &whole);
    EXPECT_FALSE(whole);
    EXPECT_EQ(TPatternExpander::kMaxMatches, got.size());
    EXPECT_EQ(TPatternExpander::kMaxMatches, std::set<std::string>(got.begin(), got.end()).size());
    EXPECT_EQ(Texts{"console: Too many matches for " + top + "/many/*"}, records());
    EXPECT_TRUE(log.has(W, "Too many matches for " + top + "/many/*"));

    // Five levels of folders, each with 30 links to the next: no loop, but
    // 27,931 folders to read for a name that is nowhere.
    errors.clear();
    for (int level = 0; level < 5; ++level) {
        makeDirs({"dag" + std::to_string(level)});
        for (int i = 0; level < 4 && i < 30; ++i) {
            makeLink("../dag" + std::to_string(level + 1),
                     "dag" + std::to_string(level) + "/l" + std::to_string(i));
        }
    }
    FakeFileSystem fs;
    EXPECT_EQ(Texts{}, expand("dag0/*/*/*/*/none", kDirs, &whole, fs));
    EXPECT_FALSE(whole);
    EXPECT_EQ(static_cast<int>(TPatternExpander::kMaxFolders), fs.count(FsCall::kOpen, ""));
    EXPECT_EQ(Texts{"console: Too many folders for " + top + "/dag0/*/*/*/*/none"}, records());
}

// Every call goes through the file system given: a folder that cannot be
// opened or read costs only its own branch ("Error reading" and the
// folder part of the pattern being worked on), an entry whose status
// cannot be had is neither entered nor matched.  Only a path that is gone
// (ENOENT, ENOTDIR) goes without a record; any other failure (a FUSE
// mount its owner keeps to himself, a hung mount, a link loop) is
// recorded as "Cannot read " + path.
TEST_F(PatternExpanderTest, FailingCallsCostOnlyTheirBranch) {
    makeDirs({"p", "q", "r", "p/s", "q/s", "r/s", "q/s/n"});
    makeFiles({"p/s/f", "q/s/f", "r/s/f"});
    struct Case {
        FsCall call;
        std::string suffix;
        int error;
        Texts matches;   // in any order
        Texts warnings;  // "Error reading" lines, in order
        Texts records;
    };
    const Case cases[] = {
        {FsCall::kOpen, "/q", EACCES, {top + "/p/s/f", top + "/r/s/f"},
         {"Error reading " + top + "/q/*"}, {"console: Cannot read " + top + "/q"}},
        {FsCall::kOpen, "/q", ENOENT, {top + "/p/s/f", top + "/r/s/f"},
         {"Error reading " + top + "/q/*"}, {}},
        {FsCall::kReadEntries, "/q", EIO, {top + "/p/s/f", top + "/r/s/f"},
         {"Error reading " + top + "/q/*"}, {"console: Cannot read " + top + "/q"}},
        {FsCall::kReadEntries, "/r/s", EIO, {top + "/p/s/f", top + "/q/s/f"},
         {"Error reading " + top + "/r/s"}, {"console: Cannot read " + top + "/r/s"}},
        {FsCall::kStatus, "/p", ETIMEDOUT, {top + "/q/s/f", top + "/r/s/f"}, {},
         {"console: Cannot read " + top + "/p"}},
        {FsCall::kStatus, "/p", ENOENT, {top + "/q/s/f", top + "/r/s/f"}, {}, {}},
        {FsCall::kStatus, "/q/s/f", ETIMEDOUT, {top + "/p/s/f", top + "/r/s/f"}, {},
         {"console: Cannot read " + top + "/q/s/f"}},
        {FsCall::kStatus, "/q/s/f", EACCES, {top + "/p/s/f", top + "/r/s/f"}, {},
         {"console: Cannot read " + top + "/q/s/f"}},
        {FsCall::kStatus, "/q/s/f", ELOOP, {top + "/p/s/f", top + "/r/s/f"}, {},
         {"console: Cannot read " + top + "/q/s/f"}},
        {FsCall::kStatus, "/q/s/f", ENOENT, {top + "/p/s/f", top + "/r/s/f"}, {}, {}},
        {FsCall::kStatus, "/q/s/f", ENOTDIR, {top + "/p/s/f", top + "/r/s/f"}, {}, {}},
        {FsCall::kOpen, "/t", ENOENT, {}, {"Error reading " + top + "/*/*"}, {}},
    };
    for (const Case& c : cases) {
        FakeFileSystem fs;
        fs.failWhen(c.call, c.suffix, c.error);
        LogCapture log;
        errors.clear();
        Texts got = expand("*/*/f", kFiles, nullptr, fs);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(c.matches, got) << c.suffix << " " << c.error;
        Texts warnings;
        for (const std::string& message : log.messages(W)) {
            if (message.compare(0, 14, "Error reading ") == 0) {
                warnings.push_back(message);
            }
        }
        EXPECT_EQ(c.warnings, warnings) << c.suffix << " " << c.error;
        EXPECT_EQ(c.records, records()) << c.suffix << " " << c.error;
        // Each folder read was opened, and closed again, through the double.
        int opened = 0;
        for (const qeltest::FsCallRecord& call : fs.calls()) {
            opened += call.call == FsCall::kOpen ? 1 : 0;
        }
        EXPECT_GT(opened, 0) << c.suffix;
        EXPECT_EQ(fs.count(FsCall::kOpen, "") - (c.call == FsCall::kOpen ? 1 : 0),
                  fs.count(FsCall::kClose, ""))
            << c.suffix;
    }
}

// A folder of `count` names of `nameSize` bytes ("/big"), made up as it
// is read, without a file behind them: each name is a regular file, or a
// folder when `folders`.  Heap in use is sampled at every read of the
// folder, so a test sees the most the expansion held while it read.
class HugeFolderFs : public qel::TFileSystem {
public:
    HugeFolderFs(size_t count, size_t nameSize, bool folders)
        : count(count), nameSize(nameSize), folders(folders) {}

    int openAt(int, const char* name, int) override {
        if (strcmp(name, "/big") != 0) {
            errno = ENOENT;
            return -1;
        }
        next = 0;
        return 1000;
    }
    int close(int) override { return 0; }
    ssize_t readEntries(int, void* buffer, size_t size) override {
        ++reads;
        sampleHeap();
        char* out = static_cast<char*>(buffer);
        size_t used = 0;
        const size_t nameAt = offsetof(struct dirent64, d_name);
        const size_t recordSize = (nameAt + nameSize + 1 + 7) & ~static_cast<size_t>(7);
        while (next < count && used + recordSize <= size) {
            struct dirent64* record = reinterpret_cast<struct dirent64*>(out + used);
            record->d_ino = next + 1;
            record->d_off = static_cast<int64_t>(next + 1);
            record->d_reclen = static_cast<unsigned short>(recordSize);
            record->d_type = DT_UNKNOWN;
            memcpy(record->d_name, name(next).c_str(), nameSize + 1);
            used += recordSize;
            ++next;
        }
        read += used / recordSize;
        return static_cast<ssize_t>(used);
    }
    int status(int, const char* path, int, qel::TFileStatus& result) override {
        result = qel::TFileStatus();
        result.inode = 7;
        if (strcmp(path, "/") == 0 || strcmp(path, "/big") == 0) {
            result.mode = S_IFDIR | 0755;
            result.inode = path[1] == '\0' ? 1 : 2;
            return 0;
        }
        if (strncmp(path, "/big/", 5) == 0 && strchr(path + 5, '/') == nullptr) {
            result.mode = (folders ? S_IFDIR : S_IFREG) | 0644;
            return 0;
        }
        errno = ENOENT;
        return -1;
    }

    std::string name(size_t i) const {
        char digits[16];
        snprintf(digits, sizeof(digits), "%08zu", i);
        return std::string(digits) + std::string(nameSize - 8, 'n');
    }
    size_t heapInUse() const { return heapNow(); }

    size_t count;
    size_t nameSize;
    bool folders;
    size_t next = 0;
    size_t reads = 0;
    size_t read = 0;  // names given
    size_t heapPeak = 0;

private:
    // Small blocks and the large ones the allocator maps on their own.
    static size_t heapNow() {
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;
    }
    void sampleHeap() { heapPeak = std::max(heapPeak, heapNow()); }
};

// The expansion matches names as it reads them and holds only what it
// must: a pattern over a folder of a million names of 200 bytes costs
// about one MiB, however many names match a component before the last
// (past kMaxNameBytes of them, or kMaxMatches of one folder, it stops with
// "Too many names for "), and a last component's folder is read no
// further than the match bound.  The whole folder used to be held first:
// hundreds of MiB.
TEST_F(PatternExpanderTest, NamesHeldForOnePatternAreBounded) {
    struct Case {
        std::string pattern;
        TPatternExpander::Want want;
        size_t count;
        size_t nameSize;
        bool folders;
        bool whole;         // the expansion was not cut
        size_t matches;
        Texts records;
        bool readToTheEnd;  // every name of the folder was read
    };
    const size_t million = 1000000;
    const Case cases[] = {
        // Every name matches the middle "*": cut at the names' bound.
        {"/big/*/x", kFiles, million, 200, false, false, 0,
         {"console: Too many names for /big/*/x"}, false},
        // No name matches: the whole folder is read, nothing is held.
        {"/big/*.none/x", kFiles, million, 200, false, true, 0, {}, true},
        {"/big/*.none", kFiles, million, 200, false, true, 0, {}, true},
        // Matches of the last component: the folder's read stops at the
        // match bound.
        {"/big/*", kFiles, million, 200, false, false, TPatternExpander::kMaxMatches,
         {"console: Too many matches for /big/*"}, false},
        // Short names: kMaxMatches of one folder before the last component.
        {"/big/*/x", kFiles, 2 * TPatternExpander::kMaxMatches, 10, true, false, 0,
         {"console: Too many names for /big/*/x"}, false},
        // Up to the bound, every folder is entered.
        {"/big/*/x", kFiles, TPatternExpander::kMaxMatches, 10, true, true, 0, {}, true},
    };
    for (const Case& c : cases) {
        HugeFolderFs fs(c.count, c.nameSize, c.folders);
        errors.clear();
        LogCapture log;
        Texts matches;
        const size_t before = fs.heapInUse();
        const bool whole = TPatternExpander(fs, kTaskId, errors).expand(c.pattern, c.want, matches);
        EXPECT_EQ(c.whole, whole) << c.pattern;
        EXPECT_EQ(c.matches, matches.size()) << c.pattern;
        EXPECT_EQ(c.records, records()) << c.pattern;
        for (const std::string& record : c.records) {
            EXPECT_TRUE(log.has(W, record.substr(9))) << c.pattern;
        }
        EXPECT_EQ(c.readToTheEnd, fs.read == c.count) << c.pattern << " read " << fs.read;
        if (!kSanitized && c.matches == 0) {
            // Heap counted by the allocator itself (sanitizers keep their
            // own); the matches and their log lines have bounds of their own.
            const size_t held = fs.heapPeak > before ? fs.heapPeak - before : 0;
            std::cout << c.pattern << " over " << c.count << " names: " << held / 1024
                      << " KiB held at most\n";
            EXPECT_LT(held, 4u << 20) << c.pattern;
        }
    }
}

// The observer's listing and file check pass the bound's record on with
// their task's id; the listing lists the first kMaxMatches folders.
TEST_F(PatternExpanderTest, ObserverTasksCarryTheBoundsRecord) {
    makeDirs({"sub", "dirs", "files"});
    makeFiles({"f"});
    for (size_t i = 0; i <= TPatternExpander::kMaxMatches; ++i) {
        makeLink("../sub", "dirs/d" + std::to_string(i));
        makeLink("../f", "files/f" + std::to_string(i));
    }
    LogCapture log;
    qel::TObserver observer;
    std::string text;
    int depth = 1;
    EXPECT_TRUE(observer.listDirs({top + "/dirs/*"}, depth, false, false, false, text, kTaskId,
                                  errors));
    EXPECT_EQ(Texts{"console: Too many matches for " + top + "/dirs/*"}, records());
    size_t blocks = 0;
    for (size_t at = 0; (at = text.find("\n[", at)) != std::string::npos; ++at) {
        ++blocks;
    }
    EXPECT_EQ(TPatternExpander::kMaxMatches, blocks + (text.compare(0, 1, "[") == 0 ? 1 : 0));

    errors.clear();
    std::vector<std::string> texts, names;
    std::vector<int> results;
    qeltest::FakeKovService& service = qeltest::FakeKovService::instance();
    service.reset();
    for (const char* call : {"checkFiles", "checkFile", "getHeuristicPackSize"}) {
        service.allow(call);
    }
    service.packSize = 100;
    EXPECT_TRUE(observer.checkFiles({top + "/files/*"}, texts, names, results, kTaskId, errors));
    EXPECT_EQ(Texts{"console: Too many matches for " + top + "/files/*"}, records());
    EXPECT_EQ(TPatternExpander::kMaxMatches, texts.size());
    service.reset();
}

// The pattern growing from each folder entered is logged component by
// component only for the first kMaxProgressLines lines of one pattern;
// one line then tells how many were left out.
TEST_F(PatternExpanderTest, ProgressLinesOfOnePatternAreBounded) {
    makeDirs({"a", "b"});
    std::string tail;
    for (int i = 0; i < 1000; ++i) {
        tail += "/x";
    }
    const std::string pattern = top + "/*" + tail;
    LogCapture log;
    Texts matches;
    EXPECT_TRUE(TPatternExpander(qel::TFileSystem::system(), kTaskId, errors)
                    .expand(pattern, kDirs, matches));
    EXPECT_TRUE(matches.empty());
    const Texts debug = log.messages(D);
    ASSERT_EQ(TPatternExpander::kMaxProgressLines + 1, debug.size());
    const std::string first = top + "/" + folderOrder(top)[0];
    std::string grown = first;
    for (size_t i = 0; i < TPatternExpander::kMaxProgressLines; ++i) {
        grown += "/x";
        EXPECT_EQ(grown, debug[i]) << i;
    }
    EXPECT_EQ("Left out " + std::to_string(2000 - TPatternExpander::kMaxProgressLines) +
                  " progress lines of " + pattern,
              debug.back());
    // Every other line is as the walk writes it, for both folders.
    for (const char* name : {"/a", "/b"}) {
        EXPECT_TRUE(log.has(I, "Enter to  the directory " + top + name));
        EXPECT_TRUE(log.has(W, "Error reading " + top + name + tail.substr(2)));
    }
}

// Lines at INFO kept, the rest only formatted and dropped: a 10,000-
// component walk writes tens of megabytes of warnings.
void keepInfo(void* context, log_id_t, int priority, const char*, const char* text) {
    if (priority == DLOG_INFO) {
        static_cast<Texts*>(context)->push_back(text);
    }
}

bool holdsLineEnding(const Texts& lines, const std::string& message) {
    for (const std::string& line : lines) {
        if (line.size() >= message.size() &&
            line.compare(line.size() - message.size(), message.size(), message) == 0) {
            return true;
        }
    }
    return false;
}

// Patterns of 10,000 components, all wildcards over a chain of 300 folders
// or one wildcard and 9,999 plain names, on a thread with the worker's
// 128 KiB stack: the expansion used to take a stack frame per wildcard
// component and broke near 200.  Through the observer's listing, file
// check and the expander itself.
TEST_F(PatternExpanderTest, TenThousandComponentsOnTheWorkersStack) {
    if (kThreadSanitized) {
        GTEST_SKIP() << "ThreadSanitizer needs more than the worker's stack to start a thread";
    }
    std::string deepest = top;
    for (int i = 0; i < 300; ++i) {
        deepest += "/d";
        ASSERT_EQ(0, mkdir(deepest.c_str(), 0755));
    }
    std::string stars = top;
    std::string plain = top + "/*";
    for (int i = 0; i < 10000; ++i) {
        stars += "/*";
        plain += i == 0 ? "" : "/x";
    }
    Texts info;
    Texts matches;
    bool listed = true;
    bool checked = true;
    qel::TErrorList listErrors;
    qel::TErrorList checkErrors;
    size_t touched = 0;
    dlog_set_hook(&keepInfo, &info);
    const bool ran = qeltest::runOnMeteredStack(
        [&] {
            TPatternExpander(qel::TFileSystem::system(), kTaskId, errors)
                .expand(stars, kDirs, matches);
            TPatternExpander(qel::TFileSystem::system(), kTaskId, errors)
                .expand(plain, kDirs, matches);
            qel::TObserver observer;
            std::string text;
            int depth = 2;
            listed = observer.listDir(stars, depth, false, false, false, text, kTaskId,
                                      listErrors);
            std::vector<std::string> texts, names;
            std::vector<int> results;
            checked = observer.checkFiles({stars, plain}, texts, names, results, kTaskId,
                                          checkErrors);
        },
        touched);
    dlog_set_hook(nullptr, nullptr);
    ASSERT_TRUE(ran);
    std::cout << "stack high-water of 10,000-component patterns: " << touched << " bytes\n";
    RecordProperty("stack_bytes", static_cast<int>(touched));
    if (!kSanitized) {
        EXPECT_LE(touched, kStackBound) << touched << " bytes of the worker's stack touched";
    }
    EXPECT_TRUE(matches.empty());
    EXPECT_TRUE(errors.empty());
    EXPECT_FALSE(listed);
    EXPECT_FALSE(checked);
    EXPECT_EQ(Texts{"log 4: No files found"}, qeltest::recordTexts(checkErrors, kTaskId));
    // The walk went all the way down the chain, for each pattern of stars.
    EXPECT_TRUE(holdsLineEnding(info, "Enter to  the directory " + deepest));
    EXPECT_TRUE(holdsLineEnding(info, "Enter to  the directory " + top + "/d"));
}

}  // namespace
