// The observer's directory listings and wildcard expansion over fixture
// trees, cross-checked against GNU find and stat.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "ErrorRecords.h"
#include "FakeFileSystem.h"
#include "LogCapture.h"
#include "PrivateMounts.h"
#include "SmallStack.h"
#include "dlog.h"
#include "observer/TErrorKovLogMsg.h"
#include "observer/TErrorSimpleConsoleMsg.h"
#include "observer/TObserver.h"

namespace {

using qeltest::FsCall;

using qeltest::LogCapture;

// Output of a shell command; "" when it cannot be run.
std::string commandOutput(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char block[4096];
    size_t got;
    // Copying by count keeps the bytes as they came. The exit status is not looked at, so a
    // command that fails halfway shows only as missing output, and the caller has to check how
    // much it got.
    while ((got = fread(block, 1, sizeof(block), pipe)) > 0) {
        output.append(block, got);
    }
    pclose(pipe);
    return output;
}

// Blank lines inside the text are kept, while the final line break adds no extra line: "a\n\nb\n"
// gives "a", "", "b". The comparison with find relies on this, because an entry that is no link
// has an empty target line.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Fixture with a fresh folder, observer, error list and log capture for each test. The helpers
// take names relative to `top`, and what the listings record gathers in `errors` until a test
// clears it.
class DirListingTest : public ::testing::Test {
protected:
    // The listed folder sits one level below the temporary one, so a test can put other trees
    // beside it without changing what a listing of `top` shows.
    void SetUp() override { top = dir.path("t"); mkdir(top.c_str(), 0755); }

    void makeDir(const std::string& name, mode_t mode = 0755) {
        ASSERT_EQ(0, mkdir((top + "/" + name).c_str(), mode)) << name;
        // mkdir cuts its mode by the umask; chmod does not, so the mode a listing prints is
        // exactly the one asked for.
        ASSERT_EQ(0, chmod((top + "/" + name).c_str(), mode));
    }
    void makeFile(const std::string& name, const std::string& bytes = "x", mode_t mode = 0644) {
        qeltest::writeFile(top + "/" + name, bytes);
        // The file was created with whatever mode the umask left; the tests compare whole mode
        // fields such as 000081A4, so it is set outright.
        ASSERT_EQ(0, chmod((top + "/" + name).c_str(), mode));
    }
    // The target is stored as given, neither resolved nor checked, so a test can make dangling
    // links and links to themselves. Only `name` is taken relative to `top`.
    void makeLink(const std::string& target, const std::string& name) {
        ASSERT_EQ(0, symlink(target.c_str(), (top + "/" + name).c_str())) << name;
    }
    // listDir of `path`, checking that `depth` comes back unchanged.
    bool list(const std::string& path, int depth, bool links, bool inode, bool times,
              std::string& text) {
        const int before = depth;
        const bool listed = observer.listDir(path, depth, links, inode, times, text, 9, errors);
        EXPECT_EQ(before, depth);
        return listed;
    }
    std::vector<std::string> records() const { return qeltest::recordTexts(errors); }
    // The block headers of a listing, in order.
    static std::vector<std::string> blocks(const std::string& text) {
        std::vector<std::string> headers;
        for (const std::string& line : splitLines(text)) {
            // An entry line without an inode starts with the entry's name, so a fixture name
            // beginning with "[" would be counted as a header here.
            if (!line.empty() && line[0] == '[') {
                headers.push_back(line);
            }
        }
        return headers;
    }

