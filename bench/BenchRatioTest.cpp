// The interleaved measurement of BenchRatio on benchmarks whose times are
// made up: each benchmark reports a time that drifts from round to round, as
// a shared machine's speed does, and the ratios must come out of the pairs
// of each round, with their spread and verdict.
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include "BenchRatio.h"

namespace {

// Round r (0 is the warm-up round) runs at drift[r]: the machine's speed.
const double kDrift[] = {9.0, 1.0, 4.0, 2.0, 8.0, 3.0};

// Reports `factor(round)` times the round's drift, in milliseconds; the
// round is counted by the calls of this benchmark.
template <class Factor>
void driftingBenchmark(benchmark::State& state, int& calls, Factor factor) {
    const int round = calls++;
    for (auto _ : state) {
        state.SetIterationTime(kDrift[round] * factor(round) * 1e-3);
    }
}

int callsA = 0, callsB = 0, callsC = 0, callsD = 0;

void BM_A(benchmark::State& state) {
    driftingBenchmark(state, callsA, [](int) { return 2.0; });
}
void BM_B(benchmark::State& state) {
    driftingBenchmark(state, callsB, [](int) { return 1.0; });
}
// 1 and 2 times B in turn.
void BM_C(benchmark::State& state) {
    driftingBenchmark(state, callsC, [](int round) { return round % 2 == 0 ? 2.0 : 1.0; });
}
// Fails in its second counted round.
void BM_D(benchmark::State& state) {
    const int round = callsD++;
    if (round == 2) {
        state.SkipWithError("failed");
        return;
    }
    for (auto _ : state) {
        state.SetIterationTime(kDrift[round] * 1e-3);
    }
}

BENCHMARK(BM_A)->UseManualTime()->Iterations(1);
BENCHMARK(BM_B)->UseManualTime()->Iterations(1);
BENCHMARK(BM_C)->UseManualTime()->Iterations(1);
BENCHMARK(BM_D)->UseManualTime()->Iterations(1);

std::string printed(const std::string& numerator, const std::string& denominator, double goal) {
    testing::internal::CaptureStdout();
    qelbench::printRatio("x", numerator, denominator, goal);
    return testing::internal::GetCapturedStdout();
}

TEST(BenchRatioTest, RatiosComeFromThePairsOfEachRound) {
    std::vector<std::string> words = {"bench", "--benchmark_repetitions=5"};
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(&word[0]);
    }
    testing::internal::CaptureStdout();
    std::map<std::string, double> medians =
        qelbench::runBenchmarks(static_cast<int>(argv.size()), argv.data());
    testing::internal::GetCapturedStdout();
    // One warm-up round and five counted ones, each benchmark once per round.
    EXPECT_EQ(6, callsB);
    EXPECT_EQ(6, callsC);
    // The median of B's own times is the median drift of the counted rounds.
    EXPECT_DOUBLE_EQ(3e-3, medians["BM_B"]);

    // However the machine drifts, A is twice B in every pair.
    const qelbench::PairedRatio ab = qelbench::pairedRatio("BM_A", "BM_B");
    EXPECT_EQ(5u, ab.pairs);
    EXPECT_DOUBLE_EQ(2.0, ab.median);
    EXPECT_DOUBLE_EQ(2.0, ab.lowest);
    EXPECT_DOUBLE_EQ(2.0, ab.highest);
    EXPECT_DOUBLE_EQ(0.0, ab.spread());
    // C is 1, 2, 1, 2, 1 times B in the counted rounds.
    const qelbench::PairedRatio cb = qelbench::pairedRatio("BM_C", "BM_B");
    EXPECT_DOUBLE_EQ(1.0, cb.median);
    EXPECT_DOUBLE_EQ(1.0, cb.lowerQuartile);
    EXPECT_DOUBLE_EQ(2.0, cb.upperQuartile);
    EXPECT_DOUBLE_EQ(1.0, cb.spread());
    // The round in which D failed makes no pair.
    EXPECT_EQ(4u, qelbench::pairedRatio("BM_D", "BM_B").pairs);
    EXPECT_EQ(0u, qelbench::pairedRatio("BM_A", "BM_none").pairs);

    EXPECT_EQ("  ratio x = 2.00 (5 pairs, quartiles 2.00..2.00, spread 0%, range 2.00..2.00;"
              " goal <= 2.00: met)\n",
              printed("BM_A", "BM_B", 2.0));
    EXPECT_EQ("  ratio x = 2.00 (5 pairs, quartiles 2.00..2.00, spread 0%, range 2.00..2.00;"
              " goal <= 1.90: missed)\n",
              printed("BM_A", "BM_B", 1.9));
    EXPECT_EQ("  ratio x = 1.00 (5 pairs, quartiles 1.00..2.00, spread 100%, range 1.00..2.00;"
              " goal <= 1.50: spread too wide to judge)\n",
              printed("BM_C", "BM_B", 1.5));
    EXPECT_EQ("  ratio x: not measured\n", printed("BM_A", "BM_none", 1.0));
}

}  // namespace
