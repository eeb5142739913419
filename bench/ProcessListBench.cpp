// CPU cost of one read of the process list, with 1,000 extra sleeping
// processes started for the run (a third of them sharing one environment,
// some with long command lines), against
//   - ps -eo pid,ppid,uid,nlwp,comm,args over the same processes (its whole
//     process, as a user runs it; goal: the library at most 1.0 times),
//   - a floor in this binary: the library's system calls alone, opening
//     each process folder, reading stat, status and cmdline as the library
//     reads them (a page, more only while a read fills it), for filter 511
//     the environment too, and the exe link, building nothing (goal: at
//     most 1.3 times),
//   - the same read on the calling thread without deadlines (no reader
//     thread, nothing supervised): what the deadlines cost (goal: within
//     3 %).
// The read is that of a list_proc run: records, environment table and
// SHA-256, with the default filter (31) and with every bit set (511).  It
// also counts the opens of one read (each file of a process at most once)
// and reports the cost of the statistics text per process and per mount.
// All figures are CPU time (user + system), taken with getrusage.
//
//   qel_bench_proclist [--benchmark_repetitions=N ...]   (N rounds, default 7)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "BenchFixtures.h"
#include "BenchRatio.h"
#include "object/TObjectProcesses.h"
#include "object/TObjectStat.h"
#include "fs/TFileSystem.h"
#include "observer/TObserver.h"

namespace {

const int kExtraProcesses = 1000;

size_t processCount = 0;
size_t mountCount = 0;

void listRead(benchmark::State& state, uint32_t filter, bool supervised = true) {
    qel::TObserverPtr observer = boost::make_shared<qel::TObserver>();
    qel::TObjectProcesses object(1, false, filter, 1);
    object.setSupervised(supervised);
    for (auto _ : state) {
        qel::TErrorList errors;
        const double start = qelbench::processCpuSeconds();
        const bool ok = object.check(observer, errors);
        state.SetIterationTime(qelbench::processCpuSeconds() - start);
        if (!ok) {
            state.SkipWithError("read failed");
            return;
        }
    }
}

void BM_ListProc31(benchmark::State& state) {
    listRead(state, 31);
}

void BM_ListProc511(benchmark::State& state) {
    listRead(state, 511);
}

// The same reads on the calling thread, without deadlines.
void BM_ListProc31Unsupervised(benchmark::State& state) {
    listRead(state, 31, false);
}

void BM_ListProc511Unsupervised(benchmark::State& state) {
    listRead(state, 511, false);
}

void BM_Ps(benchmark::State& state) {
    for (auto _ : state) {
        const pid_t child = fork();
        if (child == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            execlp("ps", "ps", "-eo", "pid,ppid,uid,nlwp,comm,args", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        struct rusage usage;
        if (child < 0 || wait4(child, &status, 0, &usage) != child || status != 0) {
            state.SkipWithError("ps failed");
            return;
        }
        state.SetIterationTime(qelbench::cpuSeconds(usage));
    }
}

const size_t kPage = 4096;

// Reads `name` inside `dirFd` with the library's system calls and nothing
// more: one read of a page, another only while a read fills the page (a
// short read of a proc file is its end), building nothing.
void readAt(int dirFd, const char* name, char* page) {
    const int fd = openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return;
    }
    while (read(fd, page, kPage) == static_cast<ssize_t>(kPage)) {
    }
    close(fd);
}

// The floor: the system calls of the library's read of one process (its
// folder opened by path, stat, status and cmdline read, with `withEnvironment`
// the environment too, the exe link read) over the entries of /proc, with
// nothing built from what they return.
void bareLoop(benchmark::State& state, bool withEnvironment) {
    char page[kPage];
    char target[4096];
    char path[sizeof("/proc/") + sizeof(dirent::d_name)];
    for (auto _ : state) {
        const double start = qelbench::processCpuSeconds();
        DIR* proc = opendir("/proc");
        while (const struct dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
                continue;
            }
            snprintf(path, sizeof(path), "/proc/%s", entry->d_name);
            const int dirFd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dirFd < 0) {
                continue;
            }
            readAt(dirFd, "stat", page);
            readAt(dirFd, "status", page);
            readAt(dirFd, "cmdline", page);
            if (withEnvironment) {
                readAt(dirFd, "environ", page);
            }
            benchmark::DoNotOptimize(readlinkat(dirFd, "exe", target, sizeof(target)));
            close(dirFd);
        }
        if (proc != nullptr) {
            closedir(proc);
        }
        state.SetIterationTime(qelbench::processCpuSeconds() - start);
    }
}

// The floor of filter 31, and of 511, which reads the environment too.
void BM_BareLoopFloor(benchmark::State& state) {
    bareLoop(state, false);
}

void BM_BareLoopFloor511(benchmark::State& state) {
    bareLoop(state, true);
}

void BM_StatText(benchmark::State& state) {
    qel::TObserverPtr observer = boost::make_shared<qel::TObserver>();
    for (auto _ : state) {
        qel::TErrorList errors;
        std::string text;
        const double start = qelbench::processCpuSeconds();
        const bool ok = observer->readUsage(text, 1, errors);
        state.SetIterationTime(qelbench::processCpuSeconds() - start);
        if (!ok) {
            state.SkipWithError("statistics failed");
            return;
        }
    }
}