    qeltest::TempDir dir;
    std::string top;
    qel::TObserver observer;
    qel::TErrorList errors;
    // Collects over the whole test, so in a test that loops over cases a log check sees the lines
    // of all cases run so far.
    LogCapture log;
};

// Lists one folder with every option on and rebuilds the same lines from stat and find. Entries
// are matched by name, since neither side promises an order.
TEST_F(DirListingTest, EntryLinesAgreeWithFindAndStat) {
    makeDir("sub", 0755);
    makeFile("file", "hello", 0644);
    makeFile("sub/inner", "12345678", 0600);
    makeLink("file", "link");
    makeLink("absent", "dangling");
    // A second name for the same inode gives both entries a link count of 2, so that field is
    // checked with something other than 1.
    ASSERT_EQ(0, link((top + "/file").c_str(), (top + "/hard").c_str()));
    // 5 GiB without the blocks, and a time after 2038 (64-bit seconds even
    // where time_t has 32 bits).
    const int fd = open((top + "/huge").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // The cast comes before the shift because 5 << 30 does not fit a 32-bit int.
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(5) << 30));
    close(fd);
    // Access time, then modification time, each as two 64-bit numbers. The raw system call takes
    // them directly, so the width of the C library's time_t plays no part. 2208988800 is the start
    // of 2040 in UTC, above the signed 32-bit limit of 2147483647.
    struct {
        int64_t seconds;
        int64_t nanoseconds;
    } times[2] = {{2208988800LL, 0}, {2208988800LL, 0}};
#ifdef SYS_utimensat_time64
    const long timeCall = SYS_utimensat_time64;
#else
    const long timeCall = SYS_utimensat;
#endif
    ASSERT_EQ(0, syscall(timeCall, AT_FDCWD, (top + "/file").c_str(), times, AT_SYMLINK_NOFOLLOW));

    std::string text;
    ASSERT_TRUE(list(top, 1, true, true, true, text));
    std::vector<std::string> lines = splitLines(text);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("[" + top + "]", lines[0]);
    // With the header gone, what remains is one line per entry, which the counts below depend on.
    lines.erase(lines.begin());

    // find writes the same fields, except that its mode is octal without
    // the type and its times carry fractions; stat gives the raw mode.
    std::map<std::string, std::string> expected;
    // Prints two lines per entry: the stat fields, then the link target, which is empty for
    // anything but a link. stat is not told to follow links, so it describes the link itself. The
    // fields are split at spaces later, so the fixture names must hold none.
    const std::string found = commandOutput(
        "cd '" + top + "' && find . -mindepth 1 -maxdepth 1 -printf '%f\\n' | while read -r f; do "
        "stat -c '%i %n %s %f %u %g %h %X %Y %Z %F' \"$f\"; find \"$f\" -maxdepth 0 -printf '%l\\n'; "
        "done");
    std::vector<std::string> findLines = splitLines(found);
    // Also catches a shell command that failed partway, before the loop reads the lines in pairs.
    ASSERT_EQ(2 * lines.size(), findLines.size()) << found;
    for (size_t i = 0; i < findLines.size(); i += 2) {
        std::istringstream fields(findLines[i]);
        std::string inode, name, size, mode, uid, gid, links, atime, mtime, ctime, type;
        fields >> inode >> name >> size >> mode >> uid >> gid >> links >> atime >> mtime >> ctime;
        // The type comes last because it can be several words, such as "regular file". getline
        // takes the rest of the line with its leading space, which is why the comparison below is
        // with " symbolic link".
        std::getline(fields, type);
        char hex[16];
        // stat prints the raw mode as bare hexadecimal, the listing as eight capital digits: 81a4
        // becomes 000081A4.
        snprintf(hex, sizeof(hex), "%08lX", strtoul(mode.c_str(), nullptr, 16));
        std::string line = inode + " " + name + " " + size + " " + hex + " " + uid + " " + gid +
                           " " + links + " " + atime + " " + mtime + " " + ctime;
        if (type == " symbolic link") {
            line += " -> " + findLines[i + 1];
        }
        expected[name] = line;
    }
    for (const std::string& line : lines) {
        std::istringstream fields(line);
        std::string inode, name;
        fields >> inode >> name;
        // Checked before the lookup, because operator[] would add an empty entry for an unknown
        // name and upset the size comparison after the loop.
        ASSERT_EQ(1u, expected.count(name)) << line;
        EXPECT_EQ(expected[name], line);
    }
    // Each listed line was found in the map, so equal sizes mean that no entry is missing from the
    // listing either.
    EXPECT_EQ(expected.size(), lines.size());
    // Fixed values that do not depend on stat: 5 * 2^30 is 5368709120, and 81A4 is a regular file
    // of mode 0644.
    EXPECT_NE(std::string::npos, text.find(" huge 5368709120 000081A4 "));
    EXPECT_NE(std::string::npos, text.find(" 2208988800 ")) << text;
    // The dangling link leaves no record: its target text can be read although nothing exists
    // there.
    EXPECT_TRUE(errors.empty());
}

