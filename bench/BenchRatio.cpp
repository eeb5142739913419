#include "BenchRatio.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "dlog.h"

namespace qelbench {

namespace {

void dropLine(void*, log_id_t, int, const char*, const char*) {}

class TimeReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal.
    TimeReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) {
                continue;
            }
            const std::string& name = run.run_name.function_name;
            const double time =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            auto it = seconds.find(name);
            if (it == seconds.end() || time < it->second) {
                seconds[name] = time;
            }
        }
    }

    std::map<std::string, double> seconds;
};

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

FormattedLog::~FormattedLog() {
    dlog_set_discard(1);
}

std::map<std::string, double> runBenchmarks(int argc, char** argv) {
    dlog_set_hook(dropLine, nullptr);
    dlog_set_discard(1);
    std::vector<char*> args(argv, argv + argc);
    bool repetitionsGiven = false;
    for (char* arg : args) {
        repetitionsGiven |= strncmp(arg, "--benchmark_repetitions", 23) == 0;
    }
    std::string repetitions = "--benchmark_repetitions=5";
    if (!repetitionsGiven) {
        args.insert(args.begin() + 1, &repetitions[0]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        exit(1);
    }
    TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.seconds;
}

}  // namespace qelbench
