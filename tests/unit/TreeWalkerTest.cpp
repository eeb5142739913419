// The tree walk's failures, swaps, depth and bound, through the file-system
// double: each unreadable thing costs only itself and shows as a record, a
// folder swapped meanwhile is never followed, deep chains hold few
// descriptors, and the listing ends at its bound on a whole line.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include "DbTestSupport.h"
#include "ErrorRecords.h"
#include "FakeFileSystem.h"
#include "LogCapture.h"
#include "dlog.h"
#include "observer/TObserver.h"

namespace {

using qeltest::FakeFileSystem;
using qeltest::FsCall;

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The block headers of a listing: the top's first, the others sorted (the
// order of sub-folders is the order the folders yield them).
std::vector<std::string> blocks(const std::string& text) {
    std::vector<std::string> headers;
    for (const std::string& line : splitLines(text)) {
        if (!line.empty() && line[0] == '[') {
            headers.push_back(line.substr(1, line.size() - 2));
        }
    }
    if (!headers.empty()) {
        std::sort(headers.begin() + 1, headers.end());
    }
    return headers;
}

// The bytes of `text` as the development client writes it in a JSON
// string, without the quotes.
size_t wireSize(const std::string& text) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, Json::Value(text)).size() - 2;
}

class TreeWalkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        top = dir.path("top");
        makeDir("top");
        observer.setFileSystem(&fs);
    }

    void makeDir(const std::string& name) {
        ASSERT_EQ(0, mkdir(dir.path(name).c_str(), 0755)) << name;
    }
    void makeFile(const std::string& name) { qeltest::writeFile(dir.path(name), "x"); }
    // `count` files with names of 60 bytes, more than one read of a folder
    // takes.
    void makeManyFiles(const std::string& folder, int count, const std::string& suffix = "") {
        for (int i = 0; i < count; ++i) {
            char name[80];
            snprintf(name, sizeof(name), "%04d-%055d%s", i, 0, suffix.c_str());
            makeFile(folder + "/" + name);
        }
    }
    bool listDirs(const std::list<std::string>& dirs, int depth, std::string& text) {
        return observer.listDirs(dirs, depth, true, false, false, text, 9, errors);
    }
    std::vector<std::string> records() const { return qeltest::recordTexts(errors, 9); }
    // A file-system double of its own for the observer's next listing, with
    // the records and log lines of the listings before it cleared.
    FakeFileSystem& freshFileSystem() {
        std::unique_ptr<FakeFileSystem> next(new FakeFileSystem);
        observer.setFileSystem(next.get());
        own = std::move(next);
        errors.clear();
        log.clear();
        return *own;
    }
    // The folder "second", with one file, configured after the folder under
    // test; `secondAlone` is what an observer of its own lists of it by
    // itself, at depth 1 on the real file system.
    void makeSecondFolder() {
        makeDir("second");
        makeFile("second/s");
        qel::TObserver plain;
        int depth = 1;
        ASSERT_TRUE(
            plain.listDir(dir.path("second"), depth, true, false, false, secondAlone, 9, errors));
        ASSERT_TRUE(errors.empty());
    }
    // The configured folder at `path`, listed before "second", is left out
    // with the walk's `record` alone, and "second" is listed as by itself.
    void expectLeftOutBesideSecond(const std::string& path, const std::string& record, int error) {
        std::string text;
        EXPECT_TRUE(listDirs({path, dir.path("second")}, 1, text)) << error;
        EXPECT_EQ(secondAlone, text) << error;
        EXPECT_EQ(std::vector<std::string>{"console: " + record}, records()) << error;
    }
    // The configured folder at `path`, listed alone, fails the listing and
    // says why: the walk's `record`, then that nothing was found.
    void expectListedAloneFails(const std::string& path, const std::string& record, int error) {
        errors.clear();
        std::string text;
        EXPECT_FALSE(listDirs({path}, 1, text)) << error;
        EXPECT_EQ("", text) << error;
        EXPECT_EQ((std::vector<std::string>{"console: " + record, "log 6: No directories found"}),
                  records())
            << error;
    }

    qeltest::TempDir dir;
    std::string top;
    FakeFileSystem fs;
    std::unique_ptr<FakeFileSystem> own;
    std::string secondAlone;
    qel::TObserver observer;
    qel::TErrorList errors;
    qeltest::LogCapture log;
};

