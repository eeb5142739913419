#!/usr/bin/env bash
# Installs what is missing, then configures, builds and tests each flavour in
# its own build folder:
#   x86_64  native build                                    build-x86_64/
#   asan    native build with AddressSanitizer and UBSan    build-asan/
#   armhf   32-bit ARM cross build, tests under qemu-arm    build-armhf/
#   fuzz    update check and parser under libFuzzer, 60 s    build-fuzz/
# Usage: scripts/test.sh [FLAVOUR...]   (default: all three)
# Every flavour runs even when an earlier one fails; the exit status is
# non-zero when any of them failed.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

all_flavours=(x86_64 asan armhf fuzz)
flavours=("$@")
[ ${#flavours[@]} -gt 0 ] || flavours=("${all_flavours[@]}")
need_cross=0
for f in "${flavours[@]}"; do
    case "$f" in
        x86_64|asan|fuzz) ;;
        armhf) need_cross=1 ;;
        *) echo "test.sh: unknown flavour '$f' (known: ${all_flavours[*]})" >&2; exit 2 ;;
    esac
done

if [ "$need_cross" -eq 1 ]; then
    bash scripts/install-deps.sh || { echo "test.sh: installing dependencies failed" >&2; exit 1; }
else
    bash scripts/install-deps.sh --native-only || { echo "test.sh: installing dependencies failed" >&2; exit 1; }
fi

jobs=$(nproc 2>/dev/null || echo 2)
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

# Sanitizer run-time settings for the asan flavour: stop at the first error
# with a stack trace, and report leaks at exit.
asan_options=halt_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1:strict_init_order=1
ubsan_options=halt_on_error=1:print_stacktrace=1

# configure FLAVOUR DIR: runs cmake with the flavour's options.
configure() {
    local flavour=$1 dir=$2 args=()
    case "$flavour" in
        asan) args=(-DQEL_SANITIZE=ON) ;;
        armhf) args=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake") ;;
    esac
    # A folder set up with another generator cannot be reused.
    if [ -f "$dir/CMakeCache.txt" ] && [ ${#generator[@]} -gt 0 ] &&
       ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$dir/CMakeCache.txt"; then
        rm -rf "$dir"
    fi
    cmake -S "$root" -B "$dir" "${generator[@]}" "${args[@]}"
}

# run_ctest FLAVOUR DIR LOG: runs the flavour's tests, output also in LOG.
run_ctest() {
    local flavour=$1 dir=$2 log=$3
    local env=()
    [ "$flavour" = asan ] && env=(ASAN_OPTIONS="$asan_options" UBSAN_OPTIONS="$ubsan_options")
    env "${env[@]}" ctest --test-dir "$dir" --output-on-failure --no-tests=error \
        -j "$jobs" --timeout 600 2>&1 | tee "$log"
}

declare -A result seconds
total_passed=0 total_failed=0 total_skipped=0 failed_flavours=0
for flavour in "${flavours[@]}"; do
    dir=build-$flavour
    log=$(mktemp "${TMPDIR:-/tmp}/qel-ctest-$flavour.XXXXXX")
    start=$SECONDS
    echo "=== $flavour: configure, build, test in $dir"
    if [ "$flavour" = fuzz ]; then
        # The update check and parser under libFuzzer (clang), for a bounded time.
        if QEL_FUZZ_BUILD_DIR="$root/$dir" bash tests/fuzz/run.sh 60; then
            result[$flavour]="ok: 60 s without a finding"
        else
            result[$flavour]="FAILED: the fuzzer found a fault or could not be built"
        fi
    elif ! configure "$flavour" "$dir"; then
        result[$flavour]="configure failed"
    elif ! cmake --build "$dir" -j "$jobs"; then
        result[$flavour]="build failed"
    else
        run_ctest "$flavour" "$dir" "$log"
        status=$?
        # "100% tests passed, 0 tests failed out of 50"
        line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
        failed=$(echo "$line" | sed -n 's/.* \([0-9]*\) tests\{0,1\} failed out of.*/\1/p')
        total=$(echo "$line" | sed -n 's/.* out of \([0-9]*\).*/\1/p')
        skipped=$(grep -c -E '^[[:space:]]*[0-9]+ - .*\(Skipped\)$' "$log")
        failed=${failed:-0} total=${total:-0}
        passed=$((total - failed - skipped))
        total_passed=$((total_passed + passed))
        total_failed=$((total_failed + failed))
        total_skipped=$((total_skipped + skipped))
        if [ "$status" -eq 0 ]; then
            result[$flavour]="ok: $passed passed, $failed failed, $skipped skipped"
        else
            result[$flavour]="FAILED (ctest status $status): $passed passed, $failed failed, $skipped skipped"
        fi
    fi
    rm -f "$log"
    seconds[$flavour]=$((SECONDS - start))
    case "${result[$flavour]}" in ok:*) ;; *) failed_flavours=$((failed_flavours + 1)) ;; esac
done

echo
echo "=== Summary"
for flavour in "${flavours[@]}"; do
    printf '%-7s %-60s %4ss\n' "$flavour" "${result[$flavour]}" "${seconds[$flavour]}"
done
echo "tests: $total_passed passed, $total_failed failed, $total_skipped skipped"
if [ "$failed_flavours" -ne 0 ]; then
    echo "$failed_flavours of ${#flavours[@]} flavours failed"
    exit 1
fi
