#!/bin/bash
# The test VM's first process (/init of its initramfs): mounts the kernel's
# file systems, binds the project's folders (/qel-vm/places) from
# /qel-vm/tree over their own paths, loads the modules the tests need, runs
# the tests listed in /qel-vm/tests.list two at a time (the VM has two
# cores), installs the
# Debian packages of /qel-vm/debs with dpkg -i and runs two cycles of the
# installed host (unless /qel-vm/no-packages exists), runs
# /qel-vm/extra/run.sh when there is one (its standard output comes back as
# the file extra.txt), and powers the machine off.  Everything it reports goes
# to the serial console in lines that begin with "QEL-VM: ", which the
# harness (scripts/vm/armvm.sh) reads:
#   QEL-VM: booted KERNEL MACHINE
#   QEL-VM: PASS|FAIL|SKIP SECONDS NAME     one a test; a failure's output
#   QEL-VM: output NAME ... QEL-VM: end NAME     follows between these
#   QEL-VM: file NAME ... QEL-VM: end NAME  a file the harness keeps
#   QEL-VM: done PASSED FAILED SKIPPED SECONDS
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root TMPDIR=/tmp LANG=C.UTF-8
umask 022

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null || true
mkdir -p /dev/pts /dev/shm /run /tmp
mount -t devpts devpts /dev/pts
# What udev would add: bash's process substitution opens /dev/fd/N.
ln -sf /proc/self/fd /dev/fd
ln -sf /proc/self/fd/0 /dev/stdin
ln -sf /proc/self/fd/1 /dev/stdout
ln -sf /proc/self/fd/2 /dev/stderr
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /run
mount -t tmpfs -o size=60% tmpfs /tmp
exec < /dev/null > /dev/console 2>&1

# The project's files at their own paths, bound from /qel-vm/tree after the
# mounts above, so that none of them hides a folder of the project.
while read -r place; do
    mkdir -p "$place" && mount --bind "/qel-vm/tree$place" "$place" ||
        echo "QEL-VM: cannot place the project's folder $place"
done < /qel-vm/places

poweroff_now() {
    sync
    echo o > /proc/sysrq-trigger
    sleep 10
    exit 1   # the kernel panics and, with panic=-1, restarts: qemu -no-reboot ends
}

ldconfig
depmod -a
for module in fuse loop overlay virtio_mmio virtio_blk ext4 vfat; do
    modprobe "$module" || echo "QEL-VM: cannot load the module $module"
done
echo "QEL-VM: booted $(uname -r) $(uname -m) $(nproc) cores"

# The hostile-device figures of the end-to-end tests, sent back at the end.
mkdir -p /qel-vm/figures
export E2E_FIGURES=/qel-vm/figures/hostile-figures.txt

list=/qel-vm/tests.list
logs=/tmp/qel-vm-logs
mkdir -p "$logs"
start=$SECONDS

# run_one LINE: runs one test of the list, prints its result line and, when
# it failed, its output.
run_one() {
    local name timeout cwd command status begin kind log
    IFS=$'\t' read -r name timeout cwd command <<< "$1"
    log=$logs/${name//\//_}.log
    begin=$SECONDS
    ( cd "$cwd" && exec timeout -k 10 "$timeout" bash -c "exec $command" ) > "$log" 2>&1
    status=$?
    kind=PASS
    if [ "$status" -ne 0 ]; then
        kind=FAIL
    elif [[ $(< "$log") =~ (^|$'\n')(\[\ \ SKIPPED\ \]|skipped:\ ) ]]; then
        kind=SKIP
    fi
    # One write each, so that the lines of the two runners do not mix.
    local text="QEL-VM: $kind $((SECONDS - begin)) $name"
    if [ "$kind" = FAIL ]; then
        # The test's own lines (the log lines that a failing end-to-end test
        # prints come after them, the last of them too).
        text+=$'\n'"QEL-VM: output $name (status $status)"$'\n'"$(grep -v '^[DIWE]/' "$log" | tail -n 60)"
        text+=$'\n'"--- the last lines"$'\n'"$(tail -n 15 "$log")"$'\n'"QEL-VM: end $name"
    fi
    printf '%s\n' "$text"
}
export -f run_one
export list logs

xargs -r -d '\n' -P 2 -n 1 bash -c 'run_one "$1"' run_one < "$list" > /tmp/qel-vm-results.txt &
runner=$!
# The results go to the console as they come.
tail -n +1 -f --pid="$runner" /tmp/qel-vm-results.txt &
wait "$runner"
sleep 1

# run_step NAME OUT LOG COMMAND...: runs one step after the tests, its
# standard output to OUT and its standard error to LOG (they may be the
# same file), and prints its result line as a test's; when it failed, the
# last lines of LOG follow.
run_step() {
    local name=$1 out=$2 log=$3 begin status kind=PASS
    shift 3
    begin=$(date +%s)
    : > "$out"
    : > "$log"
    "$@" >> "$out" 2>> "$log"
    status=$?
    [ "$status" -eq 0 ] || kind=FAIL
    echo "QEL-VM: $kind $(( $(date +%s) - begin )) $name" | tee -a /tmp/qel-vm-results.txt
    if [ "$kind" = FAIL ]; then
        echo "QEL-VM: output $name"
        tail -n 80 "$log"
        echo "QEL-VM: end $name"
    fi
}

# The packages, installed on the VM's root, and two cycles of the installed
# host against the installed kov-sim.
if [ ! -e /qel-vm/no-packages ]; then
    run_step vm.packages_installed_two_cycles "$logs/packages.log" "$logs/packages.log" \
        bash /qel-vm/guest-packages.sh
fi

# One more command of the harness's choice, its output sent back as a file.
run_extra() (cd /qel-vm/extra && bash run.sh)
if [ -f /qel-vm/extra/run.sh ]; then
    run_step vm.extra /qel-vm/figures/extra.txt "$logs/extra.log" run_extra
fi

for figures in /qel-vm/figures/*; do
    [ -s "$figures" ] || continue
    echo "QEL-VM: file $(basename "$figures")"
    cat "$figures"
    echo "QEL-VM: end $(basename "$figures")"
done
passed=$(grep -c '^QEL-VM: PASS ' /tmp/qel-vm-results.txt)
failed=$(grep -c '^QEL-VM: FAIL ' /tmp/qel-vm-results.txt)
skipped=$(grep -c '^QEL-VM: SKIP ' /tmp/qel-vm-results.txt)
echo "QEL-VM: done $passed $failed $skipped $((SECONDS - start))"
poweroff_now
