// CPU cost of one directory listing of a tree of 100,000 entries (files,
// folders and symbolic links, three levels deep) with inode numbers, file
// times and link targets, against
//   - GNU find writing the same fields (its whole process, as a user runs it),
//   - a floor in this binary: the library's system calls alone, a bare
//     open / getdents64 / statx / readlinkat walk that writes nothing.
// Every figure is CPU time (user + system), taken with getrusage.  It also
// reports the listing's peak growth of resident memory against the size of
// its text, and its peak heap growth (room taken, whether written or not).
// Goals: listing / find <= 1.0, listing / floor <= 1.3, resident peak /
// text <= 2.  The same listing also runs as in a cycle (the mount table
// watched for changes, every descriptor placed by its mount), and beside a
// FUSE mount on the tree's own file system (each name first resolved
// without crossing a mount): what the deadlines cost (goal: within 3 %).
//
//   qel_bench_dirlist [--benchmark_repetitions=N ...]   (N rounds, default 7)
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchFixtures.h"
#include "BenchRatio.h"
#include "HeapCounter.h"
#include "fs/TCallBudget.h"
#include "fs/TGuardedFileSystem.h"
#include "fs/TMountTable.h"
#include "observer/TObserver.h"

namespace {

std::string treeRoot;
size_t listingSize = 0;

// Sets VmHWM back to VmRSS; false where the kernel cannot.
bool resetResidentPeak() {
    const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool done = write(fd, "5", 1) == 1;
    close(fd);
    return done;
}

// How a listing meets the guard.
enum class Guard { kOutsideACycle, kInACycle, kBesideFuse };

void listDir(benchmark::State& state, Guard guard) {
    qel::TObserver observer;
    const std::list<std::string> dirs = {treeRoot};
    qel::TCallBudget budget;
    // The process's table with a FUSE mount on the tree's file system, on
    // a folder beside the tree (its mount point is found where the table
    // says, as a mount's is).
    qel::TGuardedFileSystem beside(qel::TFileSystem::system());
    // The guard of a cycle, as the worker makes it.
    qel::TGuardedFileSystem cycle(qel::TFileSystem::system());
    std::string point = treeRoot.substr(0, treeRoot.rfind('/')) + "/qel-bench-mnt-XXXXXX";
    if (guard == Guard::kInACycle) {
        cycle.startCycle(&budget);
        observer.setFileSystem(&cycle);
    } else if (guard == Guard::kBesideFuse) {
        const int fd = open(treeRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int id = qel::TGuardedFileSystem::mountIdOf(fd);
        close(fd);
        std::ifstream in("/proc/self/mountinfo");
        std::stringstream whole;
        whole << in.rdbuf();
        std::string table = whole.str();
        if (mkdtemp(&point[0]) == nullptr) {
            state.SkipWithError("no folder for the mount");
            return;
        }
        table += "999999 " + std::to_string(id) + " 0:999 / " + point + " rw - fuse.bench "
                 "bench rw,user_id=0\n";
        beside.setMountTable(
            std::make_shared<qel::TMountTable>(qel::TMountTable::parse(table)), true);
        beside.startCycle(&budget);
        observer.setFileSystem(&beside);
    }
    for (auto _ : state) {
        qel::TErrorList errors;
        std::string text;
        // What the allocator keeps of the previous listing would be
        // written again unseen.
        malloc_trim(0);
        const bool resident = resetResidentPeak();
        const long residentBefore = qelbench::statusKb("VmRSS");
        const long long before = qelbench::heapInUse();
        qelbench::resetHeapPeak();
        const double start = qelbench::processCpuSeconds();
        int depth = 4;
        const bool ok = observer.listDirs(dirs, depth, true, true, true, text, 1, errors);
        state.SetIterationTime(qelbench::processCpuSeconds() - start);
        if (!ok || !errors.empty()) {
            state.SkipWithError("listing failed");
            return;
        }
        listingSize = text.size();
        state.counters["peak_over_text"] =
            static_cast<double>(qelbench::heapPeak() - before) / static_cast<double>(text.size());
        if (resident && residentBefore >= 0) {
            state.counters["rss_over_text"] =
                static_cast<double>(qelbench::statusKb("VmHWM") - residentBefore) * 1024 /
                static_cast<double>(text.size());
        }
    }
    cycle.startCycle(nullptr);
    beside.startCycle(nullptr);
    if (guard == Guard::kBesideFuse) {
        rmdir(point.c_str());
    }
}

void BM_ListDir(benchmark::State& state) {
    listDir(state, Guard::kOutsideACycle);
}

void BM_ListDirInCycle(benchmark::State& state) {
    listDir(state, Guard::kInACycle);
}

void BM_ListDirBesideFuse(benchmark::State& state) {
    listDir(state, Guard::kBesideFuse);
}

void BM_Find(benchmark::State& state) {
    for (auto _ : state) {
        const pid_t child = fork();
        if (child == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            execlp("find", "find", treeRoot.c_str(), "-printf",
                   "%i %f %s %m %U %G %n %A@ %T@ %C@ %l\n", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        struct rusage usage;
        if (child < 0 || wait4(child, &status, 0, &usage) != child || status != 0) {
            state.SkipWithError("find failed");
            return;
        }
        state.SetIterationTime(qelbench::cpuSeconds(usage));
    }
}

struct LinuxDirent64 {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[];
};

// The floor: the library's system calls of one listing and nothing else:
// each folder opened by its path and read with getdents64, every entry
// statx'ed, every link read.  No text is written; the only thing built is
// the path of each folder still to open.  Returns the number of entries.
size_t bareWalk(const std::string& top) {
    std::vector<std::string> pending = {top};
    std::vector<char> buffer(1 << 15);
    char target[4096];
    size_t entries = 0;
    while (!pending.empty()) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            continue;
        }
        for (;;) {
            const long got = syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
            if (got <= 0) {
                break;
            }
            for (long at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer.data() + at);
                at += entry->reclen;
                const char* name = entry->name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
                    continue;
                }
                struct statx st;
                if (statx(fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS,
                          &st) != 0) {
                    continue;
                }
                ++entries;
                if (S_ISLNK(st.stx_mode)) {
                    benchmark::DoNotOptimize(readlinkat(fd, name, target, sizeof(target)));
                } else if (S_ISDIR(st.stx_mode)) {
                    pending.push_back(dir + "/" + name);
                }
            }
        }
        close(fd);
    }
    return entries;
}

