#!/usr/bin/env bash
# Mounts that stop answering, met by the real library: in the test's mount
# namespace qel-hostile-fs is mounted twice, as a FUSE file system that
# answers nothing (fuse.hostile) and, over a loop device, as a fuseblk one
# (the type of ntfs-3g or exfat on a USB drive) that answers statfs and
# status but never a folder or file read.  One rule set meets them with
# "stat", "list_dir" (a folder holding the first mount point, and each mount
# point itself), "check_file" and "scan", beside ordinary tasks.  Each cycle
# ends within a few seconds, later cycles at once; every other task's text
# and the cycle report arrive; the hung mounts show as their records:
# "error:110" in the statistics, "Cannot read" for the file check, "Scan error
# for" for the scan, "Cannot read" + the mount point once in each cycle for
# each listing that meets it (the mount's entry line is left out of the
# folder holding it); no file there reaches the service or the plug-in.
# A third mount answers everything but fails the reading of its folder /eio
# (EIO): listed as a sub-folder and as a configured path, each beside a
# second configured path, everything readable arrives and the failing
# folder has its record.
source "$(dirname "$0")/lib.sh" "$1"
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root (a fuseblk mount over a loop device)"
    exit 0
fi
hostile=$E2E_TOOLS_OUT/qel-hostile-fs
[ -x "$hostile" ] || fail "no qel-hostile-fs in $E2E_TOOLS_OUT"
[ -e /dev/fuse ] || { echo "skipped: no /dev/fuse"; exit 0; }
plugin=$E2E_OUT/libfilescan.so
[ -f "$plugin" ] || fail "no plug-in at $plugin"

dev=$E2E_WORK/dev                 # the folder listed: holds the FUSE mount
fuse=$dev/fuse blk=$E2E_WORK/usb other=$E2E_WORK/other ans=$E2E_WORK/answering
mkdir -p "$fuse" "$blk" "$ans" "$dev/sub" "$other/inner"
printf 'qel-e2e-plain-marker\n' > "$dev/marked.txt"
printf 'nothing\n' > "$dev/sub/file"
printf 'one\n' > "$other/one"
truncate -s 1M "$E2E_WORK/usb.img"
rules=$E2E_WORK/rules.yar
cat > "$rules" <<'EOF'
rule qel_e2e_plain {
  strings:
    $m = "qel-e2e-plain-marker"
  condition:
    $m
}
EOF
# What the two file systems do not answer (see qel-hostile-fs).
echo all > "$E2E_WORK/fuse.control"
echo "readdir read" > "$E2E_WORK/usb.control"
: > "$E2E_WORK/answering.control"
# The statistics take the mount table of process 1: a fixture naming both.
mounts=$E2E_WORK/mounts
cat > "$mounts" <<EOF
/dev/qel-root / ext4 rw 0 0
hostile $fuse fuse.hostile rw 0 0
/dev/loop-usb $blk fuseblk rw 0 0
EOF

seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 7);
insert into tasks (task) values ('{\"taskType\":\"stat\",\"id\":5}');
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":6,\"settings\":{\"dir\":\"$dev\",\"depth\":2}}');
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":7,\"settings\":{\"dir\":\"$other\",\"depth\":2}}');
insert into tasks (task) values ('{\"taskType\":\"check_file\",\"id\":8,\"settings\":{\"files\":[\"$fuse/file\",\"$dev/marked.txt\",\"$blk/file\"]}}');
insert into tasks (task) values ('{\"taskType\":\"scan\",\"id\":9,\"settings\":{\"files\":[\"$fuse/file\",\"$dev/marked.txt\",\"$blk/dir/inner\"]}}');
insert into tasks (task) values ('{\"taskType\":\"list_mounts\",\"id\":10}');
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":11,\"settings\":{\"dir\":\"$fuse\"}}');
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":12,\"settings\":{\"dir\":\"$blk\",\"depth\":2}}');
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":13,\"settings\":{\"dir\":[\"$ans\",\"$other\"],\"depth\":2}}');
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":14,\"settings\":{\"dir\":[\"$ans/eio\",\"$other\"],\"depth\":2}}');
insert into tasks (task) values ('{\"taskType\":\"update\"}');"

# Inside the namespace: mounts the three file systems, runs qel-host for three
# cycles while timing each from its start to "I'm finishing!", lets the
# file systems answer again once the host is done with its cycles, and
# takes everything down.
driver=$E2E_WORK/driver.py
cat > "$driver" <<'PY'
import json, subprocess, sys
from hostile_driver import hostile_fs, mounted, run_cycles, wait_exit, wait_for
work, hostile, fuse, blk, ans, log, memory = sys.argv[1:8]
host = sys.argv[8:]

