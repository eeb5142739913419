#!/usr/bin/env bash
# Mounts that the table read at a cycle's start does not place, met by the
# real library, beside a file system that is slow, not hung.  In the test's
# mount and pid namespaces qel-hostile-fs is mounted four times:
#  - "slow" answers every call 1.5 s late: listing its folder of 40 files
#    would take a minute; its budget of 10 s ends it with "Too slow: " +
#    the mount, and the next cycles give it one wait (2 s);
#  - "late" hangs, and is mounted inside a listed folder once the first
#    cycle has started;
#  - "renamed" hangs, and the folder holding it is renamed into a listed
#    folder once the first cycle has started;
#  - "other" hangs, in a mount namespace of its own, reached only through
#    /proc/PID/root (the listing "/proc/*/root" + its mount point).
# The hung mounts are root's, as is the process list beside them: while a
# fourth call of root's is stuck, the list's reads of root's command lines
# meet the ceiling of root's share and have their records.
# Each cycle ends within its bound, later ones sooner; every listing arrives
# with what answered; each mount that did not answer has its record, once a
# cycle (what the listing of "/proc/*/root..." records of a path it could
# not match is the pattern expander's); the host keeps at most the stated
# probe threads.
source "$(dirname "$0")/lib.sh" "$1"
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root (FUSE mounts in a mount namespace of their own)"
    exit 0
fi
hostile=$E2E_TOOLS_OUT/qel-hostile-fs
[ -x "$hostile" ] || fail "no qel-hostile-fs in $E2E_TOOLS_OUT"
[ -e /dev/fuse ] || { echo "skipped: no /dev/fuse"; exit 0; }

slow=$E2E_WORK/slow late=$E2E_WORK/late listed=$E2E_WORK/listed away=$E2E_WORK/away
other=$E2E_WORK/other
mkdir -p "$slow" "$late/fuse" "$listed" "$away/holder/fuse" "$other"
printf 'late\n' > "$late/file"
printf 'listed\n' > "$listed/file"
printf 'held\n' > "$away/holder/file"
echo "delay=1500" > "$E2E_WORK/slow.control"
for name in late renamed other; do echo all > "$E2E_WORK/$name.control"; done

seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 7);
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":6,\"settings\":{\"dir\":\"$slow/many\"}}');
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":9,\"settings\":{\"dir\":\"/proc/*/root$other\"}}');
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":7,\"settings\":{\"dir\":\"$late\",\"depth\":2}}');
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":8,\"settings\":{\"dir\":\"$listed\",\"depth\":3}}');
insert into tasks (task) values ('{\"taskType\":\"list_proc\",\"id\":10}');"

# Inside the namespaces: mounts "slow", "renamed" and "other", runs qel-host
# for three cycles, timing each from its start to "I'm finishing!"; at the
# first cycle's start mounts "late" and renames the folder holding
# "renamed"; counts the host's probe threads after the cycles; lets the file
# systems answer again and takes everything down.
driver=$E2E_WORK/driver.py
cat > "$driver" <<'PY'
import json, os, subprocess, sys, time
from hostile_driver import (hostile_fs, mounted, run_cycles, thread_names, wait_exit, wait_for,
                            without_openat2)
work, hostile, slow, late, listed, away, other, log, memory = sys.argv[1:10]
host = sys.argv[10:]
# Without openat2 the rename is met on its own: "late" is mounted before
# the cycle, so that no change of the table tells of the rename.
alone = bool(os.environ.get("E2E_WITHOUT_OPENAT2"))
if alone:
    host = without_openat2(host)

def daemon(control, point, *first, env=None):
    return hostile_fs(hostile, work + "/%s.control" % control, point, control, *first, env=env)

# The slow one holds a folder of 40 files.
daemons = [daemon("slow", slow, env=dict(os.environ, QEL_HOSTILE_MANY="40")),
           daemon("renamed", away + "/holder/fuse"),
           daemon("other", other, "--own-namespace")]
if alone:
    daemons.append(daemon("late", late + "/fuse"))
wait_for("the mounts", lambda: mounted(slow) and mounted(away + "/holder/fuse") and
         (not alone or mounted(late + "/fuse")))
# The namespace of its own: mounted there, not here.
wait_for("the other namespace's mount", lambda: any(
    line.split()[4] == other for line in open("/proc/%d/mountinfo" % daemons[2].pid)))
assert not mounted(other)

