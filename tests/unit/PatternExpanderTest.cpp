// Wildcard expansion over fixture trees and through the file-system double:
// the walk's log lines and match order, folders reached again through links,
// the bounds of one pattern, failing calls, and patterns of 10,000
// components on the worker's stack.
#include <dirent.h>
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
