// Running the benchmarks of one program and collecting their times, so that
// a program can print how far the library is from its floor and its peers.
// The compared programs are measured interleaved: the benchmarks run in
// rounds, each round running every benchmark once, in turn (A, B, A, B,
// ...), and a ratio is taken round by round, so that a machine whose speed
// drifts (a shared machine) moves both sides of each pair alike.  One thread
// uses these functions.
#ifndef QEL_BENCH_BENCHRATIO_H_
#define QEL_BENCH_BENCHRATIO_H_

#include <stddef.h>
#include <sys/resource.h>

#include <map>
#include <string>

namespace qelbench {

// Runs the registered benchmarks with the logger stand-in discarding every
// line unformatted (the platform logger's cost is not the library's): one
// warm-up round that is not counted, then seven counted rounds unless
// --benchmark_repetitions=N asks for N.  Returns the median over the rounds
// of each benchmark function's real time per iteration, in seconds; the
// times of each round stay for pairedRatio.  Exits with status 1 on an
// unknown argument.
std::map<std::string, double> runBenchmarks(int argc, char** argv);

// The ratio of two benchmark functions' times, taken in each round in which
// both ran: its median, quartiles and range over those pairs.  With no such
// round, pairs is 0 and the rest 0 too.
struct PairedRatio {
    size_t pairs = 0;
    double median = 0;
    double lowerQuartile = 0;
    double upperQuartile = 0;
    double lowest = 0;
    double highest = 0;
    // The spread: the interquartile range against the median.  Quartiles
    // rather than the range, so that one round disturbed by other load
    // does not decide it.
    double spread() const { return median > 0 ? (upperQuartile - lowerQuartile) / median : 0; }
};
PairedRatio pairedRatio(const std::string& numerator, const std::string& denominator);

// Prints one line: "  ratio LABEL = MEDIAN (N pairs, quartiles Q1..Q3,
// spread S%, range LOWEST..HIGHEST; goal <= GOAL: VERDICT)".  The verdict
// is "met" when the upper quartile meets the goal, "missed" when the lower
// one misses it, and "spread too wide to judge" when the goal lies between
// the quartiles.  Prints "  ratio LABEL: not measured" when no round ran
// both.
void printRatio(const std::string& label, const std::string& numerator,
                const std::string& denominator, double goal);

// CPU time (user + system) in seconds: of a usage record, and of this
// process so far.
double cpuSeconds(const struct rusage& usage);
double processCpuSeconds();

// While it lives, the logger stand-in formats every line (and then drops
// it), as a logger on the device would format it: for figures that include
// the cost of the library's log lines in the platform logger.
class FormattedLog {
public:
    FormattedLog();
    ~FormattedLog();
};

}  // namespace qelbench

#endif  // QEL_BENCH_BENCHRATIO_H_
