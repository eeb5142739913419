// Counts the bytes the program holds through operator new, so a benchmark
// can report how much a call's heap use grows at its peak.  Linking this
// file replaces the global operator new and delete.
#ifndef QEL_BENCH_HEAPCOUNTER_H_
#define QEL_BENCH_HEAPCOUNTER_H_

namespace qelbench {

// Bytes held now.
long long heapInUse();
// The most bytes held since the last resetHeapPeak.
long long heapPeak();
void resetHeapPeak();

}  // namespace qelbench

#endif  // QEL_BENCH_HEAPCOUNTER_H_
