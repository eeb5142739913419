#!/usr/bin/env bash
# Checks that no tracked file names a path outside the repository
# (scripts/check-paths.sh), installs what is missing, then configures, builds
# and tests each flavour in its own build folder:
#   x86_64  native build                                    build-x86_64/
#   clang   native build with clang, all tests, and the     build-clang/
#           benchmarks built
#   asan    native build with AddressSanitizer and UBSan    build-asan/
#   tsan    native build with ThreadSanitizer: unit and     build-tsan/
#           lifecycle tests, no report allowed
#   armhf   32-bit ARM cross build, tests under qemu-arm    build-armhf/
#           (end-to-end core with x86_64's kov-sim)
#   armvm   the armhf build's unit tests, end-to-end core   build-armhf/,
#           and packages on a 32-bit ARM kernel under       build-armvm/
#           qemu-system-arm (scripts/vm/armvm.sh)
#   fuzz    every parser of outside input under libFuzzer   build-fuzz/
#           (clang), 30 s per target
# Usage: scripts/test.sh [FLAVOUR...]   (default: all seven)
# Every flavour runs even when an earlier one fails; the exit status is
# non-zero when any of them failed.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# First: the repository must stand alone, wherever it lies.
bash scripts/check-paths.sh || { echo "test.sh: a tracked file names a path outside the repository" >&2; exit 1; }

all_flavours=(x86_64 clang asan tsan armhf armvm fuzz)
flavours=("$@")
[ ${#flavours[@]} -gt 0 ] || flavours=("${all_flavours[@]}")
need_cross=0
for f in "${flavours[@]}"; do
    case "$f" in
        x86_64|clang|asan|tsan|fuzz) ;;
        armhf|armvm) need_cross=1 ;;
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
# For the tsan flavour: any report fails its test (exit status 66); the
# suppressions, each with its reason, cover third-party code only.  It runs
# the unit tests (every test whose name does not begin with a lower-case
# "e"), the end-to-end lifecycle tests, the hung mounts (calls left pending
# on probe threads across cycles) and the registration pause (state that
# one cycle's worker leaves to the next one's).  The memory figures of the
# other end-to-end tests do not hold under its allocator.
tsan_options="halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"
tsan_tests='^([^e]|e2e\.test_(lifecycle_.*|host_lifecycle|entry_point_sequence|shutdown_during_cycle|hung_mount|registration_pause)$)'

# The armhf flavour's end-to-end tests run the ARM qel-host and library under
# qemu-arm with the x86_64 flavour's kov-sim and qel-ruleset, brought up to
# date here; prints their folder, or nothing (and why on stderr) when there
# is no x86_64 build: then the armhf flavour runs its unit tests only.
host_tools_dir() {
    local dir=$root/build-x86_64
    if [ -f "$dir/CMakeCache.txt" ] &&
       cmake --build "$dir" -j "$jobs" --target kov-sim qel-ruleset >&2 &&
       [ -x "$dir/out/kov-sim" ] && [ -x "$dir/out/qel-ruleset" ]; then
        echo "$dir/out"
    else
        echo "test.sh: armhf: end-to-end tests skipped: no x86-64 kov-sim and qel-ruleset in" \
             "build-x86_64/out (run the x86_64 flavour first: scripts/test.sh x86_64 armhf)" >&2
    fi
}

# configure FLAVOUR DIR: runs cmake with the flavour's options.
configure() {
    local flavour=$1 dir=$2 args=()
    case "$flavour" in
        # The clang flavour also builds the benchmarks (with their test of
        # the interleaved measurement), so that they keep compiling.
        clang) args=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQEL_BUILD_BENCH=ON) ;;
        asan) args=(-DQEL_SANITIZE=ON) ;;
        tsan) args=(-DQEL_SANITIZE_THREAD=ON) ;;
        armhf) args=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake"
                     -DQEL_HOST_TOOLS_DIR="$(host_tools_dir)") ;;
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
    local env=() only=()
    [ "$flavour" = asan ] && env=(ASAN_OPTIONS="$asan_options" UBSAN_OPTIONS="$ubsan_options")
    [ "$flavour" = tsan ] && env=(TSAN_OPTIONS="$tsan_options") only=(-R "$tsan_tests")
    env "${env[@]}" ctest --test-dir "$dir" --output-on-failure --no-tests=error \
        -j "$jobs" --timeout 600 "${only[@]}" 2>&1 | tee "$log"
}

