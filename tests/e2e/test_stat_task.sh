#!/usr/bin/env bash
# The "stat" task of the real library against kov-sim, in a private pid
# namespace with a fixture mount table over /proc/1/mounts: the statistics
# text goes out as a report of kind 8; its disk lines follow the mount
# table's permanent file systems, with the figures that `stat -f` and
# findmnt give for the same mount points; its memory lines are the
# namespace's processes as ps sees them; the cycle report's fragment of the
# task carries the text's hash.  A table without a permanent file system
# makes the run fail with a service-log record.
source "$(dirname "$0")/lib.sh" "$1"
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root (a process of another user in the namespace)"
    exit 0
fi

seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 9);
insert into tasks (task) values ('{\"taskType\":\"stat\",\"id\":5}');
insert into tasks (task) values ('{\"taskType\":\"update\"}');"

# Mount points inside the namespace: a small tmpfs nobody writes to (its
# free counts stay put), a read-only bind mount, a directory on the same
# device line as "/" (a second mount of one device) and a path that does
# not exist.
fixed=$E2E_WORK/fixed ro=$E2E_WORK/ro dup=$E2E_WORK/dup gone=$E2E_WORK/gone
mkdir -p "$fixed" "$ro" "$E2E_WORK/ro-source" "$dup"
cat > "$E2E_WORK/ns-setup.sh" <<EOF
mount -t tmpfs -o size=1m,nr_inodes=64 qel-fixed "$fixed"
head -c 8192 /dev/zero > "$fixed/data"
mkdir "$fixed/dir"
mount --bind "$E2E_WORK/ro-source" "$ro"
mount -o remount,bind,ro "$ro"
EOF
mounts=$E2E_WORK/mounts
cat > "$mounts" <<EOF
/dev/qel-root / ext4 rw 0 0
proc /proc proc rw 0 0
sysfs /sys sysfs rw 0 0
tmpfs /run tmpfs rw 0 0
none /none ext4 rw 0 0
rootfs / rootfs rw 0 0
/dev/qel-short /short
/dev/qel-fixed $fixed btrfs rw 0 0
/dev/qel-root $dup squashfs rw 0 0
/dev/qel-ro $ro xfs ro 0 0
/dev/qel-gone $gone f2fs rw 0 0
EOF

# 1. One cycle; the library waits at the start of the task while the
# namespace's processes and file systems are recorded.  The host's pause
# after its check runs on while it is stopped for the snapshot, so it is
# long enough for a slow (emulated) machine to take the snapshot and still
# finish the cycle before the host shuts down.
kov_sim_start
E2E_BINDS="$mounts:/proc/1/mounts" E2E_NS_SETUP=$E2E_WORK/ns-setup.sh \
DLOG_STALL_ON="Execute the task #5 stat" DLOG_STALL_MS=400 \
    run_host_among_processes --snapshot-on "Execute the task #5 stat" \
        --statfs / --statfs "$fixed" --statfs "$ro" -- --settle "$E2E_SETTLE_MS" --checks 1 --interval 5000 ||
    fail "qel-host exited with $?"
reports=$E2E_WORK/reports.json
sqlite3 -json "$KOV_SIM_DB" "select kind, text from reports order by id;" > "$reports"
[ "$(sqlite3 "$KOV_SIM_DB" "select count(*) from contents;")" -eq 0 ] ||
    fail "the statistics went through the content check"
# The expected log lines, worked out from what the service received.
lines=$E2E_WORK/expected-lines
python3 - "$reports" "$E2E_WORK/population.json" "$fixed" "$ro" "$gone" "$E2E_ODD_NAME" \
    > "$lines" <<'PY' ||
import hashlib, json, sys

reports = json.load(open(sys.argv[1]))
population = json.load(open(sys.argv[2]))
fixed, ro, gone, odd_name = sys.argv[3:7]
assert [r["kind"] for r in reports] == [8, 602], [r["kind"] for r in reports]
text = reports[0]["text"]
during = population["during"]
assert during is not None, "no snapshot at the start of the task"

disk, memory = text.split("\n\nmemory usage:\n")
disk_lines = disk.split("\n")
assert disk_lines[0] == "disk usage:", disk_lines
kept = [("/", "ext4"), (fixed, "btrfs"), (ro, "xfs"), (gone, "f2fs")]
assert [tuple(l.split(" ")[:2]) for l in disk_lines[1:]] == kept, disk_lines
assert disk_lines[4] == gone + " f2fs error:2", disk_lines[4]
labels = ["sid", "bs", "fbs", "b", "bf", "ba", "fn", "ff", "fa"]
figure_texts = []
for line, (path, _) in zip(disk_lines[1:4], kept):
    words = line.split(" ")[2:]
    figure_texts.append(" ".join(words))
    assert len(words) == 10 and words[9] == ("ro" if during["statfs"][path]["ro"] else "rw"), line
    got = {}
    for word, label in zip(words, labels):
        name, _, value = word.partition(":")
        assert name == label and value.isdigit(), (line, word)
        got[label] = int(value)
    st = {k: int(v, 16 if k == "fsid" else 10) for k, v in during["statfs"][path].items()
          if k != "ro"}
    # stat -f shows the two words of the file-system id as one number,
    # the first word in the high half; the library writes the first word.
    want = {"sid": st["fsid"] >> 32, "bs": st["bsize"], "fbs": st["frsize"], "b": st["blocks"],
            "fn": st["files"]}
    if path == fixed:   # nothing changes there: every figure must agree
        want.update(bf=st["bfree"], ba=st["bavail"], ff=st["ffree"], fa=st["ffree"])
        assert got["ff"] < got["fn"] and got["bf"] < got["b"], line
    for label, value in want.items():
        assert got[label] == value % 2**32, (line, label, value)
