#!/usr/bin/env bash
# Builds the update-envelope fuzz target (clang, libFuzzer, ASan+UBSan) and
# runs it for a bounded time from the seed corpus in tests/fuzz/corpus.
# New inputs go to the build folder, never into the repository; a crash
# leaves its input there as crash-* and makes the script fail.
# Usage: tests/fuzz/run.sh [SECONDS]   (default 60)
#   QEL_FUZZ_BUILD_DIR  build folder (default build-fuzz in the repository)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
dir=${QEL_FUZZ_BUILD_DIR:-$root/build-fuzz}

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if [ -f "$dir/CMakeCache.txt" ] && [ ${#generator[@]} -gt 0 ] &&
   ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
fi
CC=clang CXX=clang++ cmake -S "$root/tests/fuzz" -B "$dir" "${generator[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" --target update_envelope_fuzzer

mkdir -p "$dir/corpus"
ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1} \
"$dir/update_envelope_fuzzer" -max_total_time="$seconds" -timeout=10 -max_len=8192 \
    -dict="$root/tests/fuzz/update.dict" -artifact_prefix="$dir/" -print_final_stats=1 \
    "$dir/corpus" "$root/tests/fuzz/corpus"
