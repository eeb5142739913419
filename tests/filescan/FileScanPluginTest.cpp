// The scan plug-in libfilescan.so, loaded with dlopen and driven through
// its four entry points the way the inspection library drives it: a
// zero-filled 5124-byte record with the path at offset 4, the result read
// from offset 0 and the rule name from offset 4100.  The record layout is
// written out here on purpose instead of shared with the plug-in, so that a
// wrong layout on either side shows.  The last test compares the plug-in's
// findings with those of the yara command-line tool.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "dlog.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr size_t kRecordBytes = 5124;
constexpr size_t kPathOffset = 4;
constexpr size_t kPathBytes = 4096;
constexpr size_t kRuleOffset = 4100;
constexpr size_t kRuleBytes = 1024;

// The plug-in's documented limit on the bytes of one file.
constexpr off_t kMaxScanBytes = off_t{64} << 20;

const char kRulesVariable[] = "QEL_FILESCAN_RULES";
const char kDefaultRules[] = "/usr/share/qel/scan.yar";

// The EICAR anti-virus test file, put together at run time so that this
// source file is not itself flagged by scanners.
std::string eicar() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-" + "ANTIVIRUS-TEST-" +
           "FILE!$H+H*";
}

// `text` as a yara text string literal.
std::string yaraLiteral(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// A rule that finds the EICAR file, without a "code" meta.
std::string eicarRule() {
    return "rule eicar_test_file {\n  strings:\n    $e = " + yaraLiteral(eicar()) +
           "\n  condition:\n    $e at 0\n}\n";
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    ASSERT_TRUE(out) << path;
}

// Runs a program with its standard output collected; standard error is
// passed on.  Returns its exit status, or -1 when it could not be started
// (with the reason in `out`), as when cmake did not find it.
int runTool(const std::vector<std::string>& argv, std::string& out) {
    if (argv[0].empty() || argv[0].find("NOTFOUND") != std::string::npos) {
        out = "not found when the build was configured";
        return -1;
    }
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        out = "pipe: " + std::string(strerror(errno));
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (rc != 0) {
        close(pipe_fds[0]);
        out = argv[0] + ": " + strerror(rc);
        return -1;
    }
    out.clear();
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
        }
    }
    close(pipe_fds[0]);
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // 127: the child could not execute the program.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) {
        out = argv[0] + ": could not run";
        return -1;
    }
    return WEXITSTATUS(status);
}

// A zero-filled scan record, as the library builds it for one file.
struct Record {
    alignas(4) unsigned char bytes[kRecordBytes] = {};

    Record() = default;
    // Copies at most 4095 bytes of the path, always NUL-terminated.
    explicit Record(const std::string& path) {
        memcpy(bytes + kPathOffset, path.data(), std::min(path.size(), kPathBytes - 1));
    }
    uint32_t result() const {
        uint32_t r;
        memcpy(&r, bytes, sizeof r);
        return r;
    }
    // The rule name, which must end within its area.
    std::string rule() const {
        const char* p = reinterpret_cast<const char*>(bytes + kRuleOffset);
        size_t n = strnlen(p, kRuleBytes);
        EXPECT_LT(n, kRuleBytes) << "rule name not terminated";
        return std::string(p, n);
    }
};

// One line logged through the platform logger.
struct LogLine {
    int prio;
    std::string tag;
    std::string text;
};

std::mutex g_log_lock;
std::vector<LogLine> g_log;

void captureLog(void*, log_id_t, int prio, const char* tag, const char* text) {
    std::lock_guard<std::mutex> lock(g_log_lock);
    g_log.push_back({prio, tag, text});
}

