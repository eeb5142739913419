// Cost of one run of a collected object whose 1 MiB text did not change:
// the check (hash and compare) and the send through the executor, which the
// hash list answers without the service.  The floor is one SHA-256 of the
// same text.  Both run in the same process; after the runs it prints the
// ratio run / floor (goal: at most 1.1).
//
//   qel_bench_object [--benchmark_repetitions=N ...]   (N rounds, default 7)
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "BenchRatio.h"
#include "object/TObjectDataBuffer.h"
#include "observer/TObserver.h"
#include "utils/sha256.h"

namespace {

const size_t kTextSize = 1 << 20;

std::string makeText() {
    std::string text;
    text.reserve(kTextSize);
    for (size_t i = 0; text.size() < kTextSize; ++i) {
        text += "/opt/usr/apps/" + std::to_string(i * 2654435761u) + " 4096 0755\n";
    }
    text.resize(kTextSize);
    return text;
}

// An object whose reader hands over a prepared text without copying it.
class PreparedText : public qel::TObjectDataBuffer {
public:
    PreparedText() : qel::TObjectDataBuffer(6, "list_dir", "/opt/usr/apps ", 1) {}
    bool readIntoBuffer(qel::TObserverPtr&, qel::TErrorList&) override {
        buffer.swap(pending);
        return true;
    }
    // Puts the text back where the next read finds it.
    void rewind() { pending.swap(buffer); }

    std::string pending;
};

void BM_UnchangedRun(benchmark::State& state) {
    qel::TObserverPtr observer = boost::make_shared<qel::TObserver>();
    qel::TErrorList errors;
    PreparedText object;
    object.pending = makeText();
    // The first run hashes the text, the send puts its hash in the hash list.
    object.check(observer, errors);
    observer->getHashList()->add(object.hashRef());
    object.rewind();
    for (auto _ : state) {
        // An unchanged text still goes through check and, as a changed one
        // would, the executor's heuristic path.
        bool ok = object.check(observer, errors) && observer->send(&object, errors, 0);
        object.rewind();
        if (!ok || !errors.empty()) {
            state.SkipWithError("run failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * kTextSize);
}

void BM_Sha256Floor(benchmark::State& state) {
    const std::string text = makeText();
    std::vector<unsigned char> digest;
    for (auto _ : state) {
        if (!qel::genSha256(text, digest)) {
            state.SkipWithError("digest failed");
            return;
        }
        benchmark::DoNotOptimize(digest.data());
    }
    state.SetBytesProcessed(state.iterations() * kTextSize);
}

BENCHMARK(BM_UnchangedRun)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sha256Floor)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, double> seconds = qelbench::runBenchmarks(argc, argv);
    const double run = seconds["BM_UnchangedRun"];
    const double floor = seconds["BM_Sha256Floor"];
    if (run > 0 && floor > 0) {
        printf("\nunchanged 1 MiB text: check + send %.1f us, one SHA-256 %.1f us\n", run * 1e6,
               floor * 1e6);
        qelbench::printRatio("run / floor", "BM_UnchangedRun", "BM_Sha256Floor", 1.1);
    }
    return 0;
}
