#!/usr/bin/env bash
# The "check_file" task against a service that answers each file check with
# a giant text instead of a hash.  First kov-sim answers each of eight files
# with 31 MiB (its SHA-256 text repeated), one file a call: in each of two
# cycles the task's fragment carries the SHA-256 of each text, one warning
# counts the texts replaced, the report reaches the service, and the host's
# peak resident memory and its memory after each cycle are measured.  Then
# it answers seventy files with 1,000 bytes each: the joined texts stop at
# 65,536 bytes after the 65 that fit whole, with ":<cut>" and one warning.
source "$(dirname "$0")/lib.sh" "$1"

dir=$E2E_WORK/files
mkdir -p "$dir/eight" "$dir/seventy"
for i in $(seq 1 8); do printf 'file %d\n' "$i" > "$dir/eight/f$i"; done
for i in $(seq 1 70); do printf 'many %d\n' "$i" > "$dir/seventy/m$i"; done

# check_texts TASK_DIR TEXT_BYTES CYCLES: the task's fragment in each report,
# as the library must write it, and the service's records.
check_texts() {
    sqlite3 -json "$KOV_SIM_DB" "select kind, text from reports order by id;" > "$E2E_WORK/reports.json"
    log_messages > "$E2E_WORK/messages"
    python3 - "$E2E_WORK" "$@" <<'PY' || fail "reports not as expected for $1"
import hashlib, json, os, sys
work, folder, size, cycles = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
reports = [r for r in json.load(open(os.path.join(work, "reports.json"))) if r["kind"] == 602]
assert len(reports) == cycles, len(reports)
with open(os.path.join(work, "messages")) as f:
    messages = f.read().split("\n")
texts = []
# The order of the pattern's matches: the order the folder gives its names.
for name in os.listdir(folder):
    sha = hashlib.sha256(open(os.path.join(folder, name), "rb").read()).hexdigest().upper()
    text = (sha * (size // 64 + 1))[:size]
    texts.append(hashlib.sha256(text.encode()).hexdigest().upper() if size > 1024 else text)
joined = ":".join(texts)
if len(joined) > 65536:
    kept = 0
    while len(":".join(texts[:kept + 1])) + len(":<cut>") <= 65536:
        kept += 1
    joined = ":".join(texts[:kept]) + ":<cut>"
for report in reports:
    fragments = json.loads(report["text"])["35"]
    tasks = [f for f in fragments if f.get("7") == "check_file"]
    assert len(tasks) == 1 and tasks[0]["4"] == joined, (tasks[0]["4"][:200], joined[:200])
    assert len(tasks[0]["4"]) <= 65536, len(tasks[0]["4"])
    assert len(report["text"]) < 200000, len(report["text"])
warnings = [l for l in messages if l.startswith("W ") and ("Service texts" in l or "File texts" in l)]
if size > 1024:
    want = ["W Service texts longer than 1024 bytes replaced by their SHA-256: %d" % len(texts)]
else:
    want = ["W File texts of task #21 cut at 65536 bytes"]
assert warnings == want * cycles, warnings
assert "W Cannot send the report" not in messages
PY
}

seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 3);
insert into tasks (task) values ('{\"taskType\":\"check_file\",\"id\":21,\"settings\":{\"files\":[\"$dir/eight/*\"]}}');
insert into tasks (task) values ('{\"taskType\":\"update\"}');"
kov_sim_start
kov_sim_ctl pack-size 1 > /dev/null
kov_sim_ctl text-size 32505856 > /dev/null
memory=$E2E_WORK/memory
run_host --memory "$memory" --checks 2 --interval 1000 || fail "qel-host exited with $?"
peak=$(host_peak_kb "$memory")
mapfile -t rss < <(awk '$1 == "rss" { print $2 }' "$memory")
record_figure "check_file: 8 service texts of 31 MiB" "$peak" "$(service_cycle_ms)"
echo "31 MiB texts: peak resident memory ${peak} kB, after each cycle ${rss[*]} kB"
check_texts "$dir/eight" 32505856 2

kov_sim_ctl reset > /dev/null
kov_sim_ctl text-size 1000 > /dev/null
rm -f "$E2E_LOG" "$memory"
seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 3);
insert into tasks (task) values ('{\"taskType\":\"check_file\",\"id\":21,\"settings\":{\"files\":[\"$dir/seventy/*\"]}}');
insert into tasks (task) values ('{\"taskType\":\"update\"}');"
run_host --memory "$memory" --checks 1 || fail "qel-host exited with $?"
kov_sim_stop
echo "70 texts of 1000 bytes: peak resident memory $(host_peak_kb "$memory") kB"
check_texts "$dir/seventy" 1000 1
echo ok