assert during["statfs"][ro]["ro"] and not during["statfs"][fixed]["ro"]

# The memory part: one line per process of the namespace, by pid.
procs = during["procs"]
assert memory.endswith("\n"), memory[-20:]
memory_lines = memory[:-1].split("\n")
pids = [int(l.split(" ", 1)[0]) for l in memory_lines]
assert during["ps"] not in pids, "snapshot taken while the memory lines were read"
assert pids == sorted(int(p) for p in procs), (pids, sorted(procs))
after = population["after"]["procs"]
roles = population["roles"]
for line in memory_lines:
    pid, rest = line.split(" ", 1)
    words = rest.split(" ")
    comm, statm = " ".join(words[:-7]), words[-7:]
    assert comm == procs[pid]["comm"], (line, procs[pid]["comm"])
    assert all(w.isdigit() for w in statm), line
    if pid in after and after[pid]["statm"] == procs[pid]["statm"]:   # a process at rest
        assert " ".join(statm) + "\n" == procs[pid]["statm"], (line, procs[pid]["statm"])
odd = [l for l in memory_lines if l.startswith("%d " % roles["odd"])]
assert len(odd) == 1 and " ".join(odd[0].split(" ")[1:-7]) == odd_name, odd
assert str(population["host"]) in procs and str(roles["odd"]) in after

# The cycle report: the task's fragment with the hash of the text.
digest = hashlib.sha256(text.encode()).hexdigest().upper()
report = json.loads(reports[1]["text"])
assert sorted(report) == ["35", "43"] and report["43"] == 9, report
(fragment,) = report["35"]
assert sorted(fragment) == ["0", "4", "41", "5", "7", "83", "84"], fragment
assert fragment["7"] == "stat" and fragment["83"] == 5 and fragment["84"] == 5, fragment
assert fragment["4"] == digest and fragment["5"] == 0, (fragment, digest)

print("D [stat] old_hash:%s new_hash:%s" % (hashlib.sha256(b"").hexdigest().upper(), digest))
print("I Reported %d bytes" % len(text.encode()))
for figures in figure_texts:
    print("W " + figures)
PY
    fail "statistics not as expected: $(cat "$reports")"
mapfile -t expected < "$lines"
expect_in_order "D Execute the task #5 stat" "D /dev/qel-root / ext4" "D /dev/qel-fixed $fixed btrfs" \
    "D /dev/qel-root $dup squashfs" "D /dev/qel-ro $ro xfs" "D /dev/qel-gone $gone f2fs" \
    "${expected[2]}" "${expected[3]}" "${expected[4]}" "W error stat $gone" \
    "${expected[0]}" "D Send to Report" "D Use KOV-3 interface" "${expected[1]}" \
    "D successfully completed." "D Execute the task #0 update" "I Report sent" "D I'm finishing!"
for skipped in "proc /proc proc" "sysfs /sys sysfs" "tmpfs /run tmpfs" "none /none ext4" \
    "rootfs / rootfs"; do
    [ "$(count_lines "D $skipped")" -eq 0 ] || fail "line \"$skipped\" not skipped"
done
kov_sim_stop

# 2. No permanent file system left in the table: the run fails with a
# service-log record of code 8, and no statistics are sent.
grep -E '^(proc|sysfs|tmpfs|none|rootfs) ' "$mounts" > "$mounts.virtual"
rm -f "$E2E_LOG" "$KOV_SIM_DB" "$KOV_SIM_DB-wal" "$KOV_SIM_DB-shm"
kov_sim_start
E2E_BINDS="$mounts.virtual:/proc/1/mounts" run_host --checks 1 --interval 1000 ||
    fail "qel-host exited with $?"
expect_in_order "D Execute the task #5 stat" "D Execute the task #0 update" \
    "W logged error for 8:5 No non-temporary fs" "I Report sent"
[ "$(count_lines "D Send to Report")" -eq 0 ] || fail "statistics sent without a file system"
[ "$(sqlite3 "$KOV_SIM_DB" "select code || '|' || task_id || '|' || message from log_entries;")" = \
    "8|5|No non-temporary fs" ] || fail "log entry not recorded"
report=$(sqlite3 "$KOV_SIM_DB" "select kind || ' ' || text from reports order by id;")
python3 - "$report" <<'PY' || fail "report not as expected: $report"
import json, sys
kind, text = sys.argv[1].split(" ", 1)
assert kind == "602", kind
(fragment,) = json.loads(text)["35"]
assert fragment["47"] == "No non-temporary fs" and fragment["84"] == 5 and fragment["4"] == 8
assert fragment["5"] == "99"
PY
kov_sim_stop
echo ok