// Whether the plug-in logged a line of priority `prio` containing `needle`.
bool logged(int prio, const std::string& needle) {
    std::lock_guard<std::mutex> lock(g_log_lock);
    for (const LogLine& line : g_log) {
        if (line.prio == prio && line.tag == "FILESCAN" &&
            line.text.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void clearLog() {
    std::lock_guard<std::mutex> lock(g_log_lock);
    g_log.clear();
}

std::string logText() {
    std::lock_guard<std::mutex> lock(g_log_lock);
    std::string all;
    for (const LogLine& line : g_log) {
        all += line.tag + " " + std::to_string(line.prio) + ": " + line.text + "\n";
    }
    return all;
}

// Loads the plug-in by its path, with its four entry points resolved as the
// library resolves them; WDXInit has been called with a zeroed buffer.
class FileScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        clearLog();
        dlog_set_hook(captureLog, nullptr);
        unsetenv(kRulesVariable);
        char dir[] = "/tmp/filescan-test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        dir_ = dir;
        ASSERT_NO_FATAL_FAILURE(load());
        unsigned char buffer[40] = {};
        ASSERT_EQ(0, init_(buffer));
    }

    void TearDown() override {
        if (handle_ != nullptr) {
            deinit_();
            unload();
        }
        dlog_set_hook(nullptr, nullptr);
        unsetenv(kRulesVariable);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    void load() {
        handle_ = dlopen(FILESCAN_PLUGIN_PATH, RTLD_NOW);
        ASSERT_NE(nullptr, handle_) << dlerror();
        init_ = reinterpret_cast<int (*)(void*)>(dlsym(handle_, "WDXInit"));
        update_ = reinterpret_cast<int (*)()>(dlsym(handle_, "WDXUpdate"));
        scan_ = reinterpret_cast<int (*)(void*)>(dlsym(handle_, "WDXScanFile"));
        deinit_ = reinterpret_cast<void (*)()>(dlsym(handle_, "WDXDeinit"));
        ASSERT_TRUE(init_ && update_ && scan_ && deinit_) << "an entry point is missing";
    }

    void unload() {
        ASSERT_EQ(0, dlclose(handle_)) << dlerror();
        handle_ = nullptr;
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Writes `content` to the file `name` of the test's folder; returns its path.
    std::string file(const std::string& name, const std::string& content) {
        std::string p = path(name);
        fs::create_directories(fs::path(p).parent_path());
        writeFile(p, content);
        return p;
    }

    // Points the plug-in at the rules file `path` and loads it.
    int loadRulesFrom(const std::string& path) {
        setenv(kRulesVariable, path.c_str(), 1);
        return update_();
    }

    // Writes rules source to `name` and loads it.
    int loadRules(const std::string& source, const std::string& name = "rules.yar") {
        return loadRulesFrom(file(name, source));
    }

    int scan(Record& record) { return scan_(record.bytes); }

    // Scans `p` with a fresh record; returns the record (result 0 on failure).
    Record scanned(const std::string& p, int* rc = nullptr) {
        Record record(p);
        int r = scan(record);
        if (rc != nullptr) {
            *rc = r;
        } else {
            EXPECT_EQ(0, r) << p << "\n" << logText();
        }
        return record;
    }

    std::string dir_;
    void* handle_ = nullptr;
    int (*init_)(void*) = nullptr;
    int (*update_)() = nullptr;
    int (*scan_)(void*) = nullptr;
    void (*deinit_)() = nullptr;
};

TEST_F(FileScanTest, InitLeavesItsBufferUntouched) {
    deinit_();
    unsigned char buffer[40];
    memset(buffer, 0xa5, sizeof buffer);
    ASSERT_EQ(0, init_(buffer));
    for (unsigned char b : buffer) {
        ASSERT_EQ(0xa5, b);
    }
}

TEST_F(FileScanTest, FindsEicarAndPassesCleanFile) {
    ASSERT_EQ(0, loadRules(eicarRule())) << logText();

    Record found = scanned(file("eicar.com", eicar()));
    EXPECT_EQ(2u, found.result());
    EXPECT_EQ("eicar_test_file", found.rule());

    // A reused record: the earlier result and name must not survive.
    Record clean(file("clean.txt", "nothing to see here\n"));
    memset(clean.bytes, 0xff, 4);
    memset(clean.bytes + kRuleOffset, 'x', kRuleBytes);
    ASSERT_EQ(0, scan(clean));
    EXPECT_EQ(0u, clean.result());
    EXPECT_EQ("", clean.rule());

    // The EICAR text not at the start of the file is not the test file.
    EXPECT_EQ(0u, scanned(file("shifted.com", " " + eicar())).result());
    // A symbolic link is followed to the regular file it names.
    ASSERT_EQ(0, symlink(path("eicar.com").c_str(), path("link.com").c_str()));
    EXPECT_EQ(2u, scanned(path("link.com")).result());
}

TEST_F(FileScanTest, ResultIsTheCodeMetaOfTheMatchingRule) {
    struct Case {
        const char* meta;  // meta lines of the rule, empty for none
        uint32_t result;
    };
    const Case cases[] = {
        {"code = 7", 7},
        {"code = 2", 2},
        {"code = 4294967295", 4294967295u},
        {"code = 1", 2},
        {"code = 0", 2},
        {"code = -5", 2},
        {"code = 4294967296", 2},
        {"code = \"7\"", 2},
        {"code = true", 2},
        {"severity = 9", 2},
        {"", 2},
        {"author = \"qel\"\n    code = 5", 5},
    };
    std::string target = file("marked.bin", "header qel-marker trailer");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.meta);
        std::string meta = *c.meta ? std::string("  meta:\n    ") + c.meta + "\n" : "";
        // Every case replaces the rules of the one before.
        ASSERT_EQ(0, loadRules("rule marked_rule {\n" + meta +
                               "  strings:\n    $m = \"qel-marker\"\n  condition:\n    $m\n}\n"))
            << logText();
        Record record = scanned(target);
        EXPECT_EQ(c.result, record.result());
        EXPECT_EQ("marked_rule", record.rule());
    }
}

TEST_F(FileScanTest, FirstMatchingRuleOfTheFileDecides) {
    const std::string hidden =
        "private rule hidden { meta: code = 9 strings: $m = \"qel\" condition: $m }\n";
    const std::string low = "rule low { meta: code = 3 strings: $m = \"qel\" condition: $m }\n";
    const std::string high = "rule high { meta: code = 5 strings: $m = \"qel\" condition: $m }\n";
    const std::string never =
        "rule never { meta: code = 8 strings: $m = \"absent\" condition: $m }\n";
    struct Case {
        std::string rules;
        uint32_t result;
        const char* rule;
    };
    const Case cases[] = {
        {hidden + never + low + high, 3, "low"},
        {hidden + never + high + low, 5, "high"},
    };
    std::string target = file("target", "some qel text");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        ASSERT_EQ(0, loadRules(c.rules)) << logText();
        Record record = scanned(target);
        EXPECT_EQ(c.result, record.result());
        EXPECT_EQ(c.rule, record.rule());
    }
}

