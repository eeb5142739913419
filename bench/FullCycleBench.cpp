// One whole check cycle on this machine's /proc (with 1,000 extra sleeping
// processes) and a 100,000-entry tree, against kov-sim:
//   - the collection kinds (list_proc, list_root_proc, list_dir with inode,
//     times and links, list_mounts, stat, update): CPU time, wall time, peak
//     resident memory and the worker's stack high-water mark, beside the
//     same collection done by ps, find -printf, df and sha256sum in the same
//     run (goal: the cycle at most 1.0 times their CPU time);
//   - scan and check_file over 250 of the tree's entries, reported apart;
//   - the steady state of a device: the same cycle again when nothing
//     changed, so nothing is sent;
//   - memory: the peak resident memory above its level before the cycle,
//     against the largest text the cycle sent (goal: at most 4 times that
//     text with the development client, which copies it to build a frame;
//     the library's own part, measured in the same cycle without a service
//     to send to, at most 2 times), and the resident memory after a cycle
//     against its level after the cycle before (goal: within 1 MB).
// Each cycle runs in a child process of its own, so that its peak resident
// memory is its own.  CPU time is user + system, from getrusage.
//
//   qel_bench_cycle [--benchmark_repetitions=N ...]   (N rounds, default 7)
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "BenchFixtures.h"
#include "BenchRatio.h"
#include "QelGlobals.h"
#include "SmallStack.h"
#include "tasks/TTaskFactory.h"
#include "tasks/TTaskManager.h"

namespace {

std::string treeRoot;
std::string workDir;

// What a child reports of its last cycle.
struct CycleFigures {
    double cpu;
    double wall;
    long peakKb;
    size_t stackBytes;
    // Resident memory before the first cycle, before the last one (after
    // the one before it) and after the last one; and of the last two its
    // anonymous part, without the pages of program files (code the cycle
    // ran for the first time).
    long startKb;
    long beforeKb;
    long afterKb;
    long anonBeforeKb;
    long anonAfterKb;
    bool ok;
};

// The worst memory figures of a benchmark's repetitions, for the summary.
struct MemoryFigures {
    double peakOverText = 0;  // (peak - before the first cycle) / largest text
    long keptKb = 0;          // after the last cycle - before it
    long keptAnonKb = 0;      // the same, anonymous memory only
    long textKb = 0;
};
std::map<std::string, MemoryFigures> memory;

// One number that a query on kov-sim's records yields, or 0.
long long recordsQuery(const char* query) {
    sqlite3* db = nullptr;
    long long value = 0;
    const std::string file = workDir + "/kov-sim.db";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            value = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
}

// The newest record of kov-sim's content checks and reports: what a run
// records comes after it.
long long lastRecord() {
    return recordsQuery(
        "select max(n) from (select coalesce(max(id), 0) as n from contents union all "
        "select coalesce(max(id), 0) from reports)");
}

// The largest text kov-sim recorded after record `since` (checked contents
// and reports of the objects, not the cycle reports), in bytes.
long long largestSentText(long long since) {
    const std::string query =
        "select coalesce(max(n), 0) from (select max(length(cast(data as blob))) as n from "
        "contents where id > " + std::to_string(since) +
        " union all select max(length(cast(text as blob))) from reports where kind != 602 and "
        "id > " + std::to_string(since) + ")";
    return recordsQuery(query.c_str());
}

double wallSeconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string collectionRules() {
    return "{\"tasks\":["
           "{\"taskType\":\"list_proc\",\"id\":1,\"settings\":{\"filter\":511}},"
           "{\"taskType\":\"list_root_proc\",\"id\":2},"
           "{\"taskType\":\"list_dir\",\"id\":3,\"settings\":{\"dir\":\"" + treeRoot +
           "\",\"depth\":4,\"inode\":1,\"fileTime\":1,\"resolveLinks\":1}},"
           "{\"taskType\":\"list_mounts\",\"id\":4,\"settings\":{\"ns\":1}},"
           "{\"taskType\":\"stat\",\"id\":5},"
           "{\"taskType\":\"update\",\"id\":6}]}";
}

std::string fileRules() {
    const std::string files = treeRoot + "/dir0/sub0/*";
    return "{\"tasks\":["
           "{\"taskType\":\"check_file\",\"id\":7,\"settings\":{\"files\":[\"" + files + "\"]}},"
           "{\"taskType\":\"scan\",\"id\":8,\"settings\":{\"files\":[\"" + files + "\"]}}]}";
}

// Runs `cycles` cycles of `rules` in a child process, with the service or
// without one; the figures are those of the last cycle.
CycleFigures runCycles(const std::string& rules, int cycles, bool withService = true) {
    CycleFigures figures = {0, 0, 0, 0, 0, 0, 0, 0, 0, false};
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return figures;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        if (!withService) {
            setenv("KOV_SIM_SOCKET", (workDir + "/no-service.sock").c_str(), 1);
        }
        boost::shared_ptr<qel::TTaskManager> manager = boost::make_shared<qel::TTaskManager>();
        CycleFigures mine = {0, 0, 0, 0, 0, 0, 0, 0, 0,
                             qel::TTaskFactory().getTasks(manager->tasks, rules, 0)};
        qel::taskManager = manager;
        // What this process freed before the fork (the fixtures' work) is
        // not the cycle's to give back.
        malloc_trim(0);
        mine.startKb = qelbench::statusKb("VmRSS");
        for (int i = 0; i < cycles && mine.ok; ++i) {
            qel::threadStarted = true;
            mine.beforeKb = qelbench::statusKb("VmRSS");
            mine.anonBeforeKb = qelbench::statusKb("RssAnon");
            const double cpu = qelbench::processCpuSeconds();
            const double wall = wallSeconds();
            mine.ok = qeltest::runOnMeteredStack([] { qel::qelThread_execute(nullptr); },
                                                 mine.stackBytes);
            mine.cpu = qelbench::processCpuSeconds() - cpu;
            mine.wall = wallSeconds() - wall;
            mine.afterKb = qelbench::statusKb("VmRSS");
            mine.anonAfterKb = qelbench::statusKb("RssAnon");
        }
        mine.peakKb = qelbench::statusKb("VmHWM");
        const bool written = write(pipeFds[1], &mine, sizeof(mine)) == sizeof(mine);
        _exit(written ? 0 : 1);
    }
    close(pipeFds[1]);
    const bool read = child > 0 && ::read(pipeFds[0], &figures, sizeof(figures)) == sizeof(figures);
    close(pipeFds[0]);
    int status = 0;
    if (child > 0) {
        waitpid(child, &status, 0);
    }
    figures.ok = figures.ok && read && status == 0;
    return figures;
}

