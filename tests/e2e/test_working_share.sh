#!/usr/bin/env bash
# A mount that may hang but works, as a network share that answers: a FUSE
# mount (qel-hostile-fs) holding a folder of 5,000 files, answering as a
# share on the local network does (at once), listed by "list_dir" through
# the guard, every call on a probe and counted against the mount's budget
# of 10 s a cycle.  Each of two cycles lists every entry, and no
# "Too slow: " record or warning comes: the budget holds a listing of
# thousands of entries on a share that answers.
source "$(dirname "$0")/lib.sh" "$1"
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root (a FUSE mount in the test's namespace)"
    exit 0
fi
[ -e /dev/fuse ] || { echo "skipped: no /dev/fuse"; exit 0; }
hostile=$E2E_TOOLS_OUT/qel-hostile-fs
[ -x "$hostile" ] || fail "no qel-hostile-fs in $E2E_TOOLS_OUT"
share=$E2E_WORK/share entries=5000
mkdir -p "$share"
: > "$E2E_WORK/share.control"

seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 7);
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":6,\"settings\":{\"dir\":\"$share/many\"}}');
insert into tasks (task) values ('{\"taskType\":\"update\"}');"

driver=$E2E_WORK/driver.py
cat > "$driver" <<'PY'
import json, os, subprocess, sys
from hostile_driver import hostile_fs, mounted, run_cycles, wait_exit, wait_for
work, hostile, share, entries, log, memory = sys.argv[1:7]
host = sys.argv[7:]
daemon = hostile_fs(hostile, work + "/share.control", share, "share",
                    env=dict(os.environ, QEL_HOSTILE_MANY=entries))
wait_for("the mount", lambda: mounted(share))
proc, cycles = run_cycles(host + ["--memory", memory], log, 2, 120)
status = wait_exit(proc)
subprocess.run(["umount", "-l", share])
daemon.terminate()
daemon.wait()
json.dump({"cycles": cycles, "status": status}, open(work + "/driver.json", "w"))
PY

kov_sim_start
(
    export LD_LIBRARY_PATH=$E2E_OUT
    DLOG_FILE=$E2E_LOG in_namespace python3 "$driver" "$E2E_WORK" "$hostile" "$share" \
        "$entries" "$E2E_LOG" "$E2E_WORK/memory" "${E2E_HOST[@]}" --checks 2 --interval 1000 \
        --settle "$E2E_SETTLE_MS"
) || fail "the driver failed"
kov_sim_stop

sqlite3 -json "$KOV_SIM_DB" "select type, data from contents order by id;" > "$E2E_WORK/contents.json"
sqlite3 -json "$KOV_SIM_DB" "select kind, text from reports order by id;" > "$E2E_WORK/reports.json"
log_messages > "$E2E_WORK/messages"
python3 - "$E2E_WORK" "$share" "$entries" <<'PY' || fail "the working share was not listed whole"
import json, sys
work, share, entries = sys.argv[1], sys.argv[2], int(sys.argv[3])
driver = json.load(open(work + "/driver.json"))
assert driver["status"] == 0 and len(driver["cycles"]) == 2, driver
listings = [c["data"] for c in json.load(open(work + "/contents.json")) if c["type"] == "list_dir"]
assert listings, "no listing sent"
lines = listings[0].split("\n")
assert lines[0] == "[%s/many]" % share, lines[:2]
names = [line for line in lines[1:] if line]
assert len(names) == entries, (len(names), names[:3])
reports = [r for r in json.load(open(work + "/reports.json")) if r["kind"] == 602]
assert len(reports) == 2, [r["kind"] for r in reports]
assert all("Too slow" not in r["text"] for r in reports)
messages = open(work + "/messages", errors="replace").read()
assert "Too slow" not in messages
assert "Cannot read" not in messages
PY
record_figure "working FUSE share, 5,000 entries" "$(host_peak_kb "$E2E_WORK/memory")" \
    "$(python3 -c 'import json,sys; print(max(json.load(open(sys.argv[1]))["cycles"]))' "$E2E_WORK/driver.json")"
echo "ok"