TEST_F(FileScanTest, BrokenRulesAreLoggedWithFileAndLineAndKeepTheEarlierRules) {
    ASSERT_EQ(0, loadRules(eicarRule())) << logText();
    EXPECT_NE(0, loadRules("rule broken {\n  condition:\n    tru e\n}\n", "broken.yar"));
    EXPECT_TRUE(logged(DLOG_ERROR, path("broken.yar") + "(3): error:")) << logText();

    Record record = scanned(file("eicar.com", eicar()));
    EXPECT_EQ(2u, record.result());
    EXPECT_EQ("eicar_test_file", record.rule());
}

TEST_F(FileScanTest, UnusableRulesFileFailsTheUpdate) {
    ASSERT_EQ(0, mkfifo(path("fifo.yar").c_str(), 0600));
    // Held open for writing so that a faulty plug-in reading it would not
    // block the test.
    int fifo = open(path("fifo.yar").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_LE(0, fifo);
    ASSERT_EQ(0, mkdir(path("rules.d").c_str(), 0700));
    struct Case {
        const char* name;
        std::string rules_path;
    };
    const Case cases[] = {
        {"missing", path("missing.yar")},
        {"empty", file("empty.yar", "")},
        {"comments only", file("comments.yar", "// no rule here\n/* nor here */\n")},
        {"directory", path("rules.d")},
        {"fifo", path("fifo.yar")},
        {"corrupt compiled rules", file("corrupt.yarc", "YARA" + std::string(60, '\x01'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(0, loadRulesFrom(c.rules_path));
        EXPECT_TRUE(logged(DLOG_ERROR, c.rules_path)) << logText();
    }
    close(fifo);

    // None of them loaded rules, so nothing can be scanned.
    int rc = 0;
    scanned(file("eicar.com", eicar()), &rc);
    EXPECT_NE(0, rc);
}

TEST_F(FileScanTest, RulesComeFromTheInstalledFileByDefault) {
    if (access(kDefaultRules, F_OK) == 0) {
        GTEST_SKIP() << kDefaultRules << " exists on this machine";
    }
    EXPECT_NE(0, update_());
    EXPECT_TRUE(logged(DLOG_ERROR, kDefaultRules)) << logText();

    // An empty variable counts as unset.
    clearLog();
    setenv(kRulesVariable, "", 1);
    EXPECT_NE(0, update_());
    EXPECT_TRUE(logged(DLOG_ERROR, kDefaultRules)) << logText();
}

TEST_F(FileScanTest, LoadsRulesCompiledByYarac) {
    std::string source = file("rules.yar", eicarRule() +
                                               "rule seven { meta: code = 7 strings: $m = "
                                               "\"qel-marker\" condition: $m }\n");
    std::string output;
    int status = runTool({FILESCAN_YARAC_TOOL, source, path("rules.yarc")}, output);
#ifdef FILESCAN_TOOLS_MAY_SKIP
    if (status < 0) {
        GTEST_SKIP() << "yarac cannot run here: " << output;
    }
#endif
    ASSERT_EQ(0, status) << "yarac: " << output;
    // The source is gone: only the compiled file can answer.
    ASSERT_EQ(0, unlink(source.c_str()));

    ASSERT_EQ(0, loadRulesFrom(path("rules.yarc"))) << logText();
    Record found = scanned(file("eicar.com", eicar()));
    EXPECT_EQ(2u, found.result());
    EXPECT_EQ("eicar_test_file", found.rule());
    Record seven = scanned(file("seven", "a qel-marker b"));
    EXPECT_EQ(7u, seven.result());
    EXPECT_EQ("seven", seven.rule());
    EXPECT_EQ(0u, scanned(file("clean", "clean")).result());
}

TEST_F(FileScanTest, RefusesWhatIsNotARegularFile) {
    ASSERT_EQ(0, loadRules(eicarRule())) << logText();
    // A FIFO holding the EICAR text, open for writing here so that a
    // faulty plug-in opening it would neither block nor miss the text.
    ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0600));
    int fifo = open(path("fifo").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_LE(0, fifo);
    const std::string text = eicar();
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fifo, text.data(), text.size()));
    ASSERT_EQ(0, symlink(path("fifo").c_str(), path("fifo-link").c_str()));
    ASSERT_EQ(0, mkdir(path("dir").c_str(), 0700));
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_LE(0, sock);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string sock_path = path("sock");
    ASSERT_LT(sock_path.size(), sizeof address.sun_path);
    memcpy(address.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address));

    const std::string cases[] = {
        path("fifo"), path("fifo-link"), path("dir"), "/dev/null", "/dev/zero", sock_path,
        path("missing"), "",
    };
    for (const std::string& p : cases) {
        SCOPED_TRACE(p);
        int rc = 0;
        Record record = scanned(p, &rc);
        EXPECT_NE(0, rc);
        EXPECT_EQ(0u, record.result());
    }
    // Nobody read from the FIFO.
    std::string left(text.size() + 1, '\0');
    ASSERT_EQ(static_cast<ssize_t>(text.size()), read(fifo, &left[0], left.size()));
    left.resize(text.size());
    EXPECT_EQ(text, left);
    close(fifo);
    close(sock);
}

