// What the benchmarks measure over: a large directory tree, many sleeping
// processes, a kov-sim service.  Each is made once per program run and
// removed again; none of them is thread-safe.
#ifndef QEL_BENCH_BENCHFIXTURES_H_
#define QEL_BENCH_BENCHFIXTURES_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace qelbench {

// A temporary folder of 100,420 entries: 20 folders of 20 sub-folders, each
// holding 200 small files and 50 symbolic links to them.  Exits the program
// when it cannot be made.
class TreeFixture {
public:
    static const int kEntries = 20 * (1 + 20 * (1 + 200 + 50));

    TreeFixture();
    ~TreeFixture();

    const std::string& root() const { return root_; }

private:
    std::string root_;

    TreeFixture(const TreeFixture&) = delete;
    TreeFixture& operator=(const TreeFixture&) = delete;
};

// `count` sleeping processes, children of this one: every third shares one
// environment, every tenth has a command line of some kilobytes.  Killed on
// destruction.
class SleeperFixture {
public:
    explicit SleeperFixture(int count);
    ~SleeperFixture();

    size_t started() const { return children_.size(); }

private:
    std::vector<pid_t> children_;

    SleeperFixture(const SleeperFixture&) = delete;
    SleeperFixture& operator=(const SleeperFixture&) = delete;
};

// kov-sim serving on a socket in `dir`, which KOV_SIM_SOCKET then names for
// the development client.  Stopped on destruction.
class KovSimFixture {
public:
    KovSimFixture(const std::string& program, const std::string& dir);
    ~KovSimFixture();

    // Runs "kov-sim ctl" with `arguments` (already quoted for the shell).
    bool ctl(const std::string& arguments) const;

private:
    std::string program_;
    std::string socket_;
    pid_t pid_;

    KovSimFixture(const KovSimFixture&) = delete;
    KovSimFixture& operator=(const KovSimFixture&) = delete;
};

// Task record `i` of a benchmark rule set: the kinds a rule set holds most,
// in minimal and full records, in turn.
std::string benchTaskRecord(int i);

// A new temporary folder (exits the program when it cannot be made), and
// its removal with everything in it.
std::string makeTempDir(const char* prefix);
void removeTree(const std::string& dir);

// A field of /proc/self/status in kB (VmRSS, VmHWM, RssAnon), or -1.
long statusKb(const char* field);

}  // namespace qelbench

#endif  // QEL_BENCH_BENCHFIXTURES_H_