TEST_F(DirListingTest, FieldsOfEachOptionSet) {
    makeFile("f", "abc", 0644);
    makeDir("d", 0755);
    struct Case {
        bool links;
        bool inode;
        bool times;
        size_t fields;
    };
    // Six fields are always there: name, size, mode, owner, group and link count. The inode adds
    // one in front and the times add three at the end, so both give 6 + 1 + 3 = 10. Asking for
    // link targets adds nothing here, as the folder holds no link.
    const Case cases[] = {
        {false, false, false, 6}, {false, true, false, 7}, {false, false, true, 9},
        {false, true, true, 10},  {true, true, true, 10},
    };
    for (const Case& c : cases) {
        std::string text;
        ASSERT_TRUE(list(top, 1, c.links, c.inode, c.times, text));
        for (const std::string& line : splitLines(text)) {
            if (line[0] == '[') continue;
            std::istringstream words(line);
            std::vector<std::string> fields;
            for (std::string w; words >> w;) fields.push_back(w);
            ASSERT_EQ(c.fields, fields.size()) << line;
            // The name moves to second place when the inode leads the line, and the mode stays two
            // fields after the name. 81A4 is a regular file of mode 0644, 41ED a folder of mode
            // 0755.
            const size_t nameAt = c.inode ? 1 : 0;
            EXPECT_EQ(fields[nameAt] == "f" ? "000081A4" : "000041ED", fields[nameAt + 2]) << line;
        }
    }
}

TEST_F(DirListingTest, BlocksFollowTheDepth) {
    makeDir("a");
    makeDir("a/aa");
    makeDir("a/aa/aaa");
    makeDir("b");
    makeFile("a/f");
    makeLink(top + "/a", "to-a");
    struct Case {
        int depth;
        std::vector<std::string> blocks;
    };
    // Depth counts levels of blocks: 1 is the folder alone, 2 adds its sub-folders, and anything
    // below 1 acts as 1. The two extremes show that counting the depth does not wrap round. The
    // link "to-a" leads to a folder but gets no block at any depth.
    const Case cases[] = {
        {-5, {"[" + top + "]"}},
        {0, {"[" + top + "]"}},
        {1, {"[" + top + "]"}},
        {2, {"[" + top + "]", "[" + top + "/a]", "[" + top + "/b]"}},
        {3, {"[" + top + "]", "[" + top + "/a]", "[" + top + "/a/aa]", "[" + top + "/b]"}},
        {INT32_MIN, {"[" + top + "]"}},
        {INT32_MAX, {"[" + top + "]", "[" + top + "/a]", "[" + top + "/a/aa]",
                     "[" + top + "/a/aa/aaa]", "[" + top + "/b]"}},
    };
    for (const Case& c : cases) {
        std::string text;
        ASSERT_TRUE(list(top, c.depth, false, false, false, text));
        std::vector<std::string> got = blocks(text);
        // Sub-directory blocks come in directory order; compare as sets
        // after checking the top block comes first.
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(c.blocks[0], got[0]);
        std::sort(got.begin(), got.end());
        std::vector<std::string> want = c.blocks;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(want, got) << c.depth;
        // Every block holds all its entry lines before the next block.
        const size_t topEnd = text.find("\n[");
        // The first header has no line break before it, so the search above stops at the second
        // block. At depth 2 and more there is one, and the link's line must come before it, which
        // shows that sub-folder blocks do not split the entries of their parent.
        if (c.depth >= 2) {
            EXPECT_NE(std::string::npos, text.substr(0, topEnd).find("to-a "));
        }
    }
    // The two spaces after "to" are part of the text looked for.
    EXPECT_TRUE(log.has(DLOG_INFO, "Enter to  the directory " + top));
    EXPECT_TRUE(log.has(DLOG_DEBUG, top + " of depth 1"));
    EXPECT_TRUE(log.has(DLOG_DEBUG, "a is a dir at depth 1"));
}

