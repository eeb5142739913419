// Running the benchmarks of one program and collecting their times, so that
// a program can print how far the library is from its floor.
#ifndef QEL_BENCH_BENCHRATIO_H_
#define QEL_BENCH_BENCHRATIO_H_

#include <sys/resource.h>

#include <map>
#include <string>

namespace qelbench {

// Runs the registered benchmarks with the logger stand-in discarding every
// line unformatted (the platform logger's cost is not the library's), five
// repetitions unless the command line asks otherwise.  Returns the best real time per iteration of
// each benchmark function, in seconds; the best repetition is the one least
// disturbed by other load.  Exits with status 1 on an unknown argument.
std::map<std::string, double> runBenchmarks(int argc, char** argv);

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