TEST_F(FileScanTest, PathMustEndWithinItsField) {
    ASSERT_EQ(0, loadRules(eicarRule())) << logText();
    std::string name = "eicar.com";
    file(name, eicar());
    // The longest path the field holds: 4095 bytes, padded with slashes.
    std::string longest = dir_ + std::string(kPathBytes - 1 - dir_.size() - name.size(), '/') + name;
    ASSERT_EQ(kPathBytes - 1, longest.size());
    EXPECT_EQ(2u, scanned(longest).result());

    // The same bytes with one more instead of the NUL: a plug-in that cut
    // the path to fit would scan the EICAR file.
    Record unterminated(longest);
    unterminated.bytes[kPathOffset + kPathBytes - 1] = 'x';
    EXPECT_NE(0, scan(unterminated));
    EXPECT_EQ(0u, unterminated.result());
}

TEST_F(FileScanTest, ScanNeedsInitAndLoadedRules) {
    std::string target = file("eicar.com", eicar());
    int rc = 0;
    scanned(target, &rc);
    EXPECT_NE(0, rc) << "scan before WDXUpdate";

    deinit_();
    setenv(kRulesVariable, file("rules.yar", eicarRule()).c_str(), 1);
    EXPECT_NE(0, update_()) << "update before WDXInit";
    scanned(target, &rc);
    EXPECT_NE(0, rc) << "scan before WDXInit";
    EXPECT_NE(0, scan_(nullptr));
}

