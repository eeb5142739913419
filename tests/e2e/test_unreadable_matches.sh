#!/usr/bin/env bash
# A program that an unprivileged user runs from a FUSE mount of his own,
# mounted without allow_other (qel-hostile-fs, run as user 65534 through
# fusermount3), under "scan" and "check_file" tasks of "/proc/*/exe": no
# status of that program can be had by root (EACCES), so it used to drop
# out of both tasks without a trace, every cycle.  Now each task gives the
# console record "Cannot read /proc/<pid>/exe" for it, the other processes
# are checked and scanned as ever, and nothing else is recorded.  The host
# runs as process 1's child in a pid namespace of its own, so /proc holds
# only the test's processes.
source "$(dirname "$0")/lib.sh" "$1"

hostile=$E2E_OUT/qel-hostile-fs
[ -x "$hostile" ] || fail "no qel-hostile-fs in $E2E_OUT"
command -v fusermount3 > /dev/null || { echo "skipped: no fusermount3"; exit 0; }
command -v setpriv > /dev/null || { echo "skipped: no setpriv"; exit 0; }
[ "$(id -u)" -eq 0 ] || { echo "skipped: the test mounts as root and as another user"; exit 0; }

if [ -n "${ASAN_OPTIONS:-}" ]; then
    # AddressSanitizer's dlopen does not search the library's run path.
    export LD_LIBRARY_PATH=$E2E_OUT
fi
# The user reaches his mount point, the program he runs and the file system.
chmod 755 "$E2E_WORK"
user_dir=$E2E_WORK/user
fuse=$user_dir/mnt
mkdir -p "$fuse" "$E2E_WORK/dev"
cp "$(command -v sleep)" "$user_dir/program"
cp "$hostile" "$user_dir/qel-hostile-fs"
: > "$user_dir/control"
chown -R 65534:65534 "$user_dir"
rules=$E2E_WORK/rules.yar
cat > "$rules" <<'EOF'
rule qel_e2e_nothing {
    strings: $m = "qel-e2e-unreadable-marker-found-nowhere"
    condition: $m
}
EOF

user=(setpriv --reuid 65534 --regid 65534 --clear-groups)
cat > "$E2E_WORK/inside.sh" <<EOF
set -euo pipefail
# The user's FUSE library opens /dev/fuse before it asks fusermount3 to
# mount: a node of the namespace's own lets it, as on a device where users
# may mount.
mount -t tmpfs -o mode=755 qel-dev $(printf '%q' "$E2E_WORK/dev")
mknod -m 666 $(printf '%q' "$E2E_WORK/dev/fuse") c 10 229
mount --bind $(printf '%q' "$E2E_WORK/dev/fuse") /dev/fuse
QEL_HOSTILE_EXE=$(printf '%q' "$user_dir/program") $(printf '%q ' "${user[@]}" "$user_dir/qel-hostile-fs" "$user_dir/control" "$fuse") -f -o fsname=userfs,subtype=hostile 2>/dev/null &
# Root cannot even look at the mount point: its table says when it is there.
mounted() { grep -q -F " $fuse fuse.hostile " /proc/self/mounts; }
for _ in \$(seq 1 200); do mounted && break; sleep 0.02; done
mounted || { echo "the user's file system did not mount" >&2; exit 1; }
$(printf '%q ' "${user[@]}" "$fuse/exe") 300 &
program=\$!
echo \$program > $(printf '%q' "$E2E_WORK/program.pid")
for _ in \$(seq 1 200); do
    [ "\$(readlink /proc/\$program/exe)" = $(printf '%q' "$fuse/exe") ] && break
    sleep 0.02
done
if stat -L /proc/\$program/exe > /dev/null 2>&1; then echo "root can read the user's program" >&2; exit 1; fi
$(printf '%q ' "${E2E_HOST[@]}")--settle 120000 --checks 1 --interval 1000 --memory $(printf '%q' "$E2E_WORK/host.mem")
kill \$program
fusermount3 -u $(printf '%q' "$fuse") || umount $(printf '%q' "$fuse")
EOF

seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 5);
insert into tasks (task) values ('{\"taskType\":\"scan\",\"id\":71,\"settings\":{\"files\":[\"/proc/*/exe\"]}}');
insert into tasks (task) values ('{\"taskType\":\"check_file\",\"id\":72,\"settings\":{\"files\":[\"/proc/*/exe\"]}}');
insert into tasks (task) values ('{\"taskType\":\"update\"}');"
kov_sim_start
E2E_PID_NS=1 QEL_FILESCAN_RULES=$rules DLOG_FILE=$E2E_LOG in_namespace bash "$E2E_WORK/inside.sh" ||
    fail "the cycle failed ($?)"
sqlite3 -json "$KOV_SIM_DB" "select kind, text from reports order by id;" > "$E2E_WORK/reports.json"
sqlite3 -json "$KOV_SIM_DB" "select name, arguments from calls order by id;" > "$E2E_WORK/calls.json"
kov_sim_stop
program=$(cat "$E2E_WORK/program.pid")

python3 - "$E2E_WORK" "$program" <<'PY' || fail "results not as expected"
import json, os, sys
work, program = sys.argv[1:3]
reports = json.load(open(os.path.join(work, "reports.json")))
assert [r["kind"] for r in reports] == [602], reports
fragments = json.loads(reports[0]["text"])["35"]
records = sorted((f["84"], f["4"], f["47"]) for f in fragments if "47" in f)
unreadable = "Cannot read /proc/%s/exe" % program
assert records == [(71, 0, unreadable), (72, 0, unreadable)], records
# The other programs (the namespace's shell, the file system, the host)
# are still handed to the service.
calls = json.load(open(os.path.join(work, "calls.json")))
checked = [c["arguments"] for c in calls if c["name"] == "checkFiles"]
assert len(checked) == 1 and checked[0].startswith("files=["), checked
assert int(checked[0][len("files=["):].split()[0]) >= 3, checked
PY
expect_in_order "I Enter to  the directory /proc/1" "I /proc/1/exe for wc /proc/1/exe"
peak=$(host_peak_kb "$E2E_WORK/host.mem")
record_figure "a user's program root cannot read" "$peak" "-"
echo "a user's program unreadable to root: recorded in scan and check_file, peak $peak kB"
