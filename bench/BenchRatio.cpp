/*
 * Fills one table of times, indexed by benchmark function and round, and works out medians and
 * ratios from it. runBenchmarks empties the table, then calls Google Benchmark once per round with
 * a RoundReporter that stores each result under the current round. pairedRatio and printRatio only
 * read what the last run left, so they must come after it. The round index is what pairs two
 * benchmarks, so a failed round has to keep its place and must not be closed up.
 */
#include "BenchRatio.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>

#include "dlog.h"

namespace qelbench {

namespace {

const int kDefaultRounds = 7;

void dropLine(void*, log_id_t, int, const char*, const char*) {}

// The times of each benchmark function, by round: times[name][round], in
// seconds per iteration; a negative time marks a round it did not run in.
std::map<std::string, std::vector<double>> times;

class RoundReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal.
    RoundReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    // The machine and the column heads once, not in every round.
    bool ReportContext(const Context& context) override {
        // Returning true without printing lets the round go on; false would make Google Benchmark
        // skip its benchmarks.
        if (contextShown_) {
            return true;
        }
        contextShown_ = true;
        return benchmark::ConsoleReporter::ReportContext(context);
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        // Leaving before the base class call keeps the warm-up both off the console and out of the
        // table.
        if (round_ < 0) {
            return;  // the warm-up round
        }
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) {
                continue;
            }
            std::vector<double>& rounds = times[run.run_name.function_name];
            // Fills skipped rounds with -1: after a result in round 0 and a failure in round 1,
            // round 2 grows the vector to three and marks slot 1. A failure in the last rounds
            // leaves the vector short instead.
            rounds.resize(static_cast<size_t>(round_) + 1, -1);
            // The adjusted time is per iteration in the run's own unit; 3 ms divided by the
            // multiplier 1000 is stored as 0.003.
            rounds[static_cast<size_t>(round_)] =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
    }

    void startRound(int round) { round_ = round; }

private:
    bool contextShown_ = false;
    int round_ = -1;
};

// The q-quantile (0 to 1) of sorted, non-empty `values`, interpolated
// between the two nearest.
double quantile(const std::vector<double>& values, double q) {
    // Four values at q = 0.5 give position 1.5, halfway between values[1] and values[2]; five at
    // 0.25 give exactly values[1]. An empty vector would wrap size() - 1.
    const double at = q * static_cast<double>(values.size() - 1);
    const size_t below = static_cast<size_t>(at);
    // A single value, or q = 1, has no upper neighbour to interpolate with.
    if (below + 1 >= values.size()) {
        return values.back();
    }
    const double part = at - static_cast<double>(below);
    return values[below] + (values[below + 1] - values[below]) * part;
}

// Takes a copy, so that sorting does not disturb the caller's order.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return quantile(values, 0.5);
}

// The number N of a "--benchmark_repetitions=N" argument, or -1 when
// `arg` is another one; exits on a bad N.
int roundsArgument(const char* arg) {
    static const char kFlag[] = "--benchmark_repetitions=";
    if (strncmp(arg, kFlag, sizeof(kFlag) - 1) != 0) {
        return -1;
    }
    char* end = nullptr;
    const long n = strtol(arg + sizeof(kFlag) - 1, &end, 10);
    // An empty number parses as 0 and an overflowing one as LONG_MAX, so the range check catches
    // both; "5x" stops at the x.
    if (*end != '\0' || n < 1 || n > 1000) {
        fprintf(stderr, "%s: the number of rounds must be 1 to 1000\n", arg);
        exit(1);
    }
    return static_cast<int>(n);
}

}  // namespace

double cpuSeconds(const struct rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return cpuSeconds(usage);
}

FormattedLog::FormattedLog() {
    dlog_set_discard(0);
}

// Turns discarding on whatever the state was before, so the end of an inner object would also end
// the effect of an outer one.
FormattedLog::~FormattedLog() {
    dlog_set_discard(1);
}

std::map<std::string, double> runBenchmarks(int argc, char** argv) {
    dlog_set_hook(dropLine, nullptr);
    dlog_set_discard(1);
    // The repetitions are the rounds, run here; Google Benchmark runs each
    // benchmark once per round.
    int rounds = kDefaultRounds;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        // The repetitions flag is withheld from Google Benchmark, which would otherwise repeat
        // each benchmark within every round. If it is given twice, the last one counts.
        const int n = i > 0 ? roundsArgument(argv[i]) : -1;
        if (n > 0) {
            rounds = n;
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        exit(1);
    }
    times.clear();
    RoundReporter reporter;
    for (int round = -1; round < rounds; ++round) {
        reporter.startRound(round);
        benchmark::RunSpecifiedBenchmarks(&reporter);
    }
    benchmark::Shutdown();
    printf("(%d rounds after a warm-up round, each running every benchmark in turn; "
           "times and ratios are medians over the rounds)\n", rounds);
    std::map<std::string, double> medians;
    for (const auto& entry : times) {
        std::vector<double> measured;
        for (double time : entry.second) {
            if (time >= 0) {
                measured.push_back(time);
            }
        }
        // A benchmark without a successful round gets no entry, so a caller reading it with []
        // sees 0.
        if (!measured.empty()) {
            medians[entry.first] = median(measured);
        }
    }
    return medians;
}

PairedRatio pairedRatio(const std::string& numerator, const std::string& denominator) {
    PairedRatio result;
    const auto a = times.find(numerator);
    const auto b = times.find(denominator);
    if (a == times.end() || b == times.end()) {
        return result;
    }
    std::vector<double> ratios;
    // The vectors can differ in length when one side failed in the last rounds; the missing tail
    // makes no pairs.
    for (size_t round = 0; round < a->second.size() && round < b->second.size(); ++round) {
        if (a->second[round] >= 0 && b->second[round] > 0) {
            ratios.push_back(a->second[round] / b->second[round]);
        }
    }
    if (ratios.empty()) {
        return result;
    }
    // Sorting has to wait until the pairs are formed. Ratios 1, 2, 1, 2, 1 become 1, 1, 1, 2, 2,
    // with quartiles 1 and 2 and median 1.
    std::sort(ratios.begin(), ratios.end());
    result.pairs = ratios.size();
    result.median = quantile(ratios, 0.5);
    result.lowerQuartile = quantile(ratios, 0.25);
    result.upperQuartile = quantile(ratios, 0.75);
    result.lowest = ratios.front();
    result.highest = ratios.back();
    return result;
}

void printRatio(const std::string& label, const std::string& numerator,
                const std::string& denominator, double goal) {
    const PairedRatio ratio = pairedRatio(numerator, denominator);
    if (ratio.pairs == 0) {
        printf("  ratio %s: not measured\n", label.c_str());
        return;
    }
    const char* verdict = ratio.upperQuartile <= goal  ? "met"
                          : ratio.lowerQuartile > goal ? "missed"
                                                       : "spread too wide to judge";
    printf("  ratio %s = %.2f (%zu pairs, quartiles %.2f..%.2f, spread %.0f%%, range %.2f..%.2f;"
           " goal <= %.2f: %s)\n",
           label.c_str(), ratio.median, ratio.pairs, ratio.lowerQuartile, ratio.upperQuartile,
           ratio.spread() * 100, ratio.lowest, ratio.highest, goal, verdict);
}

}  // namespace qelbench