declare -A result seconds failures
total_passed=0 total_failed=0 total_skipped=0 failed_flavours=0
for flavour in "${flavours[@]}"; do
    dir=build-$flavour
    log=$(mktemp "${TMPDIR:-/tmp}/qel-ctest-$flavour.XXXXXX")
    start=$SECONDS
    rm -f "$dir/hostile-figures.txt"
    echo "=== $flavour: configure, build, test in $dir"
    if [ "$flavour" = fuzz ]; then
        # The fuzz targets under libFuzzer (clang), each for a bounded time.
        if QEL_FUZZ_BUILD_DIR="$root/$dir" bash tests/fuzz/run.sh 30; then
            result[$flavour]="ok: every target 30 s without a finding"
        else
            result[$flavour]="FAILED: a fuzz target found a fault or could not be built"
        fi
    elif [ "$flavour" = armvm ]; then
        # The armhf flavour's build (configured and built again here, which
        # costs nothing after the armhf flavour) on a 32-bit ARM kernel.
        if ! configure armhf build-armhf; then
            result[$flavour]="configure failed"
        elif ! cmake --build build-armhf -j "$jobs"; then
            result[$flavour]="build failed"
        else
            bash scripts/vm/armvm.sh build-armhf "$dir" 2>&1 | tee "$log"
            status=${PIPESTATUS[0]}
            # "armvm: 380 passed, 0 failed, 2 skipped"
            line=$(grep -E '^armvm: [0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$' "$log" | tail -n 1)
            read -r passed failed skipped < <(echo "$line" | sed -n 's/^armvm: \([0-9]*\) passed, \([0-9]*\) failed, \([0-9]*\) skipped$/\1 \2 \3/p')
            passed=${passed:-0} failed=${failed:-0} skipped=${skipped:-0}
            [ -n "$line" ] || failed=$((failed + 1))
            # "armvm: FAIL 12 e2e.test_scan"
            failures[$flavour]=$(sed -n 's/^armvm: FAIL [0-9]* //p' "$log" | tr '\n' ' ')
            total_passed=$((total_passed + passed))
            total_failed=$((total_failed + failed))
            total_skipped=$((total_skipped + skipped))
            if [ "$status" -eq 0 ] && [ -n "$line" ]; then
                result[$flavour]="ok: $passed passed, $failed failed, $skipped skipped"
            else
                result[$flavour]="FAILED (VM status $status): $passed passed, $failed failed, $skipped skipped"
            fi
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
        # "	 12 - e2e.test_scan (Failed)" under "The following tests FAILED:"
        failures[$flavour]=$(sed -n '/^The following tests FAILED:/,$s/^[[:space:]]*[0-9]* - \([^ ]*\) (.*/\1/p' "$log" | tr '\n' ' ')
        total_passed=$((total_passed + passed))
        total_failed=$((total_failed + failed))
        total_skipped=$((total_skipped + skipped))
        if [ "$status" -eq 0 ]; then
            result[$flavour]="ok: $passed passed, $failed failed, $skipped skipped"
        else
            result[$flavour]="FAILED (ctest status $status): $passed passed, $failed failed, $skipped skipped"
        fi
    fi
    if { [ "$flavour" = armhf ] || [ "$flavour" = armvm ]; } &&
       ! grep -q '^QEL_HOST_TOOLS_DIR:PATH=.' build-armhf/CMakeCache.txt 2>/dev/null; then
        result[$flavour]+=" (end-to-end skipped: no x86-64 kov-sim)"
    fi
    rm -f "$log"
    seconds[$flavour]=$((SECONDS - start))
    case "${result[$flavour]}" in ok:*) ;; *) failed_flavours=$((failed_flavours + 1)) ;; esac
done

# The size of the library as the device gets it: the armhf Release build
# (-Os, link-time optimisation), stripped; built in build-armhf-size/ when
# the armhf flavour ran.  The goal is at most 180,000 bytes.
size_line=""
if [[ " ${flavours[*]} " == *" armhf "* ]]; then
    size_dir=build-armhf-size
    mkdir -p "$size_dir"
    if cmake -S "$root" -B "$size_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
           -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake" \
           -DQEL_BUILD_TESTS=OFF -DQEL_ALLOW_DEVELOPMENT_KEY=ON > "$size_dir/size.log" 2>&1 &&
       cmake --build "$size_dir" -j "$jobs" --target qel >> "$size_dir/size.log" 2>&1 &&
       arm-linux-gnueabihf-strip -o "$size_dir/libqel-stripped.so" "$size_dir/out/libqel.so.0"; then
        size_line="libqel.so.0 armhf Release, stripped: $(stat -c %s "$size_dir/libqel-stripped.so") bytes (goal: at most 180000)"
    else
        size_line="libqel.so.0 armhf Release: the size build failed (see $size_dir/size.log)"
    fi
fi

echo
echo "=== Summary"
for flavour in "${flavours[@]}"; do
    printf '%-7s %-60s %4ss\n' "$flavour" "${result[$flavour]}" "${seconds[$flavour]}"
done
echo "tests: $total_passed passed, $total_failed failed, $total_skipped skipped"
[ -z "$size_line" ] || echo "$size_line"
for flavour in "${flavours[@]}"; do
    [ -z "${failures[$flavour]:-}" ] || echo "failed in $flavour: ${failures[$flavour]% }"
done
# Peak memory and cycle time of each hostile-device case, as the end-to-end
# tests recorded them.
for flavour in "${flavours[@]}"; do
    figures=build-$flavour/hostile-figures.txt
    [ -s "$figures" ] || continue
    echo
    echo "=== Hostile-device cases ($flavour)"
    sort "$figures"
done
if [ "$failed_flavours" -ne 0 ]; then
    echo "$failed_flavours of ${#flavours[@]} flavours failed"
    exit 1
fi