loop = subprocess.run(["losetup", "-f", "--show", work + "/usb.img"], check=True,
                      stdout=subprocess.PIPE, text=True).stdout.strip()
daemons = [
    hostile_fs(hostile, work + "/fuse.control", fuse, "hostile"),
    # No subtype, as ntfs-3g mounts: the type is plain "fuseblk".
    subprocess.Popen([hostile, work + "/usb.control", blk, "-f", "-o",
                      "blkdev,max_threads=8,fsname=" + loop]),
    hostile_fs(hostile, work + "/answering.control", ans, "answering"),
]
points = [fuse, blk, ans]
wait_for("the mounts", lambda: all(mounted(point) for point in points))
types = {}
with open("/proc/self/mountinfo") as f:
    for line in f:
        words = line.split()
        if words[4] in points:
            types[words[4]] = words[words.index("-") + 1]

# Cycle times: from each "Starting qelThread.." to the next "I'm finishing!".
proc, cycles = run_cycles(host + ["--memory", memory], log, 3, 60)
# The host is through its cycles: let the file systems answer again, so the
# calls left pending end and the host can exit.
for name in ("fuse", "usb"):
    open(work + "/%s.control" % name, "w").close()
status = wait_exit(proc)
for daemon, point in zip(daemons, points):
    subprocess.run(["umount", "-l", point])
    daemon.terminate()
    daemon.wait()
subprocess.run(["losetup", "-d", loop])
json.dump({"cycles": cycles, "status": status, "types": types},
          open(work + "/driver.json", "w"))
PY

kov_sim_start
(
    export LD_LIBRARY_PATH=$E2E_OUT QEL_FILESCAN_RULES=$rules
    E2E_BINDS="$mounts:/proc/1/mounts" DLOG_FILE=$E2E_LOG \
        in_namespace python3 "$driver" "$E2E_WORK" "$hostile" "$fuse" "$blk" "$ans" "$E2E_LOG" \
            "$E2E_WORK/memory" "${E2E_HOST[@]}" --checks 3 --interval 5000
) || fail "the driver failed"
kov_sim_stop

sha() { sha256sum "$1" | cut -d' ' -f1 | tr a-f A-F; }
sqlite3 -json "$KOV_SIM_DB" "select kind, text from reports order by id;" > "$E2E_WORK/reports.json"
sqlite3 -json "$KOV_SIM_DB" "select type, description, data from contents order by id;" \
    > "$E2E_WORK/contents.json"
sqlite3 -json "$KOV_SIM_DB" "select path from file_checks order by id;" > "$E2E_WORK/checks.json"
python3 - "$E2E_WORK" "$dev" "$fuse" "$blk" "$other" "$ans" "$(sha "$dev/marked.txt")" <<'PY' ||
import json, sys
work, dev, fuse, blk, other, ans, marked_sha = sys.argv[1:8]
driver = json.load(open(work + "/driver.json"))
assert driver["status"] == 0, driver
assert driver["types"] == {fuse: "fuse.hostile", blk: "fuseblk", ans: "fuse.hostile"}, \
    driver["types"]
cycles = driver["cycles"]
assert len(cycles) == 3, cycles
# Two calls wait their 2 s in the first cycle (the FUSE statfs, the fuseblk
# folder read); afterwards both mounts are hung and answer at once.
assert cycles[0] < 6000, cycles
assert all(c < 1500 for c in cycles[1:]), cycles
assert all(c <= cycles[0] for c in cycles[1:]), cycles

reports = json.load(open(work + "/reports.json"))
contents = json.load(open(work + "/contents.json"))
stat_texts = [r["text"] for r in reports if r["kind"] == 8]
cycle_reports = [json.loads(r["text"]) for r in reports if r["kind"] == 602]
assert len(cycle_reports) == 3, [r["kind"] for r in reports]

# Statistics: the FUSE mount timed out at once; the fuseblk one gave its
# figures until its read hung, then it is hung too.
assert stat_texts, "no statistics sent"
disk = [t.split("\n\nmemory usage:\n")[0].split("\n") for t in stat_texts]
first = disk[0]
assert first[0] == "disk usage:" and first[1].startswith("/ ext4 sid:"), first
assert first[2] == fuse + " fuse.hostile error:110", first
assert first[3].startswith(blk + " fuseblk sid:") and " b:100 bf:40 ba:40 " in first[3], first
assert disk[-1][3] == blk + " fuseblk error:110", disk[-1]