TEST_F(DirListingTest, LinkTargetsAndUnreadableLinks) {
    makeLink("plain/target", "l1");
    std::string text;
    ASSERT_TRUE(list(top, 1, true, false, false, text));
    // A link's size is the length of its target, and "plain/target" has 12 characters. A1FF is a
    // link of mode 0777.
    EXPECT_NE(std::string::npos, text.find("\nl1 12 0000A1FF ")) << text;
    EXPECT_NE(std::string::npos, text.find(" -> plain/target\n")) << text;

    // A kernel thread's exe link has no target that can be read.
    std::string kernelThread;
    std::vector<std::string> dirs;
    qel::TObserver proc;
    proc.listProcessDirs(dirs);
    for (const std::string& d : dirs) {
        char buffer[64];
        struct stat st;
        // lstat goes first so that a process that ended meanwhile is passed over. ENOENT from
        // readlink then means a link without a target; a refusal for lack of rights gives another
        // error and is not taken. Only the failure matters, so the small buffer is enough.
        if (lstat((d + "/exe").c_str(), &st) == 0 &&
            readlink((d + "/exe").c_str(), buffer, sizeof(buffer)) < 0 && errno == ENOENT) {
            kernelThread = d;
            break;
        }
    }
    if (kernelThread.empty()) {
        // Containers often show no kernel thread. The checks on the ordinary link have already run
        // by then.
        GTEST_SKIP() << "no kernel thread visible in /proc";
    }
    text.clear();
    ASSERT_TRUE(list(kernelThread, 1, true, false, false, text));
    // The entry is still listed, with "<?>" in place of its target.
    EXPECT_NE(std::string::npos, text.find("\nexe 0 0000A1FF 0 0 1 -> <?>\n")) << text;
    const std::vector<std::string> got = records();
    // Searched for rather than compared as a whole list, so records of other entries in that /proc
    // folder do not matter.
    EXPECT_NE(got.end(), std::find(got.begin(), got.end(),
                                   "console: Cannot resolve symlink " + kernelThread + "/exe"));
}

TEST_F(DirListingTest, LineBreaksInNamesCannotForgeLines) {
    makeDir("x\ny");
    makeFile("x\ny/a\rb");
    // Written out, the escape of the folder's name is a name of its own,
    // and a link target holds one too.
    makeFile("x\\012y");
    // Holds a written-out backslash sequence and a real line break, which must stay distinct in
    // the output.
    makeLink("t\\015\n", "l");
    std::string text;
    ASSERT_TRUE(list(top, 2, true, false, false, text));
    // The top folder and the one inside it: the line break in its name neither splits a header nor
    // adds one.
    EXPECT_EQ(2u, blocks(text).size()) << text;
    EXPECT_NE(std::string::npos, text.find("\nx\\012y ")) << text;
    // A backslash is itself written as \134, which keeps the escapes unambiguous. The folder x,
    // line break, y is listed as x\012y, while the file whose name spells that out is listed as
    // x\134012y.
    EXPECT_NE(std::string::npos, text.find("\nx\\134012y 1 000081A4 ")) << text;
    EXPECT_NE(std::string::npos, text.find(" -> t\\134015\\012\n")) << text;
    EXPECT_NE(std::string::npos, text.find("[" + top + "/x\\012y]\na\\015b 1 000081A4 ")) << text;
}

// A plain file and a missing path end alike: the call returns false, adds no text and leaves one
// record each.
TEST_F(DirListingTest, NotADirectory) {
    makeFile("plain");
    std::string text;
    EXPECT_FALSE(list(top + "/plain", 1, false, false, false, text));
    EXPECT_FALSE(list(top + "/absent", 1, false, false, false, text));
    EXPECT_EQ("", text);
    EXPECT_EQ((std::vector<std::string>{"console: Not a directory " + top + "/plain",
                                        "console: Not a directory " + top + "/absent"}),
              records());
    EXPECT_TRUE(log.has(DLOG_WARN, "Not a directory " + top + "/plain"));
}