TEST_F(TreeWalkerTest, UnreadableFoldersAndEntriesCostOnlyThemselves) {
    makeDir("top/aaa");
    makeFile("top/aaa/x");
    makeDir("top/bad");
    makeManyFiles("top/bad", 600);
    makeDir("top/zzz");
    makeFile("top/zzz/y");
    makeFile("top/entry");
    struct Case {
        FsCall call;
        std::string suffix;
        int error;
        int after;
        bool badListed;
        bool entryListed;
        std::vector<std::string> records;
    };
    const std::string bad = top + "/bad";
    const std::string entry = top + "/entry";
    const Case cases[] = {
        {FsCall::kOpen, "bad", EACCES, 0, false, true, {"console: Cannot read " + bad}},
        {FsCall::kOpen, "bad", ENAMETOOLONG, 0, false, true, {"console: Cannot read " + bad}},
        {FsCall::kOpen, "bad", ETIMEDOUT, 0, false, true, {"console: Cannot read " + bad}},
        // Gone or replaced by a file or a link meanwhile: silent.
        {FsCall::kOpen, "bad", ENOENT, 0, false, true, {}},
        {FsCall::kOpen, "bad", ENOTDIR, 0, false, true, {}},
        {FsCall::kOpen, "bad", ELOOP, 0, false, true, {}},
        // A read that fails part-way drops the folder's block, only.
        {FsCall::kReadEntries, "bad", EIO, 1, false, true, {"console: Cannot read " + bad}},
        {FsCall::kReadEntries, "bad", EACCES, 0, false, true, {"console: Cannot read " + bad}},
        // Removed while it is read: the kernel answers ENOENT.
        {FsCall::kReadEntries, "bad", ENOENT, 1, false, true, {}},
        // An entry whose status cannot be had (a hung mount) is left out.
        {FsCall::kStatus, "entry", ETIMEDOUT, 0, true, false, {"console: Cannot read " + entry}},
        {FsCall::kStatus, "entry", EACCES, 0, true, false, {"console: Cannot read " + entry}},
        {FsCall::kStatus, "entry", ENOENT, 0, true, false, {}},
    };
    for (const Case& c : cases) {
        freshFileSystem().failWhen(c.call, c.suffix, c.error, c.after);
        std::string text;
        ASSERT_TRUE(listDirs({top}, 3, text)) << c.suffix << " " << c.error;
        std::vector<std::string> want = {top, top + "/aaa", top + "/zzz"};
        if (c.badListed) {
            want.insert(want.begin() + 2, bad);
        }
        EXPECT_EQ(want, blocks(text)) << c.suffix << " " << c.error;
        EXPECT_EQ(c.records, records()) << c.suffix << " " << c.error;
        // The folder's own line in its parent's block stays either way.
        EXPECT_NE(std::string::npos, text.find("\nbad ")) << c.error;
        EXPECT_EQ(c.entryListed, text.find("\nentry 1 000081A4 ") != std::string::npos);
        EXPECT_NE(std::string::npos, text.find("[" + top + "/zzz]\ny 1 000081A4 "));
    }
}