TEST_F(FileScanTest, DeinitIsSafeTwiceAndAllowsAFreshStart) {
    ASSERT_EQ(0, loadRules(eicarRule())) << logText();
    deinit_();
    deinit_();
    int rc = 0;
    scanned(file("eicar.com", eicar()), &rc);
    EXPECT_NE(0, rc) << "the rules must be gone after WDXDeinit";

    unsigned char buffer[40] = {};
    ASSERT_EQ(0, init_(buffer));
    ASSERT_EQ(0, update_()) << logText();
    EXPECT_EQ(2u, scanned(path("eicar.com")).result());
}

// The library unloads the plug-in without WDXDeinit when WDXUpdate fails,
// and loads it again at the next scan; a host may also unload it with rules
// loaded.  Each time the plug-in must start afresh, and in the sanitizer
// build rules left behind at unload show up as a leak.
TEST_F(FileScanTest, UnloadWithoutDeinitThenLoadAgain) {
    std::string rules = file("rules.yar", eicarRule());
    std::string target = file("eicar.com", eicar());
    ASSERT_EQ(0, loadRulesFrom(rules)) << logText();
    unload();

    ASSERT_NO_FATAL_FAILURE(load());
    unsigned char buffer[40] = {};
    ASSERT_EQ(0, init_(buffer));
    int rc = 0;
    scanned(target, &rc);
    EXPECT_NE(0, rc) << "a fresh load has no rules";
    EXPECT_NE(0, loadRulesFrom(path("missing.yar")));
    unload();

    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_EQ(0, init_(buffer));
    ASSERT_EQ(0, loadRulesFrom(rules)) << logText();
    EXPECT_EQ(2u, scanned(target).result());
}

TEST_F(FileScanTest, ScansFilesUpToTheSizeLimit) {
    ASSERT_EQ(0, loadRules("rule at_limit { meta: code = 3 condition: filesize == " +
                           std::to_string(kMaxScanBytes) + " }\n"))
        << logText();
    // Sparse files: the size costs no disk space.
    for (off_t size : {kMaxScanBytes, kMaxScanBytes + 1}) {
        ASSERT_EQ(0, truncate(file("sparse" + std::to_string(size), "").c_str(), size));
    }
    Record at_limit = scanned(path("sparse" + std::to_string(kMaxScanBytes)));
    EXPECT_EQ(3u, at_limit.result()) << "the whole file must reach the rules";

    int rc = 0;
    scanned(path("sparse" + std::to_string(kMaxScanBytes + 1)), &rc);
    EXPECT_NE(0, rc) << "a longer file is refused, not scanned in part";
}