void BM_BareWalkFloor(benchmark::State& state) {
    for (auto _ : state) {
        const double start = qelbench::processCpuSeconds();
        const size_t entries = bareWalk(treeRoot);
        state.SetIterationTime(qelbench::processCpuSeconds() - start);
        benchmark::DoNotOptimize(entries);
    }
}

BENCHMARK(BM_ListDir)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_ListDirInCycle)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_ListDirBesideFuse)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_BareWalkFloor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, double> seconds;
    {
        qelbench::TreeFixture tree;
        treeRoot = tree.root();
        seconds = qelbench::runBenchmarks(argc, argv);
    }
    const double list = seconds["BM_ListDir"];
    const double find = seconds["BM_Find"];
    const double floor = seconds["BM_BareWalkFloor"];
    const int entries = qelbench::TreeFixture::kEntries;
    if (list > 0 && find > 0 && floor > 0) {
        printf("\nlisting of %d entries (%zu bytes of text), CPU time:\n", entries, listingSize);
        printf("  library %.1f ms (%.2f us/entry), find %.1f ms, bare walk %.1f ms\n", list * 1e3,
               list * 1e6 / entries, find * 1e3, floor * 1e3);
        qelbench::printRatio("library / find", "BM_ListDir", "BM_Find", 1.0);
        qelbench::printRatio("library / floor", "BM_ListDir", "BM_BareWalkFloor", 1.3);
        qelbench::printRatio("in a cycle / outside", "BM_ListDirInCycle", "BM_ListDir", 1.03);
        qelbench::printRatio("beside a FUSE mount / outside", "BM_ListDirBesideFuse",
                             "BM_ListDir", 1.03);
        printf("  peak resident memory growth / text: see rss_over_text (goal <= 2)\n");
        printf("  peak heap growth / text, room taken at once included: see peak_over_text\n");
    }
    return 0;
}
