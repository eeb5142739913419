// What changed between two directory listings of 100,000 entries each
// (1,000 folders of 100 entries, with file times and link targets, as the
// list_dir task writes them), the second with 1,000 entries added, 1,000
// removed and 2,000 changed: qel-report changes' reading and comparing of
// both texts, against
//   - GNU diff of the two texts (its whole process, as a reader would
//     compare them by hand), the named peer,
//   - a floor in this binary: reading the two listings alone.
// Figures are CPU time (user + system).  The peak heap growth of one
// comparison is reported against the size of the two texts, at 100,000
// and at 50,000 entries, to show that it is linear in them.
// Goals: changes of 100,000 entries within 1 s; changes / diff <= 4 (diff
// only matches lines; the changes read every field of both texts);
// changes / reading <= 2.
//
//   qel_bench_changes [--benchmark_repetitions=N ...]   (N rounds, default 7)
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchRatio.h"
#include "DirListingChanges.h"
#include "HeapCounter.h"

namespace {

const int kFolders = 1000;
const int kPerFolder = 100;

struct Pair {
    std::string before, after;
};

// The listing of `folders` folders; with `changed`, every 100th entry is
// renamed (one removed, one added), every 50th has another mode and every
// 100th another size.
std::string makeListing(int folders, bool changed) {
    std::string text;
    for (int f = 0; f < folders; ++f) {
        text += "[/var/lib/app/data/folder-" + std::to_string(f) + "]\n";
        for (int e = 0; e < kPerFolder; ++e) {
            const int n = f * kPerFolder + e;
            std::string name = "entry-" + std::to_string(e) + ".conf";
            if (changed && n % 100 == 7) {
                name = "renamed-" + std::to_string(e) + ".conf";
            }
            const bool link = e % 10 == 9;
            const char* mode = link ? "0000A1FF" : "000081A4";
            if (changed && !link && n % 50 == 3) {
                mode = "000081ED";
            }
            const int size = 100 + n % 900 + (changed && n % 100 == 11 ? 1 : 0);
            text += name + " " + std::to_string(size) + " " + mode + " 0 0 1 1798937714 " +
                    std::to_string(1714564800 + n) + " 1798937714";
            if (link) {
                text += " -> entry-" + std::to_string(e - 1) + ".conf";
            }
            text += "\n";
        }
    }
    return text;
}

Pair full, half;
std::string beforeFile, afterFile;

size_t changesOf(const Pair& pair) {
    qelreport::DirListing before, after;
    std::string error;
    if (!qelreport::DirListingChanges::parse(pair.before, before, error) ||
        !qelreport::DirListingChanges::parse(pair.after, after, error)) {
        fprintf(stderr, "qel_bench_changes: %s\n", error.c_str());
        exit(1);
    }
    std::vector<qelreport::TextChange> changes;
    qelreport::DirListingChanges::compare(before, after, std::nullopt, std::nullopt, changes);
    return changes.size();
}

void measureChanges(benchmark::State& state, const Pair& pair) {
    size_t changes = 0;
    for (auto _ : state) {
        const long long heapBefore = qelbench::heapInUse();
        qelbench::resetHeapPeak();
        const double start = qelbench::processCpuSeconds();
        changes = changesOf(pair);
        state.SetIterationTime(qelbench::processCpuSeconds() - start);
        state.counters["peak_over_texts"] =
            static_cast<double>(qelbench::heapPeak() - heapBefore) /
            static_cast<double>(pair.before.size() + pair.after.size());
    }
    state.counters["changes"] = static_cast<double>(changes);
}

void BM_ListingChanges(benchmark::State& state) {
    measureChanges(state, full);
}

// Half the entries: the same peak heap growth per byte of text.
void BM_ListingChangesHalf(benchmark::State& state) {
    measureChanges(state, half);
}

void BM_ReadListingsFloor(benchmark::State& state) {
    for (auto _ : state) {
        const double start = qelbench::processCpuSeconds();
        qelreport::DirListing before, after;
        std::string error;
        benchmark::DoNotOptimize(qelreport::DirListingChanges::parse(full.before, before, error));
        benchmark::DoNotOptimize(qelreport::DirListingChanges::parse(full.after, after, error));
        state.SetIterationTime(qelbench::processCpuSeconds() - start);
    }
}

void BM_Diff(benchmark::State& state) {
    for (auto _ : state) {
        const pid_t child = fork();
        if (child == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            execlp("diff", "diff", beforeFile.c_str(), afterFile.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        struct rusage usage;
        // diff's status is 1: the texts differ.
        if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 1) {
            state.SkipWithError("diff failed");
            return;
        }
        state.SetIterationTime(qelbench::cpuSeconds(usage));
    }
}

BENCHMARK(BM_ListingChanges)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ListingChangesHalf)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Diff)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ReadListingsFloor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    full = Pair{makeListing(kFolders, false), makeListing(kFolders, true)};
    half = Pair{makeListing(kFolders / 2, false), makeListing(kFolders / 2, true)};
    char dir[] = "/tmp/qel-bench-changes.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    beforeFile = std::string(dir) + "/before";
    afterFile = std::string(dir) + "/after";
    if (!writeFile(beforeFile, full.before) || !writeFile(afterFile, full.after)) {
        fprintf(stderr, "qel_bench_changes: cannot write %s\n", dir);
        return 1;
    }
    std::map<std::string, double> seconds = qelbench::runBenchmarks(argc, argv);
    unlink(beforeFile.c_str());
    unlink(afterFile.c_str());
    rmdir(dir);
    const double changes = seconds["BM_ListingChanges"];
    const double diff = seconds["BM_Diff"];
    const double floor = seconds["BM_ReadListingsFloor"];
    const int entries = kFolders * kPerFolder;
    if (changes > 0 && diff > 0 && floor > 0) {
        printf("\nchanges between two listings of %d entries (%zu + %zu bytes), CPU time:\n",
               entries, full.before.size(), full.after.size());
        printf("  qel-report changes %.1f ms (goal < 1000 ms: %s), diff %.1f ms, reading alone "
               "%.1f ms\n",
               changes * 1e3, changes < 1.0 ? "met" : "missed", diff * 1e3, floor * 1e3);
        qelbench::printRatio("changes / diff", "BM_ListingChanges", "BM_Diff", 4.0);
        qelbench::printRatio("changes / reading", "BM_ListingChanges", "BM_ReadListingsFloor",
                             2.0);
        printf("  peak heap growth / both texts: see peak_over_texts, at %d entries "
               "(BM_ListingChanges) and %d (BM_ListingChangesHalf)\n",
               entries, entries / 2);
    }
    return 0;
}