changed, probes = False, []
def change_once(line):
    global changed
    if line.endswith("> [SECURE_LOG] Starting qelThread..") and not changed:
        # After the table was read: a new mount, a renamed folder.
        time.sleep(0.2)
        if not alone:
            daemons.append(daemon("late", late + "/fuse"))
            wait_for("the late mount", lambda: mounted(late + "/fuse"))
        os.rename(away + "/holder", listed + "/holder")
        changed = True
def count_probes(proc):
    probes.append(thread_names(proc.pid).count("qel-probe"))
proc, cycles = run_cycles(host + ["--memory", memory], log, 3, 90,
                          on_line=change_once, on_cycle=count_probes)
for name in ("slow", "late", "renamed", "other"):
    open(work + "/%s.control" % name, "w").close()
status = wait_exit(proc)
for point in (slow, listed + "/holder/fuse", late + "/fuse"):
    subprocess.run(["umount", "-l", point])
for d in daemons:
    d.terminate()
    d.wait()
json.dump({"cycles": cycles, "status": status, "probes": probes,
           "other": daemons[2].pid}, open(work + "/driver.json", "w"))
PY

kov_sim_start
(
    export LD_LIBRARY_PATH=$E2E_OUT
    E2E_PID_NS=1 DLOG_FILE=$E2E_LOG \
        in_namespace python3 "$driver" "$E2E_WORK" "$hostile" "$slow" "$late" "$listed" "$away" \
            "$other" "$E2E_LOG" "$E2E_WORK/memory" "${E2E_HOST[@]}" --checks 3 --interval 22000
) || fail "the driver failed"
kov_sim_stop

sqlite3 -json "$KOV_SIM_DB" "select kind, text from reports order by id;" > "$E2E_WORK/reports.json"
sqlite3 -json "$KOV_SIM_DB" "select type, description, data from contents order by id;" \
    > "$E2E_WORK/contents.json"
python3 - "$E2E_WORK" "$slow" "$late" "$listed" "$other" <<'PY' ||
import json, sys
work, slow, late, listed, other = sys.argv[1:6]
driver = json.load(open(work + "/driver.json"))
assert driver["status"] == 0, driver
cycles = driver["cycles"]
assert len(cycles) == 3, cycles
# The first: the slow mount's 10 s, one wait of 2 s for each hung mount.
assert cycles[0] < 20000, cycles
# Later: one wait for the slow mount; the hung ones answer at once.
assert all(c < 5000 for c in cycles[1:]), cycles
# Stuck calls: one a hung mount, and a slow call that may still be pending.
assert all(p <= 5 for p in driver["probes"]), driver["probes"]

reports = json.load(open(work + "/reports.json"))
contents = json.load(open(work + "/contents.json"))
cycle_reports = [json.loads(r["text"]) for r in reports if r["kind"] == 602]
assert len(cycle_reports) == 3, [r["kind"] for r in reports]
listings = {c["description"]: c["data"] for c in contents if c["type"] == "list_dir"}
assert "\nfile " in listings[late + " "], listings
assert "[%s/holder]\nfile " % listed in listings[listed + " "], listings
assert any(c["type"] == "list_proc" for c in contents), contents
hidden = "/proc/%d/root%s" % (driver["other"], other)
for i, report in enumerate(cycle_reports):
    fragments = report["35"]
    tasks = {f["83"] for f in fragments if f.get("5") == 0}
    assert {7, 8, 10} <= tasks, (i, sorted(tasks))
    records = [(f["84"], f["47"]) for f in fragments if f.get("5") == "99" and "47" in f]
    for want in [(6, "Too slow: " + slow), (7, "Cannot read " + late + "/fuse"),
                 (8, "Cannot read " + listed + "/holder/fuse")]:
        assert records.count(want) == 1, (i, want, records)
    # Where the slow mount's budget ran out depends on the timing: the
    # folder or some of its entries are lost, with their records.
    assert any(r[0] == 6 and r[1].startswith("Cannot read " + slow + "/many") for r in records), \
        (i, records)
# The mount of the other namespace is never listed (its root would block).
assert not any(hidden in text for text in listings.values()), listings
PY
    fail "mounts met during the cycle not handled as expected: $(cat "$E2E_WORK/driver.json")"
read -r first later stuck < <(python3 -c 'import json,sys; d=json.load(open(sys.argv[1]))
print(d["cycles"][0], max(d["cycles"][1:]), max(d["probes"]))' "$E2E_WORK/driver.json")
peak=$(host_peak_kb "$E2E_WORK/memory")
label=${E2E_MOUNTS_LABEL:-slow, late, renamed, other-ns mounts}
record_figure "$label, first" "$peak" "$first" "$stuck"
record_figure "$label, later" "$peak" "$later" "$stuck"
echo ok