// A folder whose read fails part-way loses its block and the records of
// the entries it read before the failure: they name lines that are not in
// the listing.  Its one record says it could not be read.
TEST_F(TreeWalkerTest, AFolderFailingPartWayTakesItsEntriesRecordsWithIt) {
    makeDir("top/bad");
    makeManyFiles("top/bad", 600, ".u");
    for (int i = 0; i < 600; ++i) {
        ASSERT_EQ(0, symlink("nowhere", dir.path("top/bad/" + std::to_string(i) + ".l").c_str()));
    }
    makeFile("top/entry");
    const std::string bad = top + "/bad";
    struct Case {
        FsCall call;    // fails for every entry of bad with this suffix
        std::string suffix;
    };
    const Case cases[] = {
        {FsCall::kStatus, ".u"},    // "Cannot read " + entry
        {FsCall::kReadLink, ".l"},  // "Cannot resolve symlink " + entry
    };
    for (const Case& c : cases) {
        FakeFileSystem& failing = freshFileSystem();
        failing.failWhen(c.call, c.suffix, EIO);
        failing.failWhen(FsCall::kReadEntries, "bad", EIO, 1);
        std::string text;
        ASSERT_TRUE(listDirs({top}, 3, text)) << c.suffix;
        EXPECT_EQ(std::vector<std::string>{top}, blocks(text)) << c.suffix;
        EXPECT_EQ(std::vector<std::string>{"console: Cannot read " + bad}, records()) << c.suffix;
        EXPECT_GT(failing.count(c.call, c.suffix), 100) << c.suffix;
    }
}

TEST_F(TreeWalkerTest, AConfiguredPathThatCannotBeReadLeavesOutOnlyItself) {
    makeDir("first");
    makeManyFiles("first", 600);
    ASSERT_NO_FATAL_FAILURE(makeSecondFolder());
    const std::string first = dir.path("first");
    struct Case {
        FsCall call;
        int error;
        int after;
    };
    const Case cases[] = {
        {FsCall::kOpen, EACCES, 0},
        {FsCall::kOpen, EMFILE, 0},
        {FsCall::kReadEntries, EIO, 0},
        {FsCall::kReadEntries, EIO, 1},
    };
    for (const Case& c : cases) {
        freshFileSystem().failWhen(c.call, "/first", c.error, c.after);
        expectLeftOutBesideSecond(first, "Cannot read " + first, c.error);
        expectListedAloneFails(first, "Cannot read " + first, c.error);
    }
}

TEST_F(TreeWalkerTest, AConfiguredPathWhoseStatusFailsIsNotMistakenForOneThatIsGone) {
    makeDir("first");
    makeFile("first/f");
    ASSERT_NO_FATAL_FAILURE(makeSecondFolder());
    const std::string first = dir.path("first");
    // A hung mount (ETIMEDOUT from the guard) and other failures leave out
    // the path with the walk's record; only a path that is gone or lies
    // below a file is "Not a directory".
    struct Case {
        int error;
        std::string record;
    };
    const Case cases[] = {
        {ETIMEDOUT, "Cannot read " + first}, {EACCES, "Cannot read " + first},
        {EIO, "Cannot read " + first},       {ELOOP, "Cannot read " + first},
        {ENOENT, "Not a directory " + first}, {ENOTDIR, "Not a directory " + first},
    };
    for (const Case& c : cases) {
        FakeFileSystem& failing = freshFileSystem();
        failing.failWhen(FsCall::kStatus, "/first", c.error);
        expectLeftOutBesideSecond(first, c.record, c.error);
        EXPECT_EQ(c.record[0] == 'N', log.has(DLOG_WARN, "Not a directory " + first)) << c.error;
        // The path is never opened after its status failed.
        EXPECT_EQ(0, failing.count(FsCall::kOpen, "/first")) << c.error;
        expectListedAloneFails(first, c.record, c.error);
    }
}