// The set of files the plug-in reports, with the rule it names, equals what
// the yara tool reports for the same rules and folder tree (the first of
// the tool's lines for a file is its first matching rule).
TEST_F(FileScanTest, AgreesWithTheYaraTool) {
    const std::string rules =
        eicarRule() +
        "rule marker_twice { meta: code = 4 strings: $m = \"qel-marker\" "
        "condition: #m == 2 }\n"
        "rule elf_header { meta: code = 5 strings: $h = { 7F 45 4C 46 ?? 01 } "
        "condition: $h at 0 }\n"
        "rule suspicious_word { strings: $w = \"suspicious\" nocase ascii wide "
        "condition: $w }\n"
        "rule download_link { strings: $r = /https?:\\/\\/[a-z]+\\.example\\/[0-9]{3}/ "
        "condition: $r }\n"
        "private rule large { condition: filesize > 3000 }\n"
        "rule large_with_tail { strings: $t = \"tail-marker\" condition: large and $t }\n"
        "rule any_marker { strings: $m = \"qel-marker\" condition: $m }\n";
    std::string rules_path = file("rules.yar", rules);
    ASSERT_EQ(0, loadRulesFrom(rules_path)) << logText();

    std::string wide;
    for (char c : std::string("SusPicious")) {
        wide += c;
        wide += '\0';
    }
    const std::string tree = path("tree");
    const std::pair<const char*, std::string> files[] = {
        {"eicar.com", eicar()},
        {"clean.txt", "plain text\n"},
        {"empty", ""},
        {"one/marker1", "qel-marker"},
        {"one/marker2", "qel-marker and qel-marker"},
        {"one/two/marker3", "qel-marker qel-marker qel-marker"},
        {"one/two/elf", std::string("\x7f" "ELF\x01\x01\x01", 7) + std::string(64, '\0')},
        {"one/two/elf64", std::string("\x7f" "ELF\x02\x02\x01", 7)},
        {"words/upper", "SUSPICIOUS"},
        {"words/wide", wide},
        {"words/none", "suspect"},
        {"links/yes", "see http://files.example/123 now"},
        {"links/no", "see ftp://files.example/123 now"},
        {"big/tail", std::string(5000, 'a') + "tail-marker"},
        {"big/small-tail", "tail-marker"},
        {"big/eicar-late", std::string(5000, 'b') + eicar()},
    };
    for (const auto& f : files) {
        file("tree/" + std::string(f.first), f.second);
    }

    std::string output;
    int status = runTool({FILESCAN_YARA_TOOL, "-r", rules_path, tree}, output);
#ifdef FILESCAN_TOOLS_MAY_SKIP
    if (status < 0) {
        GTEST_SKIP() << "yara cannot run here: " << output;
    }
#endif
    ASSERT_EQ(0, status) << "yara: " << output;
    // "RULE PATH" lines, PATH relative to the tree.
    std::map<std::string, std::string> tool;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        size_t space = line.find(' ');
        ASSERT_NE(std::string::npos, space) << line;
        std::string file = fs::path(line.substr(space + 1)).lexically_relative(tree).string();
        tool.emplace(file, line.substr(0, space));  // keeps the first rule
    }

    std::map<std::string, std::string> plugin;
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        Record record = scanned(entry.path().string());
        if (record.result() > 1) {
            plugin.emplace(entry.path().lexically_relative(tree).string(), record.rule());
        }
    }
    EXPECT_EQ(tool, plugin);
    // The tree holds both kinds of file, so the comparison means something.
    EXPECT_EQ(1u, plugin.count("eicar.com"));
    EXPECT_EQ(0u, plugin.count("clean.txt"));
}

}  // namespace
