#!/usr/bin/env bash
# Records and INFO lines of the file tasks stay bounded however many files
# give one.  A "scan" task over a folder of 10,000 files the plug-in refuses
# (sparse, 65 MiB each, past what it scans) and a "check_file" task over a
# folder of 10,000 small files the service says it cannot find: each task's
# records are those of its first 1,000 files and "Records left out: 9000";
# each pattern logs its first 300 INFO lines and "Left out 9700 lines of "
# + the pattern, the file check its first 300 lines of files checked and
# "Left out 9700 lines of task #32".  The report's size and the host's peak
# resident memory are measured.
source "$(dirname "$0")/lib.sh" "$1"

plugin=$E2E_OUT/libfilescan.so
[ -f "$plugin" ] || fail "no plug-in at $plugin"
rules=$E2E_WORK/rules.yar
printf 'rule never { strings: $m = "qel-e2e-never-there" condition: $m }\n' > "$rules"

big=$E2E_WORK/big small=$E2E_WORK/small
mkdir -p "$big" "$small"
python3 - "$big" "$small" <<'PY'
import os, sys
big, small = sys.argv[1:3]
for i in range(10000):
    with open(os.path.join(big, "b%05d" % i), "wb") as f:
        f.truncate(65 << 20)
    with open(os.path.join(small, "s%05d" % i), "wb") as f:
        f.write(b"same\n")
PY

seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 4);
insert into tasks (task) values ('{\"taskType\":\"scan\",\"id\":31,\"settings\":{\"files\":[\"$big/*\"]}}');
insert into tasks (task) values ('{\"taskType\":\"check_file\",\"id\":32,\"settings\":{\"files\":[\"$small/*\"]}}');
insert into tasks (task) values ('{\"taskType\":\"update\"}');"
kov_sim_start
kov_sim_ctl verdict "$(sha256sum "$small/s00000" | cut -d' ' -f1)" -1 0 > /dev/null
memory=$E2E_WORK/memory
(
    # Under AddressSanitizer dlopen does not search the library's run path.
    if [ -n "${ASAN_OPTIONS:-}" ]; then export LD_LIBRARY_PATH=$E2E_OUT; else unset LD_LIBRARY_PATH; fi
    QEL_FILESCAN_RULES=$rules run_host --memory "$memory" --checks 1
) || fail "qel-host exited with $?"
kov_sim_stop
peak=$(host_peak_kb "$memory")
sqlite3 -json "$KOV_SIM_DB" "select kind, text from reports order by id;" > "$E2E_WORK/reports.json"
log_messages | grep -v '^[A-Z]/FILESCAN' > "$E2E_WORK/messages"
report_bytes=$(python3 -c 'import json, sys; print(sum(len(r["text"]) for r in json.load(open(sys.argv[1])) if r["kind"] == 602))' "$E2E_WORK/reports.json")
log_bytes=$(grep -c '' "$E2E_LOG")
record_figure "scan + check_file: 10,000 files with records" "$peak" "$(service_cycle_ms)"
echo "peak resident memory ${peak} kB, report ${report_bytes} bytes, ${log_bytes} log lines"

python3 - "$E2E_WORK" "$big" "$small" <<'PY' || fail "records or lines not as expected"
import json, os, sys
work, big, small = sys.argv[1:4]
reports = [r for r in json.load(open(os.path.join(work, "reports.json"))) if r["kind"] == 602]
assert len(reports) == 1, len(reports)
assert len(reports[0]["text"]) < 400000, len(reports[0]["text"])
fragments = json.loads(reports[0]["text"])["35"]
def records(task):
    return [f["47"] for f in fragments if f.get("5") == "99" and f.get("84") == task]
for task, folder, text in ((31, big, "Scan error for "), (32, small, "Not found ")):
    got = records(task)
    assert len(got) == 1001 and got[-1] == "Records left out: 9000", (task, len(got), got[-1:])
    assert all(r.startswith(text + folder + "/") for r in got[:-1]), (task, got[:2])
    assert len(set(got)) == 1001, task
with open(os.path.join(work, "messages")) as f:
    messages = f.read().split("\n")
for folder in (big, small):
    pattern = folder + "/*"
    walk = [l for l in messages if l.startswith("I " + folder + "/") and " for wc " in l]
    assert len(walk) == 300, (folder, len(walk))
    assert messages.count("I Left out 9700 lines of " + pattern) == 1, folder
checked = [l for l in messages if l.startswith("I File " + small + "/") and " is checked. " in l]
assert len(checked) == 300, len(checked)
assert messages.count("I Left out 9700 lines of task #32") == 1
PY
echo ok
