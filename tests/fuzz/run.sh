#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan+UBSan) and runs each one
# for a bounded time from its seed corpus, tests/fuzz/corpus/<target>.
# Several targets run at once; each writes its log, its new inputs
# (corpus/<target>) and its scratch folders (tmp/<target>) into the build
# folder, never into the repository.  A finding leaves its input there as
# <target>-crash-* (or -leak-, -timeout-, -oom-), shows the end of the
# target's log and makes the script fail.
# Usage: tests/fuzz/run.sh [SECONDS [TARGET...]]
#   SECONDS  time of each target (default 30); e.g. 1800 for a long run
#   TARGET   the targets to run (default all), named as in the list below
#   QEL_FUZZ_BUILD_DIR  build folder (default build-fuzz in the repository)
#   QEL_FUZZ_JOBS       targets run at once (default three quarters of the
#                       processors)
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-30}
[ $# -gt 0 ] && shift
dir=${QEL_FUZZ_BUILD_DIR:-$root/build-fuzz}
here=$root/tests/fuzz

# target  longest input  dictionary
targets=(
    "update_envelope    8192  update.dict"
    "task_factory       4096  task.dict"
    "settings_roundtrip 4096  -"
    "mount_lines        4096  mounts.dict"
    "proc_texts         4096  proc.dict"
    "proc_tree          4096  proc.dict"
    "dir_listing        2048  -"
    "kov_wire           16384 kov.dict"
    "kovsim_service     16384 kov.dict"
    "change_texts       4096  -"
)

case "$seconds" in
    ''|*[!0-9]*) echo "run.sh: SECONDS must be a number, not '$seconds'" >&2; exit 2 ;;
esac
selected=()
for entry in "${targets[@]}"; do
    read -r name _ <<<"$entry"
    if [ $# -eq 0 ]; then
        selected+=("$entry")
        continue
    fi
    for wanted in "$@"; do
        [ "$wanted" = "$name" ] && selected+=("$entry")
    done
done
if [ ${#selected[@]} -eq 0 ] || { [ $# -gt 0 ] && [ ${#selected[@]} -ne $# ]; }; then
    echo "run.sh: unknown target among '$*' (known: $(for e in "${targets[@]}"; do read -r n _ <<<"$e"; printf '%s ' "$n"; done))" >&2
    exit 2
fi

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if [ -f "$dir/CMakeCache.txt" ] && [ ${#generator[@]} -gt 0 ] &&
   ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
fi
processors=$(nproc 2>/dev/null || echo 2)
CC=clang CXX=clang++ cmake -S "$here" -B "$dir" "${generator[@]}" >/dev/null || exit 1
programs=()
for entry in "${selected[@]}"; do
    read -r name _ <<<"$entry"
    programs+=("${name}_fuzzer")
done
cmake --build "$dir" -j "$processors" --target "${programs[@]}" || exit 1

# A quarter of the processors is left to the rest of the machine.
jobs=${QEL_FUZZ_JOBS:-$(( processors - processors / 4 ))}
[ "$jobs" -ge 1 ] 2>/dev/null || jobs=1

# run_target NAME MAXLEN DICT: one bounded run; its log in $dir/NAME.log,
# its exit status in $dir/NAME.status.
run_target() {
    local name=$1 max_len=$2 dict=$3 options=()
    local corpus=$dir/corpus/$name tmp=$dir/tmp/$name
    rm -rf "$tmp" "$dir/$name.status" "$dir/$name"-{crash,leak,timeout,oom,slow-unit}-*
    mkdir -p "$corpus" "$tmp"
    [ "$dict" != - ] && options+=(-dict="$here/$dict")
    local seeds=()
    [ -d "$here/corpus/$name" ] && seeds+=("$here/corpus/$name")
    TMPDIR=$tmp \
    ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1} \
    "$dir/${name}_fuzzer" -max_total_time="$seconds" -timeout=10 -max_len="$max_len" \
        "${options[@]}" -artifact_prefix="$dir/$name-" -print_final_stats=1 \
        "$corpus" "${seeds[@]}" >"$dir/$name.log" 2>&1
    echo $? >"$dir/$name.status"
}

echo "fuzzing ${#selected[@]} targets for $seconds s each, $jobs at a time"
running=0
for entry in "${selected[@]}"; do
    read -r name max_len dict <<<"$entry"
    if [ "$running" -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
    run_target "$name" "$max_len" "$dict" &
    running=$((running + 1))
done
wait

failed=0
for entry in "${selected[@]}"; do
    read -r name _ <<<"$entry"
    status=$(cat "$dir/$name.status" 2>/dev/null || echo "none")
    log=$dir/$name.log
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    corpus=$(ls "$dir/corpus/$name" 2>/dev/null | wc -l)
    if [ "$status" = 0 ]; then
        printf '  %-20s ok      %10s runs, corpus %s\n' "$name" "${runs:-?}" "$corpus"
    else
        failed=$((failed + 1))
        printf '  %-20s FAILED  (status %s) input: %s\n' "$name" "$status" \
            "$(ls "$dir/$name"-*-* 2>/dev/null | head -n 1)"
        grep -E 'FUZZ FINDING|ERROR: |SUMMARY: |runtime error' "$log" | head -n 5 | sed 's/^/    /'
        echo "    log: $log"
    fi
done
exit $((failed > 0))
