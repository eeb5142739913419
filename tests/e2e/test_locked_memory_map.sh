#!/usr/bin/env bash
# A process whose memory map stays locked, met by the process lists of the
# real library: in the test's mount and pid namespace, qel-hostile-fs is
# mounted answering no file read, and qel-maplock maps its file and faults
# the page in through /proc/self/mem while a second thread waits to change
# its map.  On a kernel that keeps the map's lock across that fault (the ARM
# kernel of the VM), every read of that process's cmdline or environ by
# anyone blocks for as long as the file system does not answer; newer
# kernels answer it at once.  Three cycles of "list_proc", "list_root_proc"
# and "list_dir": each ends within the bound, later ones no slower than the
# first, every text and the report arrive; the process shows with its
# command line where the kernel answers, and as its record where it blocks,
# never silently missing, and the other processes are listed whole.
source "$(dirname "$0")/lib.sh" "$1"
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root (a FUSE mount in the test's namespace)"
    exit 0
fi
[ -e /dev/fuse ] || { echo "skipped: no /dev/fuse"; exit 0; }
hostile=$E2E_TOOLS_OUT/qel-hostile-fs maplock=$E2E_TOOLS_OUT/qel-maplock
[ -x "$hostile" ] || fail "no qel-hostile-fs in $E2E_TOOLS_OUT"
[ -x "$maplock" ] || fail "no qel-maplock in $E2E_TOOLS_OUT"

mnt=$E2E_WORK/mnt listed=$E2E_WORK/listed
mkdir -p "$mnt" "$listed"
printf 'one\n' > "$listed/one"
echo read > "$E2E_WORK/fuse.control"

seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 7);
insert into tasks (task) values ('{\"taskType\":\"list_proc\",\"id\":3,\"settings\":{\"filter\":511,\"sort\":2}}');
insert into tasks (task) values ('{\"taskType\":\"list_root_proc\",\"id\":4}');
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":5,\"settings\":{\"dir\":\"$listed\"}}');
insert into tasks (task) values ('{\"taskType\":\"update\"}');"

# Inside the namespaces (as process 1 of the pid namespace): mounts the file
# system, starts qel-maplock, tells whether this kernel blocks the reads of
# its cmdline, runs qel-host for three cycles while timing each from its
# start to "I'm finishing!", then lets the file system answer again so that
# every pending read ends, and takes everything down.
driver=$E2E_WORK/driver.py
cat > "$driver" <<'PY'
import json, os, subprocess, sys
from hostile_driver import hostile_fs, mounted, run_cycles, wait_exit, wait_for
work, hostile, maplock, mnt, log, memory = sys.argv[1:7]
host = sys.argv[7:]

daemon = hostile_fs(hostile, work + "/fuse.control", mnt, "hostile")
wait_for("the mount", lambda: mounted(mnt))
ready = work + "/maplock.ready"
locked = subprocess.Popen([maplock, mnt + "/file", ready, "qel-maplock-marker"])
wait_for("qel-maplock", lambda: os.path.exists(ready))
# Does a read of its cmdline block here?  The read is killable.
probe = subprocess.run(["timeout", "-s", "KILL", "3", "cat", "/proc/%d/cmdline" % locked.pid],
                       stdout=subprocess.PIPE)
blocks = probe.returncode != 0

proc, cycles = run_cycles(host + ["--memory", memory], log, 3, 240)
# The host is through its cycles: let the file system answer, so that the
# reads left pending end and the host can exit.
open(work + "/fuse.control", "w").close()
status = wait_exit(proc, 120)
locked.kill()
locked.wait()
subprocess.run(["umount", "-l", mnt])
daemon.terminate()
daemon.wait()
json.dump({"cycles": cycles, "status": status, "blocks": blocks, "pid": locked.pid},
          open(work + "/driver.json", "w"))
PY

kov_sim_start
(
    export LD_LIBRARY_PATH=$E2E_OUT
    E2E_PID_NS=1 DLOG_FILE=$E2E_LOG \
        in_namespace python3 "$driver" "$E2E_WORK" "$hostile" "$maplock" "$mnt" "$E2E_LOG" \
            "$E2E_WORK/memory" "${E2E_HOST[@]}" --checks 3 --interval 3000 --settle "$E2E_SETTLE_MS"
) || fail "the driver failed"
kov_sim_stop

sqlite3 -json "$KOV_SIM_DB" "select kind, text from reports order by id;" > "$E2E_WORK/reports.json"
sqlite3 -json "$KOV_SIM_DB" "select type, data from contents order by id;" > "$E2E_WORK/contents.json"
log_messages > "$E2E_WORK/messages"
python3 - "$E2E_WORK" "$listed" <<'PY' || fail "the locked memory map was not met as expected"
import json, sys
work, listed = sys.argv[1:3]
driver = json.load(open(work + "/driver.json"))
assert driver["status"] == 0, driver
cycles, pid, blocks = driver["cycles"], driver["pid"], driver["blocks"]
assert len(cycles) == 3, driver
# At most one wait on the process in the first cycle (two when both lists
# meet it before it counts as stuck); none afterwards.
assert cycles[0] < 15000, cycles
assert all(c <= cycles[0] + 1000 for c in cycles[1:]), cycles

reports = json.load(open(work + "/reports.json"))
assert len([r for r in reports if r["kind"] == 602]) == 3, [r["kind"] for r in reports]
contents = json.load(open(work + "/contents.json"))
texts = {}
for c in contents:
    texts.setdefault(c["type"], c["data"])
assert set(texts) == {"list_proc", "list_root_proc", "list_dir"}, list(texts)
assert texts["list_dir"].startswith("[" + listed + "]\n"), texts["list_dir"]
assert "\none 4 " in texts["list_dir"], texts["list_dir"]
text = texts["list_proc"]
# Process 1 of the namespace (the driver, python3) is listed whole.
assert "driver.py" in text, text[:2000]
messages = open(work + "/messages", errors="replace").read()
if blocks:
    # Not listed as if it had no command line: its reads have their record.
    assert "qel-maplock-marker" not in text, text[:2000]
    assert ("/proc/%d" % pid) in messages, messages[-4000:]
else:
    assert "qel-maplock-marker" in text, text[:2000]
print("kernel blocks the reads: %s; cycles %s ms" % (blocks, cycles))
PY
record_figure "locked memory map ($( [ "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["blocks"])' "$E2E_WORK/driver.json")" = True ] && echo blocks || echo answers))" \
    "$(host_peak_kb "$E2E_WORK/memory")" \
    "$(python3 -c 'import json,sys; print(max(json.load(open(sys.argv[1]))["cycles"]))' "$E2E_WORK/driver.json")"
echo "ok"