TEST_F(TreeWalkerTest, AFolderSwappedBeforeItIsOpenedIsNeverFollowed) {
    makeDir("outside");
    makeFile("outside/secret");
    makeDir("top/swapped");
    makeFile("top/swapped/own");
    makeDir("top/kept");
    const std::string swapped = top + "/swapped";
    const std::string outside = dir.path("outside");
    struct Case {
        const char* what;
        bool link;
    };
    const Case cases[] = {{"a link to a folder outside", true},
                          {"another folder moved in its place", false}};
    for (const Case& c : cases) {
        FakeFileSystem& swapping = freshFileSystem();
        // Between the entry's status and its opening.
        swapping.beforeCall(FsCall::kOpen, "swapped", [&] {
            ASSERT_EQ(0, rename(swapped.c_str(), dir.path("old").c_str()));
            if (c.link) {
                ASSERT_EQ(0, symlink(outside.c_str(), swapped.c_str()));
            } else {
                ASSERT_EQ(0, rename(outside.c_str(), swapped.c_str()));
            }
        });
        std::string text;
        ASSERT_TRUE(listDirs({top}, 5, text)) << c.what;
        EXPECT_EQ((std::vector<std::string>{top, top + "/kept"}), blocks(text)) << c.what;
        EXPECT_EQ(std::string::npos, text.find("secret")) << c.what;
        EXPECT_TRUE(records().empty()) << c.what;
        EXPECT_EQ(1, swapping.count(FsCall::kOpen, "swapped"));
        // Put the tree back as it was.
        if (c.link) {
            ASSERT_EQ(0, unlink(swapped.c_str()));
        } else {
            ASSERT_EQ(0, rename(swapped.c_str(), outside.c_str()));
        }
        ASSERT_EQ(0, rename(dir.path("old").c_str(), swapped.c_str()));
    }
}

// Folders "d" nested `levels` deep below `base`, as a path.
std::string chain(const std::string& base, int levels) {
    std::string path = base;
    for (int i = 0; i < levels; ++i) {
        path += "/d";
    }
    return path;
}

void makeChain(const std::string& base, int levels) {
    std::string path = base;
    for (int i = 0; i < levels; ++i) {
        path += "/d";
        ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path;
    }
}

TEST_F(TreeWalkerTest, DeepChainsHoldFewDescriptorsAndAreOpenedAgainWithTheirChecks) {
    // Two folders side by side 40 levels down: the second is entered after
    // the first's whole tree, from the chain opened again.
    const int levels = 40;
    makeChain(top, levels);
    const std::string deep = chain(top, levels);
    for (const char* name : {"/x", "/x/inner", "/y", "/y/inner"}) {
        ASSERT_EQ(0, mkdir((deep + name).c_str(), 0755));
    }
    qeltest::writeFile(deep + "/x/inner/f", "1");
    qeltest::writeFile(deep + "/y/inner/g", "2");
    std::string text;
    ASSERT_TRUE(listDirs({top}, 100, text));
    std::vector<std::string> want;
    for (int i = 0; i <= levels; ++i) {
        want.push_back(chain(top, i));
    }
    for (const char* name : {"/x", "/x/inner", "/y", "/y/inner"}) {
        want.push_back(deep + name);
    }
    std::sort(want.begin() + 1, want.end());
    EXPECT_EQ(want, blocks(text));
    EXPECT_NE(std::string::npos, text.find("[" + deep + "/x/inner]\nf 1 "));
    EXPECT_NE(std::string::npos, text.find("[" + deep + "/y/inner]\ng 1 "));
    EXPECT_TRUE(records().empty());
    EXPECT_LE(fs.mostOpen(), static_cast<int>(qel::TTreeWalker::kMaxHeldFolders));
    EXPECT_GT(fs.mostOpen(), 20);

    // A folder of the chain swapped for a copy while the first side is
    // listed: the chain is not the one listed any more, so the second side
    // is left out, silently, and nothing of the copy is listed.  Which side
    // comes first is the file system's order.
    const bool xFirst = text.find("[" + deep + "/x]") < text.find("[" + deep + "/y]");
    const std::string secondSide = deep + (xFirst ? "/y" : "/x");
    makeDir("copy");
    const std::string copy = dir.path("copy");
    makeChain(copy, 5);
    for (const char* name : {"/x", "/y", "/y/inner"}) {
        ASSERT_EQ(0, mkdir((chain(copy, 5) + name).c_str(), 0755));
    }
    qeltest::writeFile(chain(copy, 5) + "/y/inner/decoy", "3");
    const std::string swapped = chain(top, 36);
    FakeFileSystem& swapping = freshFileSystem();
    bool first = true;
    swapping.beforeCall(FsCall::kReadEntries, "inner", [&] {
        ASSERT_TRUE(first);
        first = false;
        ASSERT_EQ(0, rename(swapped.c_str(), dir.path("old").c_str()));
        ASSERT_EQ(0, rename((copy + "/d").c_str(), swapped.c_str()));
    });
    text.clear();
    ASSERT_TRUE(listDirs({top}, 100, text));
    const std::vector<std::string> got = blocks(text);
    EXPECT_EQ(levels + 3, static_cast<int>(got.size()));
    EXPECT_EQ(std::string::npos, text.find("decoy"));
    EXPECT_EQ(std::string::npos, text.find("[" + secondSide)) << text;
    EXPECT_TRUE(records().empty());
    EXPECT_LE(swapping.mostOpen(), static_cast<int>(qel::TTreeWalker::kMaxHeldFolders));
}