TEST_F(DirListingTest, ListsOfDirectories) {
    makeDir("a");
    struct Case {
        std::list<std::string> dirs;
        bool found;
        std::vector<std::string> records;
    };
    // The length is passed so that the string keeps its zero byte and the "x" after it: 4 + 1 + 1
    // = 6. Cut at the zero it would be plain "/etc"; the expected result is that the whole string
    // is refused.
    const std::string nul = std::string("/etc\0x", 6);
    // Paths that are not absolute get their own record and nothing more. "No directories found" is
    // added when an absolute path was tried and none could be listed. One good folder is enough
    // for success, and the records of the bad ones remain.
    const Case cases[] = {
        {{"relative"}, false, {"console: Not an absolute path relative"}},
        {{""}, false, {"console: Not an absolute path "}},
        {{nul}, false, {"console: Not an absolute path " + nul}},
        {{top + "/absent"}, false,
         {"console: Not a directory " + top + "/absent", "log 6: No directories found"}},
        {{top + "/absent", "rel", top + "/a"}, true,
         {"console: Not a directory " + top + "/absent", "console: Not an absolute path rel"}},
    };
    for (const Case& c : cases) {
        errors.clear();
        // Text already there must survive, since listings are appended to it.
        std::string text = "kept\n";
        int depth = 1;
        EXPECT_EQ(c.found, observer.listDirs(c.dirs, depth, false, false, false, text, 9, errors));
        EXPECT_EQ(c.found ? "kept\n[" + top + "/a]\n" : "kept\n", text);
        EXPECT_EQ(c.records, records());
    }
}

