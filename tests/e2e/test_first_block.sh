#!/usr/bin/env bash
# A FUSE file that answers its first 4 KiB and then never answers, met by
# the real library under "check_file" and "scan", beside ordinary tasks.
# qel-hostile-fs is mounted in the test's namespace in its "firstblock"
# mode, so the file's first block arrives in time and the next read waits
# for good.  The client reads the file itself: its check is left stuck on
# its helper and a fresh client checks the other task's file; the plug-in
# never reads it itself: the library's copy of it gets no further than the
# first block and the scan of it fails.  Each cycle ends, later cycles are
# not slower, the other tasks' texts and the report arrive, and each loss
# has its record: "Cannot read" for the file check, "Scan error for" for
# the scan.  A second such file system is mounted in the first cycle, after
# the library read its mount table: the plug-in is kept from its file all
# the same (by the mount its opened descriptor lies on), and the file's
# copy fails as the first one's does.
source "$(dirname "$0")/lib.sh" "$1"
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root (a FUSE mount in the test's namespace)"
    exit 0
fi
hostile=$E2E_TOOLS_OUT/qel-hostile-fs
[ -x "$hostile" ] || fail "no qel-hostile-fs in $E2E_TOOLS_OUT"
[ -e /dev/fuse ] || { echo "skipped: no /dev/fuse"; exit 0; }
plugin=$E2E_OUT/libfilescan.so
[ -f "$plugin" ] || fail "no plug-in at $plugin"

dev=$E2E_WORK/dev fuse=$E2E_WORK/fuse other=$E2E_WORK/other late=$E2E_WORK/dev/late
mkdir -p "$dev" "$fuse" "$other/inner" "$late"
printf 'qel-e2e-plain-marker\n' > "$dev/marked.txt"
printf 'one\n' > "$other/one"
rules=$E2E_WORK/rules.yar
cat > "$rules" <<'EOF'
rule qel_e2e_plain {
  strings:
    $m = "qel-e2e-plain-marker"
  condition:
    $m
}
EOF
echo firstblock > "$E2E_WORK/fuse.control"

seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 7);
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":5,\"settings\":{\"dir\":\"$other\",\"depth\":2}}');
insert into tasks (task) values ('{\"taskType\":\"check_file\",\"id\":8,\"settings\":{\"files\":[\"$fuse/file\"]}}');
insert into tasks (task) values ('{\"taskType\":\"check_file\",\"id\":15,\"settings\":{\"files\":[\"$dev/marked.txt\"]}}');
insert into tasks (task) values ('{\"taskType\":\"scan\",\"id\":9,\"settings\":{\"files\":[\"$fuse/file\",\"$dev/marked.txt\",\"$late/file\"]}}');
insert into tasks (task) values ('{\"taskType\":\"update\"}');"

# Inside the namespace: mounts the file system, runs qel-host for three
# cycles while timing each, counts the library's threads still waiting once
# the cycles are over, then lets the file system answer and takes it down.
driver=$E2E_WORK/driver.py
cat > "$driver" <<'PY'
import json, os, subprocess, sys
from hostile_driver import hostile_fs, mounted, run_cycles, wait_exit, wait_for
work, hostile, fuse, late, log, memory = sys.argv[1:7]
host = sys.argv[7:]

daemon = hostile_fs(hostile, work + "/fuse.control", fuse, "hostile")
wait_for("the mount", lambda: mounted(fuse))

# The library's helpers that wait on something else than their own next
# call (an idle helper waits on a futex): the calls left stuck.
HELPERS = ("qel-client", "qel-plugin", "qel-reader", "qel-probe")
def stuck_threads(pid):
    names = {}
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                task = "/proc/%d/task/%s/" % (pid, tid)
                name = open(task + "comm").read().strip()
                wchan = open(task + "wchan").read().strip()
            except OSError:
                continue
            if name in HELPERS and "futex" not in wchan:
                names[name] = names.get(name, 0) + 1
    except OSError:
        pass
    return names

lateDaemon = None
def mount_late(line):
    global lateDaemon
    if line.endswith("> [SECURE_LOG] Execute the task #8 check_file") and lateDaemon is None:
        # Its check waits 2 s: time enough to mount before the scan.
        lateDaemon = hostile_fs(hostile, work + "/fuse.control", late, "late")
proc, cycles = run_cycles(host + ["--memory", memory], log, 3, 90, on_line=mount_late)
# The emulator, when there is one, runs the host as its own child.
pids = [proc.pid] + [int(p) for p in
                     open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)).read().split()]
threads = {}
for pid in pids:
    for name, n in stuck_threads(pid).items():
        threads[name] = threads.get(name, 0) + n