void reportCycle(benchmark::State& state, const char* name, const std::string& rules, int cycles,
                 bool withService = true) {
    MemoryFigures& worst = memory[name];
    for (auto _ : state) {
        const long long since = lastRecord();
        const CycleFigures figures = runCycles(rules, cycles, withService);
        if (!figures.ok || figures.startKb < 0 || figures.peakKb < 0) {
            state.SkipWithError("cycle failed");
            return;
        }
        state.SetIterationTime(figures.cpu);
        state.counters["wall_ms"] = figures.wall * 1e3;
        state.counters["peak_rss_kb"] = static_cast<double>(figures.peakKb);
        state.counters["stack_kb"] = static_cast<double>(figures.stackBytes) / 1024;
        // Over its level before the first cycle, against the largest text
        // (without a service, that of the same cycle with one, run before).
        long long text = largestSentText(since);
        if (!withService) {
            text = memory["BM_CollectionCycle"].textKb * 1024LL;
        }
        const double peakOverText =
            text > 0 ? static_cast<double>(figures.peakKb - figures.startKb) * 1024 / text : 0;
        const long kept = figures.afterKb - figures.beforeKb;
        const long keptAnon = figures.anonAfterKb - figures.anonBeforeKb;
        state.counters["text_kb"] = static_cast<double>(text) / 1024;
        state.counters["peak_over_text"] = peakOverText;
        state.counters["kept_kb"] = static_cast<double>(kept);
        state.counters["kept_anon_kb"] = static_cast<double>(keptAnon);
        worst.peakOverText = std::max(worst.peakOverText, peakOverText);
        worst.keptKb = std::max(worst.keptKb, kept);
        worst.keptAnonKb = std::max(worst.keptAnonKb, keptAnon);
        worst.textKb = static_cast<long>(text / 1024);
    }
}

void BM_CollectionCycle(benchmark::State& state) {
    reportCycle(state, "BM_CollectionCycle", collectionRules(), 1);
}