TEST_F(DirListingTest, WildcardPatterns) {
    // Parents stand before their children because mkdir makes one level at a time. One folder is
    // really named "*", to tell a literal star from a wildcard.
    for (const char* d : {"d", "d/one", "d/two", "d/*", "d/x", "d/one/x", "d/two/x", "d/*/x"}) {
        makeDir(d);
    }
    makeFile("d/two/y");
    makeFile("d/a.txt");
    makeFile("d/b.txt");
    makeFile("d/c.log");
    // A link to itself: its status cannot be read, and it hides nothing.
    makeLink("loop", "d/loop");
    struct Case {
        std::string pattern;
        qel::TObserver::PathPredicate predicate;
        std::vector<std::string> matches;
    };
    const std::string d = top + "/d";
    const Case cases[] = {
        {d + "/*/x", &qel::TObserver::isDirectory, {d + "/*/x", d + "/one/x", d + "/two/x"}},
        {d + "/*.txt", &qel::TObserver::isRegularFile, {d + "/a.txt", d + "/b.txt"}},
        {d + "/[ab].txt", &qel::TObserver::isRegularFile, {d + "/a.txt", d + "/b.txt"}},
        {d + "/\\*", &qel::TObserver::isDirectory, {d + "/*"}},
        {d + "/\\*/x", &qel::TObserver::isDirectory, {d + "/*/x"}},
        {d + "/*/y", &qel::TObserver::isRegularFile, {d + "/two/y"}},
        {d + "/*/y", &qel::TObserver::isDirectory, {}},
        {d + "/absent*/x", &qel::TObserver::isDirectory, {}},
        {top + "/nowhere/*", &qel::TObserver::isDirectory, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> matches;
        observer.findMatchesForWildcard(c.pattern, matches, c.predicate);
        // Matches are compared without regard to the order they were found in; "*" sorts before
        // the letters, as in the expected lists.
        std::sort(matches.begin(), matches.end());
        EXPECT_EQ(c.matches, matches) << c.pattern;
    }
    EXPECT_TRUE(log.has(DLOG_INFO, d + "/a.txt for wc " + d + "/*.txt"));
    EXPECT_TRUE(log.has(DLOG_INFO, "Enter to  the directory " + d + "/one"));
    EXPECT_TRUE(log.has(DLOG_WARN, d + "/*"));
    EXPECT_TRUE(log.has(DLOG_WARN, "* *"));
    EXPECT_TRUE(log.has(DLOG_WARN, "Error reading " + top + "/nowhere"));

    // A listing of the star directory lists it, never its siblings.
    std::string text;
    // listDir expands patterns itself. The header shows the folder's real name, without the
    // backslash of the pattern.
    ASSERT_TRUE(list(d + "/\\*", 3, false, false, false, text));
    EXPECT_EQ((std::vector<std::string>{"[" + d + "/*]", "[" + d + "/*/x]"}), blocks(text));
    text.clear();
    ASSERT_TRUE(list(d + "/*/x", 1, false, false, false, text));
    std::vector<std::string> got = blocks(text);
    std::sort(got.begin(), got.end());
    EXPECT_EQ((std::vector<std::string>{"[" + d + "/*/x]", "[" + d + "/one/x]", "[" + d + "/two/x]"}),
              got);
    // A pattern that matches nothing counts as a failed listing.
    EXPECT_FALSE(list(d + "/none*", 1, false, false, false, text));
}

// A match of a pattern that is gone by the time it is listed (churn in a
// cache or temporary folder) is left out in silence; the other matches are
// listed and the pattern counts as found.  A match that is there but
// cannot be read is left out with its record.  Only when every match went
// is nothing found.
TEST_F(DirListingTest, AMatchThatVanishedIsLeftOutAlone) {
    for (const char* d : {"p", "p/a", "p/b", "p/c", "q", "q/only"}) {
        makeDir(d);
    }
    const std::string p = top + "/p";
    struct Case {
        std::string pattern;
        FsCall call;
        std::string suffix;
        int error;
        int after;  // calls that go through first (the expansion's)
        bool found;
        std::vector<std::string> blocks;
        std::vector<std::string> records;
    };
    const std::vector<std::string> others = {"[" + p + "/a]", "[" + p + "/c]"};
    // Each case makes one call on a match fail. The status cases let one call through, so that the
    // expansion still finds the folder and the listing is what fails. The open cases need no such
    // allowance, as the expansion does not open the last part of the pattern. ENOENT and ENOTDIR
    // count as vanished; EACCES and EIO leave a record.
    const Case cases[] = {
        {p + "/*", FsCall::kStatus, "/p/b", ENOENT, 1, true, others, {}},
        {p + "/*", FsCall::kStatus, "/p/b", ENOTDIR, 1, true, others, {}},
        {p + "/*", FsCall::kOpen, "/p/b", ENOENT, 0, true, others, {}},
        {p + "/*", FsCall::kStatus, "/p/b", EACCES, 1, true, others,
         {"console: Cannot read " + p + "/b"}},
        {p + "/*", FsCall::kOpen, "/p/b", EIO, 0, true, others,
         {"console: Cannot read " + p + "/b"}},
        {top + "/q/*", FsCall::kStatus, "/q/only", ENOENT, 1, false, {},
         {"log 6: No directories found"}},
    };
    for (const Case& c : cases) {
        // A new double for each case, so that `after` counts from zero.
        qeltest::FakeFileSystem fs;
        fs.failWhen(c.call, c.suffix, c.error, c.after);
        observer.setFileSystem(&fs);
        errors.clear();
        std::string text;
        int depth = 1;
        EXPECT_EQ(c.found,
                  observer.listDirs({c.pattern}, depth, false, false, false, text, 9, errors))
            << c.suffix << " " << c.error;
        std::vector<std::string> got = blocks(text);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(c.blocks, got) << c.suffix << " " << c.error;
        EXPECT_EQ(c.records, records()) << c.suffix << " " << c.error;
        EXPECT_FALSE(log.has(DLOG_WARN, "Not a directory " + p + "/b"));
        // The observer outlives `fs`, which is destroyed at the end of this pass, so the pointer
        // has to be taken back here. The checks above do not leave the loop on failure, so this
        // line is still reached.
        observer.setFileSystem(nullptr);
    }
}

TEST_F(DirListingTest, BindMountOfAFolderInsideItselfIsNotEntered) {
    makeDir("a");
    makeDir("a/b");
    makeDir("a/b/loop");
    makeFile("a/b/f");
    // In a child with a mount namespace of its own, so the bind mount never
    // reaches the machine.
    const std::string result = qeltest::inPrivateMounts(
        [this] {
            // Mounts "a" on a folder two levels below itself, so going on into "loop" would show
            // the contents of "a" again.
            return mount((top + "/a").c_str(), (top + "/a/b/loop").c_str(), nullptr, MS_BIND,
                         nullptr) == 0;
        },
        [this] {
            qel::TObserver inner;
            qel::TErrorList none;
            std::string text;
            // Far deeper than the tree, so the depth limit cannot be what stops the walk at
            // "loop".
            int depth = 50;
            dlog_set_discard(1);
            return inner.listDir(top + "/a", depth, false, false, false, text, 9, none)
                       ? text
                       : std::string("failed");
        });
    if (result == "skip") {
        GTEST_SKIP() << "no private mount namespace here";
    }
    // The loop is an entry of b, but the walk does not go round it.
    EXPECT_EQ((std::vector<std::string>{"[" + top + "/a]", "[" + top + "/a/b]"}), blocks(result))
        << result;
    // Searched from the start of a line, so this is the entry itself and not part of a header.
    EXPECT_NE(std::string::npos, result.find("\nloop ")) << result;
}

// Builds `levels` nested folders "d" under `base` through descriptors, since
// the deepest paths outgrow PATH_MAX.
void makeDeepTree(const std::string& base, int levels) {
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(0, mkdirat(fd, "d", 0755)) << i;
        // Each level is opened relative to its parent, and the parent is closed straight after.
        // One or two descriptors are open at a time, however deep the tree, and no path is longer
        // than "d".
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    close(fd);
}

TEST_F(DirListingTest, DeepTreesOnTheWorkersStack) {
    struct Case {
        int levels;
        size_t blocks;
    };
    // A path of 1,500 levels stays below PATH_MAX; one of 3,000 does not,
    // and is listed whole all the same.
    const Case cases[] = {{1500, 1501}, {3000, 3001}};
    // Each level adds two characters, "/d", so 3,000 levels make 6,000 characters against a
    // PATH_MAX of 4096. The base folder has a block too, hence one block more than there are
    // levels.
    for (const Case& c : cases) {
        const std::string base = dir.path("deep" + std::to_string(c.levels));
        ASSERT_EQ(0, mkdir(base.c_str(), 0755));
        makeDeepTree(base, c.levels);
        std::string text;
        bool listed = false;
        qel::TObserver small;
        dlog_set_discard(1);
        // The small stack makes the test sensitive to a walk whose stack use grows with the depth
        // of the tree.
        ASSERT_TRUE(qeltest::runOnSmallStack([&] {
            // Depth 1 gives only the base folder's block, so reaching the last of `levels` nested
            // folders takes one more than their number.
            int depth = c.levels + 1;
            listed = small.listDir(base, depth, false, false, false, text, 9, errors);
        }));
        dlog_set_discard(0);
        EXPECT_TRUE(listed);
        EXPECT_EQ(c.blocks, blocks(text).size());
        // Built only to be compared as text; it is not handed to a system call, so its length does
        // not matter.
        std::string deepest = base;
        for (int i = 0; i < c.levels; ++i) {
            deepest += "/d";
        }
        // The deepest folder's block, empty, ends the listing.
        const std::string last = "[" + deepest + "]\n";
        // Without this check, the subtraction below would wrap round for a listing shorter than
        // the expected ending.
        ASSERT_GE(text.size(), last.size());
        EXPECT_EQ(last, text.substr(text.size() - last.size()));
        EXPECT_TRUE(errors.empty());
        // Each tree is removed before the next is built. rm works its way down by descriptors, so
        // it can remove a tree whose full path exceeds PATH_MAX.
        EXPECT_EQ(0, system(("rm -rf '" + base + "'").c_str()));
    }
}

}  // namespace