open(work + "/fuse.control", "w").close()
status = wait_exit(proc)
subprocess.run(["umount", "-l", fuse])
daemon.terminate()
daemon.wait()
lateMounted = lateDaemon is not None
if lateMounted:
    subprocess.run(["umount", "-l", late])
    lateDaemon.terminate()
    lateDaemon.wait()
json.dump({"cycles": cycles, "status": status, "threads": threads, "late": lateMounted},
          open(work + "/driver.json", "w"))
PY

kov_sim_start
(
    export LD_LIBRARY_PATH=$E2E_OUT QEL_FILESCAN_RULES=$rules
    DLOG_FILE=$E2E_LOG in_namespace python3 "$driver" "$E2E_WORK" "$hostile" "$fuse" "$late" \
        "$E2E_LOG" "$E2E_WORK/memory" "${E2E_HOST[@]}" --checks 3 --interval 10000
) || fail "the driver failed"
kov_sim_stop

sha() { sha256sum "$1" | cut -d' ' -f1 | tr a-f A-F; }
sqlite3 -json "$KOV_SIM_DB" "select kind, text from reports order by id;" > "$E2E_WORK/reports.json"
sqlite3 -json "$KOV_SIM_DB" "select type, description, data from contents order by id;" \
    > "$E2E_WORK/contents.json"
sqlite3 -json "$KOV_SIM_DB" "select path from file_checks order by id;" > "$E2E_WORK/checks.json"
python3 - "$E2E_WORK" "$dev" "$fuse" "$other" "$late" "$(sha "$dev/marked.txt")" <<'PY' ||
import json, sys
work, dev, fuse, other, late, marked_sha = sys.argv[1:7]
driver = json.load(open(work + "/driver.json"))
assert driver["status"] == 0, driver
cycles = driver["cycles"]
assert len(cycles) == 3, cycles
assert driver["late"], driver
# The first cycle waits three times: the client's stuck check (2 s without
# running), the first file's copy (its second read, 2 s on the probe) and
# the late file's copy (2 s on the probe: the mount table is read again
# when the late mount is made).  The later cycles meet two hung mounts and
# answer at once.
assert cycles[0] < 9000, cycles
assert cycles[1] < cycles[0] and cycles[1] < 1500, cycles
assert cycles[2] < 1500, cycles
# Left waiting: the client's check, each mount's probe read.
assert driver["threads"] == {"qel-client": 1, "qel-probe": 2}, driver["threads"]

reports = json.load(open(work + "/reports.json"))
contents = json.load(open(work + "/contents.json"))
cycle_reports = [json.loads(r["text"]) for r in reports if r["kind"] == 602]
assert len(cycle_reports) == 3, [r["kind"] for r in reports]
listings = [c for c in contents if c["type"] == "list_dir"]
assert listings and listings[0]["data"].startswith("[%s]\n" % other), listings
# The scan of the file that answered arrived; the plug-in never read the
# FUSE file (its copy was not finished).
scans = [c["data"] for c in contents if c["type"] == "scan"]
assert scans == [dev + "/marked.txt 2\n"], scans
checks = [c["path"] for c in json.load(open(work + "/checks.json"))]
assert checks.count(dev + "/marked.txt") == 3, checks

for i, report in enumerate(cycle_reports):
    assert report["43"] == 7, report
    fragments = report["35"]
    tasks = {f["83"]: f for f in fragments if f.get("5") == 0}
    assert sorted(tasks) == [5, 8, 9, 15], (i, sorted(tasks))
    # The lost file has an empty text; the other task's check its hash.
    assert tasks[8]["4"] == "", tasks[8]
    assert tasks[15]["4"] == marked_sha, tasks[15]
    records = [(f["84"], f["47"]) for f in fragments if f.get("5") == "99" and "47" in f]
    assert records == [(8, "Cannot read " + fuse + "/file"),
                       (9, "Scan error for " + fuse + "/file"),
                       (9, "Scan error for " + late + "/file")], (i, records)
PY
    fail "the first-block file not handled as expected: $(cat "$E2E_WORK/driver.json")"
expect_in_order "D Execute the task #8 check_file" "W A file check is stuck: a fresh client serves on" \
    "D Execute the task #15 check_file" "D Execute the task #9 scan" "I Report sent" \
    "D I'm finishing!"
read -r first later stuck < <(python3 -c 'import json,sys; d=json.load(open(sys.argv[1]))
print(d["cycles"][0], max(d["cycles"][1:]), sum(d["threads"].values()))' "$E2E_WORK/driver.json")
peak=$(host_peak_kb "$E2E_WORK/memory")
record_figure "FUSE file answers 4 KiB only, first cycle" "$peak" "$first" "$stuck"
record_figure "FUSE file answers 4 KiB only, later cycles" "$peak" "$later" "$stuck"
echo ok