void BM_StatDisk(benchmark::State& state) {
    qel::TObserverPtr observer = boost::make_shared<qel::TObserver>();
    for (auto _ : state) {
        qel::TErrorList errors;
        std::vector<std::string> mountPoints;
        std::vector<std::string> types;
        const double start = qelbench::processCpuSeconds();
        std::string text;
        if (observer->readDrives(mountPoints, types, 1, errors)) {
            for (size_t i = 0; i < mountPoints.size(); ++i) {
                text += observer->statDrive(mountPoints[i], types[i]);
            }
        }
        state.SetIterationTime(qelbench::processCpuSeconds() - start);
        mountCount = mountPoints.size();
    }
}

void BM_StatMemory(benchmark::State& state) {
    qel::TObserverPtr observer = boost::make_shared<qel::TObserver>();
    for (auto _ : state) {
        qel::TErrorList errors;
        std::vector<std::string> lines;
        const double start = qelbench::processCpuSeconds();
        observer->readProcessesMemory(lines, 1, errors);
        state.SetIterationTime(qelbench::processCpuSeconds() - start);
        processCount = lines.size();
    }
}

BENCHMARK(BM_ListProc31)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_ListProc511)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_ListProc31Unsupervised)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_ListProc511Unsupervised)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_Ps)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_BareLoopFloor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_BareLoopFloor511)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_StatText)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_StatDisk)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_StatMemory)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

// Opens and link reads of one list read, by file path: the file system
// of the observer that reads it.  A file opened through a directory
// descriptor is named after the path that descriptor was opened with.
class CountingFileSystem : public qel::TFileSystem {
public:
    int openAt(int dirFd, const char* name, int flags) override {
        const int fd = qel::TFileSystem::openAt(dirFd, name, flags);
        std::lock_guard<std::mutex> lock(mutex);
        const std::string path = pathIn(dirFd, name);
        if (fd >= 0) {
            openPaths[fd] = path;
        }
        ++accesses[path];
        return fd;
    }
    int close(int fd) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            openPaths.erase(fd);
        }
        return qel::TFileSystem::close(fd);
    }
    ssize_t readLink(int dirFd, const char* name, char* buffer, size_t size) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++accesses[pathIn(dirFd, name)];
        }
        return qel::TFileSystem::readLink(dirFd, name, buffer, size);
    }
    // The most accesses of one path.
    int most() const {
        std::lock_guard<std::mutex> lock(mutex);
        int found = 0;
        for (const auto& entry : accesses) {
            found = std::max(found, entry.second);
        }
        return found;
    }

private:
    // Called with the lock held.
    std::string pathIn(int dirFd, const char* name) const {
        auto folder = openPaths.find(dirFd);
        return dirFd == AT_FDCWD || folder == openPaths.end() ? std::string(name)
                                                              : folder->second + "/" + name;
    }

    mutable std::mutex mutex;
    std::map<int, std::string> openPaths;
    std::map<std::string, int> accesses;
};

// The most times one file of one process was opened in one read of the list.
int mostOpensOfOneFile() {
    // Never freed: a call left behind on a probe may still use it.
    static CountingFileSystem* const counting = new CountingFileSystem();
    qel::TObserverPtr observer = boost::make_shared<qel::TObserver>();
    observer->setFileSystem(counting);
    qel::TObjectProcesses object(1, false, 511, 1);
    qel::TErrorList errors;
    object.check(observer, errors);
    return counting->most();
}

}  // namespace

int main(int argc, char** argv) {
    int most = 0;
    size_t started = 0;
    std::map<std::string, double> seconds;
    {
        qelbench::SleeperFixture sleepers(kExtraProcesses);
        started = sleepers.started();
        most = mostOpensOfOneFile();
        seconds = qelbench::runBenchmarks(argc, argv);
    }
    const double list31 = seconds["BM_ListProc31"];
    const double list511 = seconds["BM_ListProc511"];
    const double ps = seconds["BM_Ps"];
    const double floor = seconds["BM_BareLoopFloor"];
    const double floor511 = seconds["BM_BareLoopFloor511"];
    if (list31 > 0 && list511 > 0 && ps > 0 && floor > 0 && floor511 > 0) {
        printf("\nprocess list over %zu processes (%zu started here), CPU time per read:\n",
               processCount, started);
        printf("  filter 31 %.1f ms, filter 511 %.1f ms, ps %.1f ms, bare loop %.1f ms (with the "
               "environment %.1f ms)\n",
               list31 * 1e3, list511 * 1e3, ps * 1e3, floor * 1e3, floor511 * 1e3);
        qelbench::printRatio("list / ps, filter 31", "BM_ListProc31", "BM_Ps", 1.0);
        qelbench::printRatio("list / ps, filter 511", "BM_ListProc511", "BM_Ps", 1.0);
        qelbench::printRatio("list / floor, filter 31", "BM_ListProc31", "BM_BareLoopFloor", 1.3);
        qelbench::printRatio("list / floor, filter 511", "BM_ListProc511", "BM_BareLoopFloor511",
                             1.3);
        qelbench::printRatio("list / list without deadlines, filter 31", "BM_ListProc31",
                             "BM_ListProc31Unsupervised", 1.03);
        qelbench::printRatio("list / list without deadlines, filter 511", "BM_ListProc511",
                             "BM_ListProc511Unsupervised", 1.03);
    }
    printf("  most opens of one file of one process in one read: %d (goal 1)\n", most);
    const double disk = seconds["BM_StatDisk"];
    const double memory = seconds["BM_StatMemory"];
    if (processCount > 0 && mountCount > 0) {
        printf("statistics text %.2f ms: %.2f us per process, %.2f us per mount (%zu mounts)\n",
               seconds["BM_StatText"] * 1e3, memory * 1e6 / static_cast<double>(processCount),
               disk * 1e6 / static_cast<double>(mountCount), mountCount);
    }
    return 0;
}
