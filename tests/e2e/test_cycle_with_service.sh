#!/usr/bin/env bash
# Full cycles of the real library against kov-sim: the report reaches the
# service with kind 602, service-log records reach its log, and a service
# that is missing, killed or too slow never stops a cycle from ending.
source "$(dirname "$0")/lib.sh" "$1"

seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 9);
insert into tasks (task) values ('{\"taskType\":\"list_mounts\",\"id\":4,\"settings\":{\"ns\":1}}');
insert into tasks (task) values ('{\"taskType\":\"update\"}');"
mounts=$E2E_WORK/mounts
printf '/dev/root / ext4 rw 0 0\n/dev/sda1 /dtv/usb/sda1 vfat rw 0 0\ntmpfs /run tmpfs rw,used memory=42 0 0\n' > "$mounts"
export E2E_BINDS="$mounts:/proc/1/mounts"
reports() { sqlite3 "$KOV_SIM_DB" "select kind || ' ' || text from reports order by rowid;"; }

# 1. A cycle whose report the service takes.
kov_sim_start
run_host --checks 1 --interval 1500 || fail "qel-host exited with $?"
expect_in_order "D Execute the task #4 list_mounts" "D Send to Heuristic" "D successfully completed." \
    "D Execute the task #0 update" "D No updates available" "I Report sent" "D I'm finishing!"
hash=$(printf '/dev/root / ext4 rw 0 0\ntmpfs /run tmpfs rw,used memory=X 0 0\n' | sha256sum |
    cut -d' ' -f1 | tr a-f A-F)
report=$(reports)
[ "$(echo "$report" | wc -l)" -eq 1 ] || fail "expected one report, got: $report"
python3 - "$report" "$hash" <<'PY' || fail "report not as expected: $report"
import json, sys
kind, text = sys.argv[1].split(" ", 1)
assert kind == "602", kind
report = json.loads(text)
assert sorted(report) == ["35", "43"] and report["43"] == 9, report
(fragment,) = report["35"]
assert sorted(fragment) == ["0", "4", "41", "5", "7", "83", "84"], fragment
assert fragment["7"] == "list_mounts" and fragment["83"] == 4 and fragment["84"] == 4
assert fragment["4"] == sys.argv[2] and fragment["5"] == 0
assert fragment["0"] <= fragment["41"]
assert text == json.dumps(report, separators=(",", ":"), sort_keys=True), "not compact and sorted"
PY
[ "$(sqlite3 "$KOV_SIM_DB" "select type || '|' || description from contents;")" = \
    "list_mounts|/proc/1/mounts" ] || fail "content check not recorded"

# 2. Nothing permanent left in the table: a service-log record reaches the
# service's log and the report.
printf '/dev/sda1 /dtv/usb/sda1 vfat rw 0 0\n' > "$mounts"
rm -f "$E2E_LOG"
run_host --checks 1 --interval 1500 || fail "qel-host exited with $?"
expect_in_order "D Execute the error report obj" "W logged error for 3:4 No permanent mount points" \
    "I Report sent"
[ "$(sqlite3 "$KOV_SIM_DB" "select code || '|' || task_id || '|' || message from log_entries;")" = \
    "3|4|No permanent mount points" ] || fail "log entry not recorded"
reports | grep -q '"47":"No permanent mount points"' || fail "record not in the report"
kov_sim_stop

# 3. No service: the report is lost, the cycle ends.
printf '/dev/root / ext4 rw 0 0\n' > "$mounts"
rm -f "$E2E_LOG"
run_host --checks 1 --interval 1000 || fail "qel-host exited with $?"
expect_in_order "W Cannot register" "D Execute the error report obj" "W Cannot send the report" \
    "D I'm finishing!"

# 4. The service dies in the middle of a cycle (while the update task is
# held): the rest of the cycle fails cleanly.
kov_sim_start
rm -f "$E2E_LOG"
DLOG_STALL_ON="Call for update" DLOG_STALL_MS=1500 run_host --checks 1 --interval 3000 &
host=$!
for _ in $(seq 1 100); do
    grep -q 'Call for update' "$E2E_LOG" 2>/dev/null && break
    sleep 0.05
done
kov_sim_kill
wait "$host" || fail "qel-host exited with $? after the service died"
expect_in_order "D Call for update" "W Cannot send the report" "D I'm finishing!"

# 5. A service that answers too late: every call times out, both cycles end
# and the second one starts after the first.
kov_sim_start
kov_sim_ctl delay 3000 > /dev/null
rm -f "$E2E_LOG"
KOV_SIM_TIMEOUT_MS=300 run_host --steps init,check,sleep:4000,check,sleep:4000,shutdown ||
    fail "qel-host exited with $?"
[ "$(count_lines "I Starting qelThread..")" -eq 2 ] || fail "expected two cycles"
[ "$(count_lines "D I'm finishing!")" -eq 2 ] || fail "a cycle did not end"
expect_in_order "W Cannot send the report" "D I'm finishing!" "I Starting qelThread.." \
    "W Cannot send the report" "D I'm finishing!"
kov_sim_ctl delay 0 > /dev/null
kov_sim_stop
echo ok
