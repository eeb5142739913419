#!/usr/bin/env bash
# The library's figures on a 32-bit ARM kernel beside the same figures under
# user-mode emulation and natively on x86-64, so that the ratios show what
# the kernel changes (emulated time is not device time).  For each task kind
# (scripts/vm/figures-cycles.sh: one cycle of the kind alone, among 64
# processes, over a tree of 10,000 entries, ...): the worker's stack
# high-water mark and CPU time (the stack meter of tools/stackmeter) and qel-host's peak
# resident memory (--memory); then the size of the stripped library and of
# each Debian package, armhf beside x86-64.  The three places:
#   x86-64     build-x86_64, natively
#   qemu-user  build-armhf under qemu-arm -L / (with build-x86_64's kov-sim
#              and qel-ruleset, as the armhf test flavour runs)
#   armvm      build-armhf in the VM of scripts/vm/armvm.sh (a Debian
#              armmp-lpae kernel under qemu-system-arm), everything ARM
# Needs the two builds, as "scripts/test.sh x86_64 armhf" leaves them; each
# holds the project's stack meter for its machine (out/stackmeter.so, from
# tools/stackmeter).
#
# Usage: scripts/vm/figures.sh [PLACE...]   (default: x86-64 qemu-user armvm)
#   a place named again is measured again; the others' last figures in
#   build-figures/ are used
# Environment: FIGURES_REPEAT (cycles of each kind in each place, default 3:
# the table shows medians).
# Prints the table; build-figures/ keeps each place's raw figures
# (x86-64.txt, qemu-user.txt, armvm.txt), the VM's console and the logs.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
work=$root/build-figures
mkdir -p "$work"
places=("$@")
[ ${#places[@]} -gt 0 ] || places=(x86-64 qemu-user armvm)
log() { echo "figures: $*" >&2; }

for build in build-x86_64 build-armhf; do
    for file in qel-host libqel.so.0 kov-sim qel-ruleset libfilescan.so stackmeter.so; do
        [ -e "$build/out/$file" ] ||
            { log "no $build/out/$file: run scripts/test.sh x86_64 armhf first"; exit 1; }
    done
done
arm_strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' build-armhf/CMakeCache.txt)
for machine in x86_64 armhf; do
    cp "build-$machine/out/stackmeter.so" "$work/stackmeter-$machine.so"
done

for place in "${places[@]}"; do
    start=$SECONDS
    case "$place" in
        x86-64)
            FIGURES_WAIT_MS=1000 bash scripts/vm/figures-cycles.sh build-x86_64/out \
                "$work/stackmeter-x86_64.so" "$work/x86-64.txt" 2> "$work/x86-64.log" ||
                { cat "$work/x86-64.log" >&2; log "x86-64: failed"; exit 1; } ;;
        qemu-user)
            E2E_EMULATOR="qemu-arm -L /" E2E_TOOLS_OUT=build-x86_64/out FIGURES_WAIT_MS=3000 \
                bash scripts/vm/figures-cycles.sh build-armhf/out \
                "$work/stackmeter-armhf.so" "$work/qemu-user.txt" 2> "$work/qemu-user.log" ||
                { cat "$work/qemu-user.log" >&2; log "qemu-user: failed"; exit 1; } ;;
        armvm)
            # The VM runs only this (no tests, no packages' install): the
            # cycles of figures-cycles.sh with the ARM build of the shim.
            extra=$work/vm-extra
            rm -rf "$extra" && mkdir -p "$extra"
            cp "$work/stackmeter-armhf.so" "$extra/stackmeter.so"
            cat > "$extra/run.sh" <<EOF
FIGURES_WAIT_MS=5000 FIGURES_REPEAT=${FIGURES_REPEAT:-3} bash "$root/scripts/vm/figures-cycles.sh" \\
    "$root/build-armhf/out" /qel-vm/extra/stackmeter.so /tmp/armvm.txt >&2
cat /tmp/armvm.txt
EOF
            rm -f "$work/vm/extra.txt"
            QEL_VM_TESTS=none QEL_VM_EXTRA=$extra QEL_VM_QUIET_LIMIT=1500 \
                bash scripts/vm/armvm.sh build-armhf "$work/vm" > "$work/armvm.log" 2>&1 ||
                { tail -n 60 "$work/armvm.log" >&2; log "armvm: failed"; exit 1; }
            [ -s "$work/vm/extra.txt" ] || { log "armvm: no figures came back"; exit 1; }
            cp "$work/vm/extra.txt" "$work/armvm.txt"
            grep '^QEL-VM: booted' "$work/vm/console.txt" | head -n 1 | sed 's/^QEL-VM: booted //' > "$work/armvm.kernel" ;;
        *) log "unknown place $place (x86-64, qemu-user, armvm)"; exit 2 ;;
    esac
    log "$place: $((SECONDS - start)) s"
done
for place in x86-64 qemu-user armvm; do
    [ -s "$work/$place.txt" ] || { log "no figures of $place yet: scripts/vm/figures.sh $place"; exit 1; }