// The same cycle with no service to send to: the library's own memory.
void BM_CollectionCycleNoService(benchmark::State& state) {
    reportCycle(state, "BM_CollectionCycleNoService", collectionRules(), 1, false);
}

void BM_SteadyCycle(benchmark::State& state) {
    reportCycle(state, "BM_SteadyCycle", collectionRules(), 2);
}

void BM_FileCycle(benchmark::State& state) {
    reportCycle(state, "BM_FileCycle", fileRules(), 1);
}

void BM_Tools(benchmark::State& state) {
    const std::string script =
        "ps -eo pid,ppid,uid,nlwp,comm,args | sha256sum && "
        "find '" + treeRoot + "' -printf '%i %f %s %m %U %G %n %A@ %T@ %C@ %l\\n' | sha256sum && "
        "cat /proc/1/mounts | sha256sum && df | sha256sum && "
        "cat /proc/[0-9]*/statm 2>/dev/null | sha256sum";
    for (auto _ : state) {
        const pid_t child = fork();
        if (child == 0) {
            freopen("/dev/null", "w", stdout);
            execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        struct rusage usage;
        if (child < 0 || wait4(child, &status, 0, &usage) != child || status != 0) {
            state.SkipWithError("tools failed");
            return;
        }
        state.SetIterationTime(qelbench::cpuSeconds(usage));
    }
}

BENCHMARK(BM_CollectionCycle)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_CollectionCycleNoService)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(BM_SteadyCycle)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_FileCycle)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Tools)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, double> seconds;
    {
        qelbench::TreeFixture tree;
        treeRoot = tree.root();
        workDir = qelbench::makeTempDir("qel-cyclebench");
        const std::string rules = workDir + "/scan.yar";
        FILE* file = fopen(rules.c_str(), "w");
        if (file == nullptr) {
            perror(rules.c_str());
            return 1;
        }
        fputs("rule data_file { strings: $d = \"data\" condition: $d at 0 }\n", file);
        fclose(file);
        setenv("QEL_FILESCAN_RULES", rules.c_str(), 1);
        qelbench::SleeperFixture sleepers(1000);
        qelbench::KovSimFixture service(QEL_BENCH_KOV_SIM, workDir);
        service.ctl("pack-size 100");
        seconds = qelbench::runBenchmarks(argc, argv);
    }
    qelbench::removeTree(workDir);
    const double cycle = seconds["BM_CollectionCycle"];
    const double tools = seconds["BM_Tools"];
    if (cycle > 0 && tools > 0) {
        printf("\none cycle over this machine's processes (1,000 extra) and %d entries, CPU time:\n",
               qelbench::TreeFixture::kEntries);
        printf("  collection kinds %.1f ms; ps + find + df + sha256sum %.1f ms\n", cycle * 1e3,
               tools * 1e3);
        qelbench::printRatio("cycle / tools", "BM_CollectionCycle", "BM_Tools", 1.0);
        printf("  scan and check_file of 250 entries apart: %.1f ms\n",
               seconds["BM_FileCycle"] * 1e3);
        printf("  the same cycle when nothing changed (steady state): %.1f ms\n",
               seconds["BM_SteadyCycle"] * 1e3);
        printf("  wall time, peak resident memory and the worker's stack: see wall_ms, "
               "peak_rss_kb and stack_kb\n");
    }
    const MemoryFigures& full = memory["BM_CollectionCycle"];
    const MemoryFigures& own = memory["BM_CollectionCycleNoService"];
    const MemoryFigures& steady = memory["BM_SteadyCycle"];
    if (full.textKb > 0) {
        printf("\nmemory, worst of the repetitions; largest text of the cycle %ld kB:\n",
               full.textKb);
        printf("  peak resident memory above its level before the cycle = %.2f times that text "
               "with the development client (goal <= 4)\n",
               full.peakOverText);
        printf("  the same without a service, the library's own part = %.2f times (goal <= 2)\n",
               own.peakOverText);
        printf("  resident memory after the cycle - before it: %ld kB after the first cycle "
               "(%ld kB not of program files), %ld kB after the second (%ld kB); goal: within "
               "1024 kB of the cycle before\n",
               full.keptKb, full.keptAnonKb, steady.keptKb, steady.keptAnonKb);
    }
    return 0;
}