# Listings: the folder holding the hung mount point without its entry, with
# its other entries and sub-folder; the ordinary task's listing whole.
listings = {c["description"]: c["data"] for c in contents if c["type"] == "list_dir"}
text = listings[dev + " "]
lines = text.split("\n")
assert lines[0] == "[%s]" % dev, text
names = sorted(l.split(" ")[0] for l in lines[1:lines.index("[%s/sub]" % dev)])
assert names == ["marked.txt", "sub"], text
assert "[%s/sub]\nfile " % dev in text and fuse not in text, text
assert listings[other + " "].startswith("[%s]\n" % other), listings
assert "[%s/inner]\n" % other in listings[other + " "], listings
assert any(c["type"] == "list_mounts" for c in contents), contents
# Nothing of the hung mounts themselves: neither answered a folder read.
both = ans + " " + other + " "
assert sorted(listings) == sorted([dev + " ", other + " ", both]), sorted(listings)

# The mount that answers: its folder whose read fails is left out with its
# block (its entry line stays), the configured path after it arrives whole;
# as the first configured path it leaves out only itself (its text is the
# ordinary task's, which the service already holds: see the hashes below).
whole = listings[other + " "]
text = listings[both]
assert text.endswith(whole) and text.count("[%s]\n" % other) == 1, text
lines = text[:-len(whole)].split("\n")
assert lines[0] == "[%s]" % ans, text
assert sorted(l.split(" ")[0] for l in lines[1:lines.index("[%s/dir]" % ans)]) == \
    ["dir", "eio", "file"], text
assert "[%s/dir]\ninner 8192 " % ans in text and "[%s/eio]" % ans not in text, text

# Scan: the file that answered was scanned; the two on hung mounts are not.
scans = [c["data"] for c in contents if c["type"] == "scan"]
assert scans == [dev + "/marked.txt 2\n"], scans
# The file check: only the file that answered reached the service.
checks = [c["path"] for c in json.load(open(work + "/checks.json"))]
assert checks and all(p == dev + "/marked.txt" for p in checks), checks

for i, report in enumerate(cycle_reports):
    assert report["43"] == 7, report
    fragments = report["35"]
    tasks = {f["83"]: f for f in fragments if f.get("5") == 0}
    # Every task that has a text or a check made its run.
    assert sorted(tasks) == ([5, 6, 7, 8, 9, 10, 13, 14]), (i, sorted(tasks))
    assert tasks[8]["4"] == ":%s:" % marked_sha, tasks[8]
    assert tasks[14]["4"] == tasks[7]["4"] != tasks[13]["4"], (tasks[7], tasks[13], tasks[14])
    records = [(f["84"], f["47"]) for f in fragments if f.get("5") == "99" and "47" in f]
    for want in [(8, "Cannot read " + fuse + "/file"), (8, "Cannot read " + blk + "/file"),
                 (9, "Scan error for " + fuse + "/file"),
                 (9, "Scan error for " + blk + "/dir/inner"),
                 # Each listing that meets a hung mount, once a cycle: as an
                 # entry of the folder listed, as the folder listed itself.
                 (6, "Cannot read " + fuse), (11, "Cannot read " + fuse),
                 (12, "Cannot read " + blk),
                 (13, "Cannot read " + ans + "/eio"), (14, "Cannot read " + ans + "/eio")]:
        assert records.count(want) == 1, (i, want, records)
    # Nothing else of the listings; a mount point listed alone lists nothing.
    assert [r for r in records if r[0] in (6, 7, 11, 12, 13, 14)] == [
        (6, "Cannot read " + fuse), (11, "Cannot read " + fuse), (11, "No directories found"),
        (12, "Cannot read " + blk), (12, "No directories found"),
        (13, "Cannot read " + ans + "/eio"), (14, "Cannot read " + ans + "/eio")], (i, records)
PY
    fail "hung mounts not handled as expected: $(cat "$E2E_WORK/driver.json")"
expect_in_order "D Execute the task #5 stat" "W error stat $fuse" "D Execute the task #6 list_dir" \
    "D Execute the task #8 check_file" "D Execute the task #9 scan" "I Report sent" "D I'm finishing!"
cycles=$(python3 -c 'import json,sys; c=json.load(open(sys.argv[1]))["cycles"]; print(c[0], max(c[1:]))' \
    "$E2E_WORK/driver.json")
peak=$(host_peak_kb "$E2E_WORK/memory")
record_figure "hung FUSE + fuseblk mounts, first cycle" "$peak" "${cycles% *}"
record_figure "hung FUSE + fuseblk mounts, later cycles" "$peak" "${cycles#* }"
# The folder whose read fails is listed in the same cycles, beside the hung
# mounts: the run's peak, and the longest of the later cycles.
record_figure "FUSE folder read fails (EIO), second path" "$peak" "${cycles#* }"
echo ok