done

# The sizes: the library stripped as the packages hold it, and each
# package, made here with cpack from each build.
strip -o "$work/libqel-x86_64.so" build-x86_64/out/libqel.so.0
"$arm_strip" -o "$work/libqel-armhf.so" build-armhf/out/libqel.so.0
for machine in x86_64 armhf; do
    rm -rf "$work/packages-$machine"
    cpack --config "build-$machine/CPackConfig.cmake" -B "$work/packages-$machine" \
        > "$work/cpack-$machine.log" 2>&1 ||
        { cat "$work/cpack-$machine.log" >&2; log "cpack of build-$machine failed"; exit 1; }
done
{
    echo "library libqel.so.0 $(stat -c %s "$work/libqel-x86_64.so") $(stat -c %s "$work/libqel-armhf.so")"
    for deb in "$work/packages-armhf/"*_armhf.deb; do
        name=$(dpkg-deb -f "$deb" Package)
        other=$(ls "$work/packages-x86_64/${name}_"*_amd64.deb 2>/dev/null | head -n 1)
        echo "package $name $( [ -n "$other" ] && stat -c %s "$other" || echo 0) $(stat -c %s "$deb")" \
             "$( [ -n "$other" ] && dpkg-deb -f "$other" Installed-Size || echo 0)" \
             "$(dpkg-deb -f "$deb" Installed-Size)"
    done
} > "$work/sizes.txt"

python3 - "$work" <<'PY'
import statistics, sys
work = sys.argv[1]
places = ["x86-64", "qemu-user", "armvm"]
kinds = ["list_proc", "list_root_proc", "list_mounts", "list_dir", "check_file", "scan", "stat", "update"]
figures, context = {}, {}
for place in places:
    figures[place], context[place] = {}, {}
    for line in open("%s/%s.txt" % (work, place)):
        words = line.split()
        if words[0] == "context":
            context[place][words[1]] = words[2]
        elif words:
            figures[place].setdefault(words[0], []).append([int(w) for w in words[1:]])
def median(place, kind, column):
    return statistics.median(r[column] for r in figures[place][kind])
try:
    kernel = open(work + "/armvm.kernel").read().strip()
except OSError:
    kernel = "?"
repeat = len(figures["armvm"]["stat"])
print("Figures of one cycle of each task kind alone (median of %d cycles in each place)" % repeat)
print("  x86-64: native build on this machine's kernel (%s)" % open("/proc/sys/kernel/osrelease").read().strip())
print("  qemu-user: armhf build under qemu-arm on the same kernel")
print("  armvm: armhf build on a 32-bit ARM kernel (%s) under qemu-system-arm" % kernel)
print("  processes in the pid namespace of list_proc/list_root_proc: %s" %
      " / ".join(context[p].get("processes_in_namespace", "?") for p in places))
print("  mount-table lines of list_mounts: %s" % " / ".join(context[p].get("mounts", "?") for p in places))
tables = [
    ("Worker stack high-water, KiB (goal: at most 48)", 0, 1 / 1024.0, "%.1f"),
    ("qel-host peak resident memory, KiB", 2, 1, "%.0f"),
    ("Worker CPU time of the cycle, ms", 3, 1 / 1000.0, "%.1f"),
]
for title, column, scale, form in tables:
    print()
    print(title)
    print("%-15s %10s %10s %10s %12s %12s" % ("kind", "x86-64", "qemu-user", "armvm", "armvm/qemu", "armvm/x86"))
    for kind in kinds:
        v = [median(p, kind, column) * scale for p in places]
        ratio = lambda a, b: ("%.2f" % (a / b)) if b else "-"
        print("%-15s %10s %10s %10s %12s %12s" % (kind, form % v[0], form % v[1], form % v[2],
                                                   ratio(v[2], v[1]), ratio(v[2], v[0])))
    if column == 0:
        tcb = [figures[p]["stat"][0][1] for p in places]
        print("  (counted from the top of the 128 KiB stack, glibc's thread descriptor and static TLS"
              " included: %s bytes)" % " / ".join(map(str, tcb)))
    elif column == 2:
        print("  (under qemu-user the emulator's own memory is part of the figure)")
    else:
        print("  (the thread's CPU time; in the VM that includes the emulated kernel's work for it)")
print()
print("Sizes, bytes (stripped library; package files and their Installed-Size in KiB)")
print("%-26s %10s %10s %10s" % ("", "x86-64", "armhf", "armhf/x86"))
for line in open(work + "/sizes.txt"):
    words = line.split()
    a, b = int(words[2]), int(words[3])
    label = ("%s %s" % (words[0], words[1]))
    print("%-26s %10d %10d %10s" % (label, a, b, ("%.2f" % (b / a)) if a else "-"))
    if words[0] == "package":
        c, d = int(words[4]), int(words[5])
        print("%-26s %10d %10d %10s" % ("  installed (KiB)", c, d, ("%.2f" % (d / c)) if c else "-"))
PY