TEST_F(TreeWalkerTest, TheBoundEndsTheListingOnAWholeLine) {
    makeDir("top/sub");
    for (int i = 0; i < 20; ++i) {
        // Names whose bytes JSON escaping makes longer.
        makeFile("top/f\x01\"" + std::to_string(i));
        makeFile("top/sub/g\\\t" + std::to_string(i));
    }
    makeDir("other");
    makeFile("other/o");
    const std::list<std::string> dirs = {top, dir.path("other")};
    std::string full;
    {
        qel::TObserver plain;
        int depth = 2;
        qel::TErrorList none;
        ASSERT_TRUE(plain.listDirs(dirs, depth, false, false, false, full, 9, none));
        ASSERT_TRUE(none.empty());
    }
    const size_t fullWire = wireSize(full);
    for (size_t bound = 0; bound <= fullWire + 1; bound += bound < 40 ? 1 : 13) {
        errors.clear();
        observer.setListingBound(bound);
        std::string text;
        int depth = 2;
        const bool listed = observer.listDirs(dirs, depth, false, false, false, text, 9, errors);
        ASSERT_EQ(0u, full.compare(0, text.size(), text)) << bound;
        ASSERT_TRUE(text.empty() || text.back() == '\n') << bound;
        ASSERT_LE(wireSize(text), bound);
        if (text == full) {
            EXPECT_TRUE(records().empty()) << bound;
            EXPECT_GE(bound, fullWire);
            continue;
        }
        // The next line would not have fitted; the record names the folder
        // whose block the listing ends in, or whose header did not fit.
        const size_t nextEnd = full.find('\n', text.size()) + 1;
        EXPECT_GT(wireSize(full.substr(0, nextEnd)), bound);
        std::string folder;
        const std::string next = full.substr(text.size(), nextEnd - text.size() - 1);
        if (next[0] == '[') {
            folder = next.substr(1, next.size() - 2);
        } else {
            const size_t header = text.rfind("\n[") + 2;
            folder = text.substr(header, text.find(']', header) - header);
        }
        std::vector<std::string> want = {"console: Listing cut at " + folder};
        if (text.empty()) {
            want.push_back("log 6: No directories found");
        }
        EXPECT_EQ(want, records()) << bound;
        EXPECT_EQ(!text.empty(), listed);
        EXPECT_TRUE(log.has(DLOG_WARN, "Listing cut at " + folder));
    }
}

TEST_F(TreeWalkerTest, RecordsOfOneListingAreBounded) {
    makeManyFiles("top", static_cast<int>(qel::TListingBound::kMaxRecords) + 5, ".u");
    makeFile("top/readable");
    fs.failWhen(FsCall::kStatus, ".u", EACCES);
    std::string text;
    ASSERT_TRUE(listDirs({top}, 1, text));
    EXPECT_EQ("[" + top + "]\nreadable 1 000081A4 0 0 1\n", text);
    const std::vector<std::string> got = records();
    ASSERT_EQ(qel::TListingBound::kMaxRecords + 1, got.size());
    EXPECT_EQ(0u, got.front().find("console: Cannot read " + top + "/")) << got.front();
    EXPECT_EQ("console: Records left out: 5", got.back());
}

}  // namespace
